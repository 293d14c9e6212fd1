// SPDX-License-Identifier: MIT
#include "fetchservice.h"

#include "fetchlaunch.h"
#include "protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

bool allows(const Sandbox::Policy &policy, int port)
{
    return std::any_of(policy.tcpPorts.begin(), policy.tcpPorts.end(), [port](const auto &range) {
        return range.first <= port && port <= range.second;
    });
}

} // namespace

FetchService &FetchService::instance()
{
    static FetchService service;
    return service;
}

FetchService::~FetchService()
{
    // A working fetcher ends by itself once its control socket closes; a stalled one would not,
    // and the program does not wait to see which.
    const std::lock_guard lock(m_mutex);
    stopLocked();
}

void FetchService::allowPorts(uint16_t first, uint16_t last)
{
    const std::lock_guard lock(instance().m_mutex);
    allowedPorts().emplace_back(first, last);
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
    const bool keep = request.kind == FetchProtocol::Request::Kind::KeepConnection;
    if (keep) {
        m_keepRequest = message;
        const QUrl url = QUrl::fromEncoded(QByteArrayView(address).toByteArray());
        m_keptPort = url.port(url.scheme() == u"https"_s ? 443 : 80);
        // The sandbox is fixed when the fetcher starts: one that may not reach the new
        // server's port makes way for one that may.
        if (m_control >= 0 && !allows(m_policy, m_keptPort))
            stopLocked();
    }
    // A fetcher that has ended is started again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_control < 0) {
            if (!startLocked())
                return 0;
            // A fresh fetcher got the kept connection's request first thing.
            if (keep)
                return m_generation;
        }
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
    const QByteArray path = QFile::encodeName(program());
    const QList<QByteArray> environment = FetchLaunch::environment(environ);
    m_policy = FetchLaunch::policy(environment, m_keptPort, allowedPorts());
    // Its thread ending would end the fetcher.
    m_policy.parentDeathSignal = gettid() == getpid();
    m_process = FetchLaunch::spawn(path, sockets[1], m_policy, environment);
    const int failed = m_process ? 0 : errno;
    close(sockets[1]);
    if (failed) {
        close(sockets[0]);
        qWarning("velquin: cannot start %s: %s", path.constData(), strerror(failed));
        return false;
    }
    m_control = sockets[0];
    ++m_generation;
    if (!m_keepRequest.isEmpty()
        && !FetchProtocol::send(m_control, m_keepRequest.constData(),
                                size_t(m_keepRequest.size()))) {
        stopLocked();
        return false;
    }
    return true;
}

void FetchService::stopLocked()
{
    if (m_control >= 0)
        close(m_control);
    m_control = -1;
    // It would end on the closed socket, but one that stalled would not: killed, and collected
    // later rather than waited for.
    if (m_process > 0) {
        kill(m_process, SIGKILL);
        m_ended.push_back(m_process);
    }
    m_process = 0;
    std::erase_if(m_ended, [](pid_t ended) { return waitpid(ended, nullptr, WNOHANG) != 0; });
}
