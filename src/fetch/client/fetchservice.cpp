// SPDX-License-Identifier: MIT
#include "fetch/client/fetchservice.h"

#include "fetch/client/fetchlaunch.h"
#include "fetch/protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

extern char **environ;

namespace {

QString &chosenProgram()
{
    static QString program;
    return program;
}

std::vector<std::pair<uint16_t, uint16_t>> &allowedPorts()
{
    static std::vector<std::pair<uint16_t, uint16_t>> ports;
    return ports;
}

// What a fetcher writes on its standard error, as lines for the program's own log: control
// characters removed, lines and the whole bounded.
class ErrorLog
{
public:
    static constexpr qsizetype MaxLine = 512;
    static constexpr qsizetype MaxTotal = 64 * 1024;

    explicit ErrorLog(int pipe)
        : m_pipe(pipe)
    { }
    int pipe() const { return m_pipe; }
    void close()
    {
        ::close(m_pipe);
        m_pipe = -1;
    }

    // False once the fetcher closed it.
    bool read()
    {
        char buffer[4096];
        const ssize_t got = ::read(m_pipe, buffer, sizeof buffer);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        for (const char c : std::string_view(buffer, size_t(std::max<ssize_t>(got, 0)))) {
            if (c == '\n') {
                flush();
            } else if (m_total < MaxTotal) {
                ++m_total;
                const auto byte = static_cast<unsigned char>(c);
                if (m_line.size() < MaxLine && (byte >= 0x20 || c == '\t') && byte != 0x7f)
                    m_line += c == '\t' ? ' ' : c;
            }
        }
        if (got == 0)
            flush();
        return got > 0;
    }

private:
    void flush()
    {
        if (!m_line.isEmpty()) {
            // The process names itself in its own messages; the program names it here.
            if (m_line.startsWith("velquin-fetch: "))
                m_line.remove(0, 15);
            qWarning("velquin-fetch: %s", m_line.constData());
        } else if (m_total >= MaxTotal && !m_cut) {
            qWarning("velquin-fetch: more on standard error, not shown");
            m_cut = true;
        }
        m_line.clear();
    }

    int m_pipe;
    QByteArray m_line;
    qsizetype m_total = 0;
    bool m_cut = false;
};

} // namespace

// One thread for the program's whole life. It starts every fetcher, so that the parent-death
// signal, which follows the thread that started a process, holds as long as the program runs;
// it reads what fetchers say on their own (the connections they ask for, on which the broker's
// verdicts are made here, and their standard error); and it ends them: killed, then collected
// without waiting. Only this thread signals or collects a fetcher, so a process number it signals
// is never one the system has given to another process.
class FetchService::Watcher
{
public:
    explicit Watcher(ConnectionBroker &broker)
        : m_broker(broker)
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_thread([this] { run(); })
    { }

    ~Watcher()
    {
        post([this] { m_quit = true; });
        m_thread.join();
        close(m_wake);
    }

    void post(std::function<void()> job)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

    // Starts the program on this thread, with the control socket; returns 0 and sets errno
    // when it could not start.
    pid_t spawn(const QByteArray &program, const ConnectionBroker::SharedSocket &control,
                int processEnd, const QList<QByteArray> &environment)
    {
        std::promise<std::pair<pid_t, int>> started;
        post([&] {
            int errors[2];
            if (pipe2(errors, O_CLOEXEC) != 0)
                return started.set_value({0, errno});
            const pid_t process = FetchLaunch::spawn(program, processEnd, errors[1], environment);
            const int failed = process ? 0 : errno;
            close(errors[1]);
            if (process) {
                m_errors.emplace_back(errors[0]);
                m_fetchers.push_back({process, control});
            } else {
                close(errors[0]);
            }
            started.set_value({process, failed});
        });
        const auto [process, failed] = started.get_future().get();
        errno = failed;
        return process;
    }

    // From any thread: the fetcher is to end.
    void end(pid_t process)
    {
        post([this, process] {
            for (Fetcher &fetcher : m_fetchers) {
                if (fetcher.process == process)
                    endFetcher(fetcher);
            }
        });
    }

