// SPDX-License-Identifier: MIT
// The connection the fetcher keeps open to the GIF folder's server: opened by a HEAD of the
// folder's address (the warm-up), watched while the fetcher is idle, and opened again when the
// server closed it and the user is at work, unless the server closes it at once anyway.
#include "fetch/process/fetcher.h"
#include "fetch/process/transfer.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {

// "scheme://host:port" of an address, empty when it has none.
std::string serverOf(const std::string &address)
{
    CURLU *url = curl_url();
    std::string server;
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    if (url && curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        server = std::string(scheme) + "://" + host + ':' + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return server;
}

} // namespace

bool Fetcher::waitWhileIdle()
{
    // Nothing to download: wait for the program, and watch the kept connection so that it is
    // known as soon as it can serve no more.
    std::vector<pollfd> watched {{m_control, POLLIN, 0}};
    for (const int socket : m_keptSockets) {
        if (!m_closedByServer.contains(socket))
            watched.push_back({socket, POLLIN | POLLRDHUP, 0});
    }
    int timeoutMs = -1;
    if (!m_keptAddress.empty() && m_reopenArmed && !m_warmUpUseless && !hasKeptConnection()) {
        const auto wait
            = std::chrono::ceil<std::chrono::milliseconds>(m_reopenAllowedAt - Clock::now());
        timeoutMs = int(std::max<int64_t>(wait.count(), 0));
    }
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR)
        return false;
    for (const pollfd &socket : std::span(watched).subspan(1)) {
        if (socket.revents & POLLNVAL) {
            // Closed already, and perhaps its number soon another's: forgotten.
            m_keptSockets.erase(socket.fd);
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
    return !watched.front().revents || readControl();
}

void Fetcher::keepConnection(const FetchProtocol::ParsedRequest &parsed)
{
    const std::string address(parsed.address);
    const std::string authorities(parsed.authorities);
    const std::string server = serverOf(address);
    if (server == m_keptServer && authorities == m_keptAuthorities)
        return;
    m_keptSockets.clear();
    m_closedByServer.clear();
    m_keptAddress = address;
    m_keptServer = server;
    m_keptAuthorities = authorities;
    m_keptMaxHeaderBytes = parsed.request.maxHeaderBytes;
    m_keptPeer.clear();
    m_keptProxy.clear();
    // Another server may well keep its connections.
    m_warmUpUseless = false;
    m_reopenAllowedAt = Clock::now();
    // The warm-up: once, now.
    noteUserActive();
}

void Fetcher::noteUserActive()
{
    m_userActiveAt = Clock::now();
    m_reopenArmed = true;
}

bool Fetcher::hasKeptConnection() const
{
    return std::any_of(m_keptSockets.begin(), m_keptSockets.end(),
                       [this](int socket) { return !m_closedByServer.contains(socket); });
}

bool Fetcher::isKeptServer(const std::string &address, const std::string &authorities) const
{
    return !m_keptServer.empty() && authorities == m_keptAuthorities
        && serverOf(address) == m_keptServer;
}

void Fetcher::reopenKeptConnectionIfNeeded()
{
    if (m_keptAddress.empty() || m_warmUpUseless || !m_transfers.empty() || hasKeptConnection()
        || !m_reopenArmed || Clock::now() < m_reopenAllowedAt)
        return;
    m_reopenArmed = false;
    // The user has been away: the server is left alone until the user comes back.
    if (Clock::now() - m_userActiveAt > UserActiveWindow)
        return;
    auto transfer = std::make_unique<Transfer>();
    transfer->address = m_keptAddress;
    transfer->authorities = m_keptAuthorities;
    transfer->endsAt = Clock::now() + KeepDeadline;
    transfer->maxHeaderBytes = m_keptMaxHeaderBytes;
    start(std::move(transfer));
}

void Fetcher::onKeptRequestDone(Transfer *transfer, int code)
{
    // libcurl closed it as the answer ended (the server said "Connection: close", or spoke
    // HTTP/1.0): no connection of this server outlives its request, and none opened ahead can
    // wait for the user. A server that closes kept connections later, when its keep-alive time
    // runs out, is warmed up again.
    if (code == CURLE_OK && transfer->hopSocket >= 0 && transfer->hopKeepsConnection
        && !m_keptSockets.contains(transfer->hopSocket))
        m_warmUpUseless = true;
}
