// SPDX-License-Identifier: MIT
#include "fetchservice.h"

#include "fetchlaunch.h"
#include "fetchprotocol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// The process's own environment, read only when a fetcher starts and passed to
// FetchLaunch::environment to build the fetcher's environment and policy.
extern char **environ;

namespace {

// An empty value means no choice was made, so program() searches the default places.
QString &chosenProgram()
{
    static QString program;
    return program;
}

// Inclusive port ranges added by allowPorts under the instance's mutex; startLocked reads them
// under the same lock when it builds a fetcher's policy.
std::vector<std::pair<uint16_t, uint16_t>> &allowedPorts()
{
    static std::vector<std::pair<uint16_t, uint16_t>> ports;
    return ports;
}

// True when the port lies in any inclusive range of the running fetcher's policy; a range of 8000
// to 8010 allows both 8005 and 8010.
bool allows(const Sandbox::Policy &policy, int port)
{
    return std::any_of(policy.tcpPorts.begin(), policy.tcpPorts.end(), [port](const auto &range) {
        return range.first <= port && port <= range.second;
    });
}

} // namespace

// Built at the first call and destroyed at program exit, which closes the control socket.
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

// The function is static, so it locks the one instance's mutex to stay in step with startLocked.
void FetchService::allowPorts(uint16_t first, uint16_t last)
{
    const std::lock_guard lock(instance().m_mutex);
    allowedPorts().emplace_back(first, last);
}

void FetchService::setProgram(const QString &path)
{
    chosenProgram() = path;
}

// Tried in order: the path set by setProgram, an executable file next to this program, then the
// libexec path, which is returned without being checked.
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
    // The whole message is the raw Request bytes plus both strings; one that is too large is
    // refused before any fetcher is started.
    if (sizeof request + address.size() + authorities.size() > FetchProtocol::MaxMessageBytes)
        return false;
    const std::lock_guard lock(m_mutex);
    if (request.kind == FetchProtocol::Request::Kind::KeepConnection) {
        // The same layout as a sent message, so startLocked can pass it on to a new fetcher as a
        // single buffer.
        m_keepRequest = QByteArray(reinterpret_cast<const char *>(&request), sizeof request)
            + QByteArrayView(address) + QByteArrayView(authorities);
        const QUrl url = QUrl::fromEncoded(QByteArrayView(address).toByteArray());
        m_keptPort = url.port(url.scheme() == u"https"_s ? 443 : 80);
        // The sandbox is fixed when the fetcher starts: one that may not reach the new
        // server's port makes way for one that may.
        if (m_control >= 0 && !allows(m_policy, m_keptPort))
            stopLocked();
    }
    // A fetcher that has ended is started again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A missing fetcher is started first; a failed start or send stops everything, and the
        // second pass tries once more from nothing before false is returned.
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
    // SOCK_SEQPACKET keeps each request a separate message; one end stays here as the control
    // socket, and the other goes to the fetcher.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
    const QByteArray path = QFile::encodeName(program());
    const QList<QByteArray> environment = FetchLaunch::environment(environ);
    // Kept in m_policy so that send can later tell whether a new kept port is within reach.
    m_policy = FetchLaunch::policy(environment, m_keptPort, allowedPorts());
    // Its thread ending would end the fetcher.
    m_policy.parentDeathSignal = gettid() == getpid();
    m_process = FetchLaunch::spawn(path, sockets[1], m_policy, environment);
    // errno is taken before close can overwrite it; a process id of 0 means the spawn failed.
    const int failed = m_process ? 0 : errno;
    // This process's copy of the fetcher's end is closed on success and on failure alike.
    close(sockets[1]);
    if (failed) {
        close(sockets[0]);
        qWarning("velquin: cannot start %s: %s", path.constData(), strerror(failed));
        return false;
    }
    m_control = sockets[0];
    // A new fetcher gets the kept connection's request before anything else; if that send fails,
    // the fetcher is stopped and the start counts as failed.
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
        // The wait reaps the killed child so that no zombie is left behind.
        waitpid(m_process, nullptr, 0);
    }
    // Reset even when no process ran, so processId reports 0 from here on.
    m_process = 0;
}