    // From any thread: the fetcher on this socket broke the protocol, and ends. Its socket is
    // shut down at once, so that nothing more is sent to it or taken from it.
    void breach(const ConnectionBroker::SharedSocket &control, std::string_view why)
    {
        logBreach(why);
        shutdown(*control, SHUT_RDWR);
        post([this, control] {
            for (Fetcher &fetcher : m_fetchers) {
                if (fetcher.control == control)
                    endFetcher(fetcher);
            }
        });
    }

private:
    struct Fetcher
    {
        pid_t process = 0;
        ConnectionBroker::SharedSocket control; // reset once nothing more is read from it
        bool ending = false;
    };

    static void logBreach(std::string_view why)
    {
        qWarning("velquin: velquin-fetch broke the protocol (%.*s): it is ended", int(why.size()),
                 why.data());
    }

    void broke(Fetcher &fetcher, std::string_view why)
    {
        logBreach(why);
        shutdown(*fetcher.control, SHUT_RDWR);
        endFetcher(fetcher);
    }

    void endFetcher(Fetcher &fetcher)
    {
        if (!fetcher.ending)
            kill(fetcher.process, SIGKILL);
        fetcher.ending = true;
        fetcher.control.reset();
    }

    void run()
    {
        std::vector<char> message(FetchProtocol::MaxMessageBytes);
        while (!m_quit) {
            std::vector<pollfd> watched {{m_wake, POLLIN, 0}};
            // Jobs may add to both lists: only those watched are looked at.
            std::vector<Fetcher *> reading;
            for (Fetcher &fetcher : m_fetchers) {
                if (fetcher.control) {
                    watched.push_back({*fetcher.control, POLLIN, 0});
                    reading.push_back(&fetcher);
                }
            }
            for (const ErrorLog &log : m_errors)
                watched.push_back({log.pipe(), POLLIN, 0});
            const std::size_t errors = m_errors.size();
            // A killed fetcher is collected as soon as it is gone: looked for now and then.
            const bool collecting = std::any_of(m_fetchers.begin(), m_fetchers.end(),
                                                [](const Fetcher &f) { return f.ending; });
            if (poll(watched.data(), watched.size(), collecting ? 20 : -1) < 0)
                continue;
            for (std::size_t i = 0; i < reading.size(); ++i) {
                if (watched[1 + i].revents)
                    readRequests(*reading[i], message);
            }
            for (std::size_t i = 0; i < errors; ++i) {
                if (watched[1 + reading.size() + i].revents && !m_errors[i].read())
                    m_errors[i].close();
            }
            std::erase_if(m_errors, [](const ErrorLog &log) { return log.pipe() < 0; });
            std::erase_if(m_fetchers, [](const Fetcher &fetcher) {
                return fetcher.ending && waitpid(fetcher.process, nullptr, WNOHANG) != 0;
            });
            if (watched[0].revents)
                runJobs();
        }
        for (ErrorLog &log : m_errors)
            log.close();
    }

    void runJobs()
    {
        uint64_t count;
        [[maybe_unused]] const ssize_t drained = read(m_wake, &count, sizeof count);
        std::vector<std::function<void()>> jobs;
        {
            const std::lock_guard lock(m_mutex);
            jobs.swap(m_jobs);
        }
        for (const auto &job : jobs)
            job();
    }

