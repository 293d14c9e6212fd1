// SPDX-License-Identifier: MIT
// The connections of the fetcher, all the program's: asked for on the control socket, handed over
// with the name libcurl would look up already resolved, and taken by libcurl in place of a socket
// of its own.
#include "fetch/process/fetcher.h"
#include "fetch/process/transfer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

using FetchProtocol::Outcome;

namespace {

struct Endpoint
{
    std::string scheme;
    std::string host;
    std::string port; // empty when the address names none and has no default
};

std::optional<Endpoint> endpointOf(const std::string &address, unsigned flags)
{
    CURLU *url = curl_url();
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    std::optional<Endpoint> endpoint;
    // The host as libcurl looks it up: an international name in its ASCII form.
    if (url && curl_url_set(url, CURLUPART_URL, address.c_str(), flags) == CURLUE_OK
        && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK) {
        curl_url_get(url, CURLUPART_PORT, &port,
                     (flags & CURLU_NON_SUPPORT_SCHEME) ? 0 : CURLU_DEFAULT_PORT);
        endpoint = Endpoint {scheme, host, port ? port : ""};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return endpoint;
}

bool isIpAddress(const std::string &host)
{
    in_addr ipv4;
    return host.starts_with('[') || inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

} // namespace

curl_slist *resolveEntries(const std::string &address, const std::string &proxy,
                           const std::string &peer)
{
    if (peer.empty())
        return nullptr;
    std::optional<Endpoint> endpoint;
    if (proxy.empty()) {
        endpoint = endpointOf(address, 0);
    } else {
        // As libcurl reads a proxy: http without a scheme, and its own default ports.
        endpoint = endpointOf(proxy.find("://") == proxy.npos ? "http://" + proxy : proxy,
                              CURLU_NON_SUPPORT_SCHEME);
        if (endpoint && endpoint->port.empty())
            endpoint->port = endpoint->scheme == "https" ? "443" : "1080";
    }
    if (!endpoint || endpoint->host.empty() || endpoint->port.empty()
        || isIpAddress(endpoint->host))
        return nullptr;
    const std::string to = peer.find(':') == peer.npos ? peer : '[' + peer + ']';
    return curl_slist_append(nullptr, (endpoint->host + ':' + endpoint->port + ':' + to).c_str());
}

void Fetcher::askForConnection(Transfer *t)
{
    FetchProtocol::ConnectionRequest request;
    // A redirect's address may be longer than a message holds.
    if (t->address.size() > FetchProtocol::MaxMessageBytes - sizeof request) {
        t->refused = Outcome::BadResponse;
        finish(t, CURLE_OK);
        return;
    }
    if (++m_lastTicket == 0)
        ++m_lastTicket;
    t->ticket = m_lastTicket;
    request.download = t->download;
    request.ticket = t->ticket;
    request.addressBytes = uint32_t(t->address.size());
    std::string message(reinterpret_cast<const char *>(&request), sizeof request);
    message += t->address;
    m_asks.push_back({t->ticket, std::move(message)});
    flushAsks();
}

bool Fetcher::flushAsks()
{
    while (!m_asks.empty()) {
        const std::string &message = m_asks.front().message;
        if (!FetchProtocol::send(m_control, message.data(), message.size()))
            return errno == EAGAIN || errno == EWOULDBLOCK;
        m_asks.pop_front();
    }
    return true;
}

void Fetcher::onConnection(std::span<const char> message, int descriptors, int socket)
{
    const auto parsed = FetchProtocol::parseConnection(message, descriptors);
    // The ticket of an answer that cannot be read too, so that its download ends at once rather
    // than at its deadline.
    FetchProtocol::Connection header;
    const bool whole = message.size() >= sizeof header;
    if (whole)
        std::memcpy(&header, message.data(), sizeof header);
    const auto waiting = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const auto &t) {
        return whole && t->ticket != 0 && t->ticket == header.ticket;
    });
    // An answer to nothing asked (a download cancelled meanwhile), or not one at all.
    if (waiting == m_transfers.end() || !parsed) {
        if (socket >= 0)
            close(socket);
        if (waiting == m_transfers.end())
            return;
    }
    Transfer *t = waiting->get();
    t->ticket = 0;
    if (!parsed || parsed->connection.outcome != Outcome::Ok) {
        t->refused = parsed ? parsed->connection.outcome : Outcome::ProtocolViolation;
        finish(t, CURLE_OK);
        return;
    }
    t->connection = socket;
    t->peer = parsed->peer;
    t->proxy = parsed->proxy;
    runHop(t);
}

curl_socket_t Fetcher::Transfer::onOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *)
{
    auto *transfer = static_cast<Transfer *>(self);
    // None handed over: the hop meant to reuse the kept connection, which libcurl could not.
    if (purpose != CURLSOCKTYPE_IPCXN || transfer->connection < 0) {
        transfer->hopMissedConnection = true;
        return CURL_SOCKET_BAD;
    }
    const int socket = std::exchange(transfer->connection, -1);
    transfer->hopSocket = socket;
    // The number may be that of a socket libcurl closed behind our back.
    Fetcher *fetcher = transfer->fetcher;
    fetcher->m_closedByServer.erase(socket);
    if (transfer->hopKeepsConnection) {
        fetcher->m_keptSockets.insert(socket);
        fetcher->m_keptPeer = transfer->peer;
        fetcher->m_keptProxy = transfer->proxy;
    } else {
        fetcher->m_keptSockets.erase(socket);
    }
    return socket;
}

int Fetcher::Transfer::onSocketOptions(void *, curl_socket_t, curlsocktype)
{
    // The socket is connected already, yet not said so: libcurl 7.88 calls connect() even then,
    // and takes "already connected" for a failure. The sandbox answers that connect() as one
    // under way, and libcurl, seeing the socket writable, goes on; told "already connected",
    // it would wait 200 ms before looking.
    return CURL_SOCKOPT_OK;
}

int Fetcher::onCloseSocket(void *self, int socket)
{
    auto *fetcher = static_cast<Fetcher *>(self);
    fetcher->m_keptSockets.erase(socket);
    fetcher->m_closedByServer.erase(socket);
    return close(socket);
}
