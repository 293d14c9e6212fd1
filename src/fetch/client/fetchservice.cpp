// SPDX-License-Identifier: MIT
#include "fetchservice.h"

#include "protocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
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
    if (keep)
        m_keepRequest = message;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The fetcher's end becomes its descriptor 3, the only one it inherits besides the
    // standard ones.
    posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
    char *arguments[] = {const_cast<char *>(path.constData()), nullptr};
    const int failed
        = posix_spawn(&m_process, path.constData(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(sockets[1]);
    if (failed) {
        m_process = 0;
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
