// SPDX-License-Identifier: MIT
#include "fetch/client/fetchwatcher.h"

#include "fetch/client/fetchlaunch.h"
#include "fetch/protocol.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

void FetchWatcher::logBreach(std::string_view why)
{
    qWarning("velquin: velquin-fetch broke the protocol (%.*s): it is ended", int(why.size()),
             why.data());
}

FetchWatcher::FetchWatcher(ConnectionBroker &broker)
    : m_broker(broker)
    , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_thread([this] { run(); })
{ }

FetchWatcher::~FetchWatcher()
{
    post([this] { m_quit = true; });
    m_thread.join();
    close(m_wake);
}

void FetchWatcher::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
}

pid_t FetchWatcher::spawn(const QByteArray &program, const ConnectionBroker::SharedSocket &control,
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

void FetchWatcher::end(pid_t process)
{
    post([this, process] {
        for (Fetcher &fetcher : m_fetchers) {
            if (fetcher.process == process)
                endFetcher(fetcher);
        }
    });
}

void FetchWatcher::breach(const ConnectionBroker::SharedSocket &control, std::string_view why)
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

void FetchWatcher::broke(Fetcher &fetcher, std::string_view why)
{
    logBreach(why);
    shutdown(*fetcher.control, SHUT_RDWR);
    endFetcher(fetcher);
}

void FetchWatcher::endFetcher(Fetcher &fetcher)
{
    if (!fetcher.ending)
        kill(fetcher.process, SIGKILL);
    fetcher.ending = true;
    fetcher.control.reset();
}

void FetchWatcher::run()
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

void FetchWatcher::runJobs()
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

void FetchWatcher::readRequests(Fetcher &fetcher, std::vector<char> &buffer)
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
        const auto parsed = !why.empty() ? std::nullopt
                                         : FetchProtocol::parseConnectionRequest(
                                             {buffer.data(), size_t(received)}, descriptors, &why);
        if (!parsed)
            return broke(fetcher, why);
        m_broker.serve(fetcher.control, *parsed);
    }
}