    // Every message waiting: each a sound request, or the fetcher is ended.
    void readRequests(Fetcher &fetcher, std::vector<char> &buffer)
    {
        while (fetcher.control) {
            const int control = *fetcher.control;
            int descriptors = 0;
            const ssize_t received = FetchProtocol::receive(control, buffer.data(), buffer.size(),
                                                            nullptr, &descriptors, MSG_DONTWAIT);
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            std::string_view why;
            if (received <= 0 && !(received < 0 && errno == EMSGSIZE)) {
                // Its end (or the program's shutting it down), or a message of no bytes from a
                // fetcher still there.
                pollfd end {control, POLLRDHUP, 0};
                if (poll(&end, 1, 0) == 1 && (end.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
                    endFetcher(fetcher);
                    return;
                }
                why = received == 0 ? "an empty message" : "its socket failed";
            } else if (received < 0) {
                why = "a message past the largest, or too many descriptors";
            }
            const auto parsed = !why.empty()
                ? std::nullopt
                : FetchProtocol::parseConnectionRequest({buffer.data(), size_t(received)},
                                                        descriptors, &why);
            if (!parsed)
                return broke(fetcher, why);
            m_broker.serve(fetcher.control, *parsed);
        }
    }

    ConnectionBroker &m_broker;
    const int m_wake;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
    bool m_quit = false;
    // Used on the thread only.
    std::vector<Fetcher> m_fetchers;
    std::vector<ErrorLog> m_errors;
    std::thread m_thread;
};

FetchService &FetchService::instance()
{
    static FetchService service;
    return service;
}

FetchService::FetchService()
    : m_watcher(std::make_unique<Watcher>(m_broker))
{
    m_broker.setInterface(
        {[watcher = m_watcher.get()](std::function<void()> job) {
             watcher->post(std::move(job));
             return true;
         },
         [watcher = m_watcher.get()](const ConnectionBroker::SharedSocket &control,
                                     std::string_view why) { watcher->breach(control, why); }});
    m_broker.setEnvironment(FetchLaunch::proxyEnvironment(environ));
    for (const auto &[first, last] : allowedPorts())
        m_broker.allowPorts(first, last);
}

FetchService::~FetchService()
{
    // A working fetcher ends by itself once its control socket closes; a stalled one would not,
    // and the program does not wait to see which.
    {
        const std::lock_guard lock(m_mutex);
        stopLocked();
    }
    // Threads still connecting get no more verdicts from here.
    m_broker.setInterface({});
    m_watcher.reset();
}

void FetchService::allowPorts(uint16_t first, uint16_t last)
{
    allowedPorts().emplace_back(first, last);
}

void FetchService::setProxyEnvironment(const QList<QByteArray> &environment)
{
    instance().m_broker.setEnvironment(environment);
}

uint64_t FetchService::downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                                       long maxRedirects)
{
    return m_broker.downloadStarted(address, deadline, maxRedirects);
}

void FetchService::downloadEnded(uint64_t download)
{
    m_broker.downloadEnded(download);
}

void FetchService::setProgram(const QString &path)
{
    chosenProgram() = path;
}

QString FetchService::program()
{
    if (!chosenProgram().isEmpty())
        return chosenProgram();
    const QString folder = QCoreApplication::applicationDirPath();
    const QString beside = folder + u"/velquin-fetch"_s;
    if (QFileInfo(beside).isExecutable())
        return beside;
    return folder + u"/../libexec/velquin/velquin-fetch"_s;
}

pid_t FetchService::processId()
{
    const std::lock_guard lock(m_mutex);
    return m_process;
}

quint64 FetchService::send(const FetchProtocol::Request &request, std::string_view address,
                           std::string_view authorities, int replySocket)
{
    if (sizeof request + address.size() + authorities.size() > FetchProtocol::MaxMessageBytes)
        return 0;
    const QByteArray message = QByteArray(reinterpret_cast<const char *>(&request), sizeof request)
        + QByteArrayView(address) + QByteArrayView(authorities);
    const std::lock_guard lock(m_mutex);
    return sendLocked(message, replySocket);
}

quint64 FetchService::keepConnection(const FetchProtocol::Request &request,
                                     std::string_view address, std::string_view authorities)
{
    if (sizeof request + address.size() + authorities.size() > FetchProtocol::MaxMessageBytes)
        return 0;
    const std::lock_guard lock(m_mutex);
    m_keepRequest = QByteArray(reinterpret_cast<const char *>(&request), sizeof request)
        + QByteArrayView(address) + QByteArrayView(authorities);
    m_keptAddress = QUrl::fromEncoded(QByteArrayView(address).toByteArray());
    m_broker.keepConnection(m_keptAddress);
    // A fetcher started for it gets it first thing.
    if (m_control < 0)
        return startLocked() ? m_generation : 0;
    return sendLocked(m_keepRequest, -1);
}

