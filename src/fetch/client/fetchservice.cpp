// SPDX-License-Identifier: MIT
#include "fetch/client/fetchservice.h"

#include "fetch/client/fetchlaunch.h"
#include "fetch/client/fetchwatcher.h"
#include "fetch/protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

extern char **environ;

namespace {

FetchService::Configuration &configuration()
{
    static FetchService::Configuration configured;
    return configured;
}

bool &instantiated()
{
    static bool made = false;
    return made;
}

} // namespace

QString FetchService::installedProgram()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString beside = folder + u"/velquin-fetch"_s;
    if (QFileInfo(beside).isExecutable())
        return beside;
    return folder + u"/../libexec/velquin/velquin-fetch"_s;
}

void FetchService::configure(Configuration configured)
{
    if (instantiated())
        return qWarning("velquin: the download service is configured before its first use");
    configuration() = std::move(configured);
}

FetchService &FetchService::instance()
{
    static FetchService service;
    return service;
}

FetchService::FetchService()
    : m_watcher(std::make_unique<FetchWatcher>(m_broker))
    , m_program(configuration().program.isEmpty() ? installedProgram() : configuration().program)
{
    instantiated() = true;
    m_broker.setInterface(
        {[watcher = m_watcher.get()](std::function<void()> job) {
             watcher->post(std::move(job));
             return true;
         },
         [watcher = m_watcher.get()](const ConnectionBroker::SharedSocket &control,
                                     std::string_view why) { watcher->breach(control, why); }});
    m_broker.setEnvironment(FetchLaunch::proxyEnvironment(environ));
    for (const auto &[first, last] : configuration().extraPorts)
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

void FetchService::setProxyEnvironment(const QList<QByteArray> &environment)
{
    m_broker.setEnvironment(environment);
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

QString FetchService::program()
{
    const std::lock_guard lock(m_mutex);
    return m_program;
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

void FetchService::brokeProtocol(quint64 generation, std::string_view why)
{
    FetchWatcher::logBreach(why);
    restart(generation);
}

void FetchService::restart()
{
    const std::lock_guard lock(m_mutex);
    stopLocked();
}

void FetchService::useProgram(const QString &program)
{
    const std::lock_guard lock(m_mutex);
    m_program = program;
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
    const QByteArray path = QFile::encodeName(m_program);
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
