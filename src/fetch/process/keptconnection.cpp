// SPDX-License-Identifier: MIT
#include "fetch/process/keptconnection.h"

#include "fetch/process/endpoint.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

void KeptConnection::keep(std::string_view address, std::string_view authorities,
                          int64_t maxHeaderBytes)
{
    const std::string server = CurlEndpoint::serverOf(std::string(address));
    if (server == m_server && authorities == m_authorities)
        return;
    m_sockets.clear();
    m_closedByServer.clear();
    m_address = address;
    m_server = server;
    m_authorities = authorities;
    m_maxHeaderBytes = maxHeaderBytes;
    m_peer.clear();
    m_proxy.clear();
    // Another server may well keep its connections.
    m_warmUpUseless = false;
    m_reopenAllowedAt = Clock::now();
    // The warm-up: once, now.
    noteUserActive();
}

void KeptConnection::noteUserActive()
{
    m_userActiveAt = Clock::now();
    m_reopenArmed = true;
}

void KeptConnection::holdReopening()
{
    m_reopenAllowedAt = std::max(m_reopenAllowedAt, Clock::now() + ReopenAfterWork);
}

bool KeptConnection::isKeptServer(const std::string &address, const std::string &authorities) const
{
    return !m_server.empty() && authorities == m_authorities
        && CurlEndpoint::serverOf(address) == m_server;
}

bool KeptConnection::isOpen() const
{
    return std::any_of(m_sockets.begin(), m_sockets.end(),
                       [this](int socket) { return !m_closedByServer.contains(socket); });
}

void KeptConnection::socketTaken(int socket, bool keptServer, const std::string &peer,
                                 const std::string &proxy)
{
    // The number may be that of a socket libcurl closed behind our back.
    m_closedByServer.erase(socket);
    if (keptServer) {
        m_sockets.insert(socket);
        m_peer = peer;
        m_proxy = proxy;
    } else {
        m_sockets.erase(socket);
    }
}

int KeptConnection::onCloseSocket(void *self, int socket)
{
    auto *kept = static_cast<KeptConnection *>(self);
    kept->m_sockets.erase(socket);
    kept->m_closedByServer.erase(socket);
    return close(socket);
}

void KeptConnection::warmUpDone(bool ok, int socket, bool keptServer)
{
    // libcurl closed it as the answer ended (the server said "Connection: close", or spoke
    // HTTP/1.0): no connection of this server outlives its request, and none opened ahead can
    // wait for the user. A server that closes kept connections later, when its keep-alive time
    // runs out, is warmed up again.
    if (ok && socket >= 0 && keptServer && !m_sockets.contains(socket))
        m_warmUpUseless = true;
}

void KeptConnection::watch(std::vector<pollfd> &watched) const
{
    for (const int socket : m_sockets) {
        if (!m_closedByServer.contains(socket))
            watched.push_back({socket, POLLIN | POLLRDHUP, 0});
    }
}

bool KeptConnection::mayReopen() const
{
    return !m_address.empty() && !m_warmUpUseless && !isOpen() && m_reopenArmed;
}

int KeptConnection::idleTimeoutMs() const
{
    if (!mayReopen())
        return -1;
    const auto wait
        = std::chrono::ceil<std::chrono::milliseconds>(m_reopenAllowedAt - Clock::now());
    return int(std::max<int64_t>(wait.count(), 0));
}

void KeptConnection::onWatched(std::span<const pollfd> watched)
{
    for (const pollfd &socket : watched) {
        if (socket.revents & POLLNVAL) {
            // Closed already, and perhaps its number soon another's: forgotten.
            m_sockets.erase(socket.fd);
        } else if (socket.revents) {
            // Closed by the server, or bytes no request asked for (a body after a HEAD): the
            // next request on it would read them as its answer. Shut down, a request cannot go
            // out on it, and libcurl closes it at its next look.
            char scratch[4096];
            const ssize_t peeked = recv(socket.fd, scratch, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked > 0) {
                shutdown(socket.fd, SHUT_RDWR);
                for (int i = 0;
                     i < 16 && recv(socket.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) { }
            }
            m_closedByServer.insert(socket.fd);
        }
    }
}

std::optional<KeptConnection::WarmUp> KeptConnection::warmUpDue()
{
    if (!mayReopen() || Clock::now() < m_reopenAllowedAt)
        return std::nullopt;
    m_reopenArmed = false;
    // The user has been away: the server is left alone until the user comes back.
    if (Clock::now() - m_userActiveAt > UserActiveWindow)
        return std::nullopt;
    return WarmUp {m_address, m_authorities, m_maxHeaderBytes};
}
