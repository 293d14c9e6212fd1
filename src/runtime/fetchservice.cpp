// SPDX-License-Identifier: MIT
#include "fetchservice.h"

#include "fetchprotocol.h"

#include <QCoreApplication>
#include <QFileInfo>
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
    // The fetcher ends by itself once its control socket closes.
    if (m_control >= 0)
        close(m_control);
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

bool FetchService::send(const FetchProtocol::Request &request, std::string_view address,
                        std::string_view authorities, int replySocket)
{
    if (sizeof request + address.size() + authorities.size() > FetchProtocol::MaxMessageBytes)
        return false;
    const std::lock_guard lock(m_mutex);
    if (request.kind == FetchProtocol::Request::Kind::KeepConnection) {
        m_keepRequest = QByteArray(reinterpret_cast<const char *>(&request), sizeof request)
            + QByteArrayView(address) + QByteArrayView(authorities);
    }
    // A fetcher that has ended is started again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((m_control >= 0 || startLocked())
            && FetchProtocol::send(m_control, &request, sizeof request, address, authorities,
                                   replySocket))
            return true;
        stopLocked();
    }
    return false;
}

bool FetchService::startLocked()
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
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
    if (m_process > 0) {
        // It ends on the closed socket; one that does not is not waited for.
        kill(m_process, SIGKILL);
        waitpid(m_process, nullptr, 0);
    }
    m_process = 0;
}