void FetchService::userActive()
{
    FetchProtocol::Request request;
    request.kind = FetchProtocol::Request::Kind::UserActive;
    const std::lock_guard lock(m_mutex);
    m_broker.userActive();
    sendLocked(QByteArray(reinterpret_cast<const char *>(&request), sizeof request), -1);
}

quint64 FetchService::sendLocked(const QByteArray &message, int replySocket)
{
    // A fetcher that has ended is started again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_control < 0 && !startLocked())
            return 0;
        if (!flushLocked()) {
            stopLocked();
            continue;
        }
        if (m_queue.empty()
            && FetchProtocol::send(m_control, message.constData(), size_t(message.size()), {}, {},
                                   replySocket))
            return m_generation;
        if (m_queue.empty() && errno != EAGAIN && errno != EWOULDBLOCK) {
            stopLocked();
            continue;
        }
        // Its socket is full: the request waits here, in order, until the fetcher takes it or
        // is replaced.
        if (m_queue.size() == MaxQueued) {
            if (m_queue.front().descriptor >= 0)
                close(m_queue.front().descriptor);
            m_queue.pop_front();
        }
        m_queue.push_back(
            {message, replySocket >= 0 ? fcntl(replySocket, F_DUPFD_CLOEXEC, 0) : -1});
        return m_generation;
    }
    return 0;
}

void FetchService::restart(quint64 generation)
{
    const std::lock_guard lock(m_mutex);
    if (generation != m_generation || m_control < 0)
        return;
    stopLocked();
    // Requests that the stalled fetcher never took go to a fresh one.
    if (!m_queue.empty() && startLocked() && !flushLocked())
        stopLocked();
}

void FetchService::restart()
{
    const std::lock_guard lock(m_mutex);
    stopLocked();
}

bool FetchService::flushLocked()
{
    while (!m_queue.empty()) {
        const Queued &next = m_queue.front();
        if (!FetchProtocol::send(m_control, next.message.constData(), size_t(next.message.size()),
                                 {}, {}, next.descriptor))
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (next.descriptor >= 0)
            close(next.descriptor);
        m_queue.pop_front();
    }
    return true;
}

bool FetchService::startLocked()
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
    // The program's end never blocks: a fetcher that stops reading fills it, and requests wait
    // in the queue instead of in a thread.
    fcntl(sockets[0], F_SETFL, fcntl(sockets[0], F_GETFL) | O_NONBLOCK);
    const ConnectionBroker::SharedSocket channel = ConnectionBroker::share(sockets[0]);
    const QByteArray path = QFile::encodeName(program());
    m_process = m_watcher->spawn(path, channel, sockets[1], FetchLaunch::environment(environ));
    const int failed = m_process ? 0 : errno;
    close(sockets[1]);
    if (failed) {
        qWarning("velquin: cannot start %s: %s", path.constData(), strerror(failed));
        return false;
    }
    m_channel = channel;
    m_control = sockets[0];
    ++m_generation;
    if (!m_keepRequest.isEmpty()) {
        // A fresh fetcher warms its connection up once.
        m_broker.keepConnection(m_keptAddress);
        if (!FetchProtocol::send(m_control, m_keepRequest.constData(),
                                 size_t(m_keepRequest.size()))) {
            stopLocked();
            return false;
        }
    }
    return true;
}

void FetchService::stopLocked()
{
    // The watcher and connections being made may still hold the socket: shut down, it ends the
    // fetcher's requests, and it closes once they let go of it.
    if (m_control >= 0)
        shutdown(m_control, SHUT_RDWR);
    m_channel.reset();
    m_control = -1;
    // It would end on the closed socket, but one that stalled would not: killed, and collected
    // later rather than waited for.
    if (m_process > 0)
        m_watcher->end(m_process);
    m_process = 0;
}
