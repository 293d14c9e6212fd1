// SPDX-License-Identifier: MIT
#include "fetcher.h"

#include "addressspace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;
using FetchProtocol::Request;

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

// What a finished download's code means for the program.
Outcome outcomeOf(CURLcode code, long status, long redirects)
{
    using enum Outcome;
    switch (code) {
    case CURLE_OK:
        return status >= 200 && status <= 299 ? Ok : HttpStatus;
    case CURLE_HTTP_RETURNED_ERROR:
        return HttpStatus;
    case CURLE_OPERATION_TIMEDOUT:
        return TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
        return TooLarge;
    case CURLE_COULDNT_CONNECT:
        return ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HostNotFound;
    case CURLE_TOO_MANY_REDIRECTS:
        return TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The address itself is http or https: only a redirect leads elsewhere.
        return redirects > 0 ? UnsafeRedirect : NetworkError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TlsFailed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return ConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OUT_OF_MEMORY: // a header line past libcurl's own limit
    case CURLE_BAD_CONTENT_ENCODING:
        return BadResponse;
    default:
        return NetworkError;
    }
}

// The address space of a peer that libcurl gives as text; this machine's when it is none.
AddressSpace spaceOfText(const char *ip)
{
    sockaddr_in6 v6 {};
    sockaddr_in v4 {};
    if (ip && inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v4));
    }
    if (ip && inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v6));
    }
    return AddressSpace::Local;
}

bool isHttpStatus(long status)
{
    return status >= 100 && status <= 599;
}

} // namespace

// One download, or the kept connection's own request. Redirects are followed here rather than
// by libcurl, one request (a hop) after the other, so that each hop's connection is kept or
// closed by its own server.
struct Fetcher::Transfer
{
    Fetcher *fetcher = nullptr;
    CURL *easy = nullptr;
    // Where the replies go; -1 for the kept connection's own request, which has none.
    int replySocket = -1;
    std::string address; // of the hop under way
    std::string authorities;
    bool httpsOnly = false; // never from https down to http
    Clock::time_point endsAt;
    long maxRedirects = 0;
    long redirects = 0;
    int64_t maxBodyBytes = 0;
    int64_t maxHeaderBytes = 0;
    int64_t bodyBytes = 0;
    int64_t headerBytes = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool unsafeAddress = false;
    bool programGone = false;
    // The space of the server of the first request; no later connection may be more private.
    std::optional<AddressSpace> originSpace;
    // The hop under way: to the kept server, on a connection of its own or a reused one, and
    // whether any byte of its response came.
    bool hopKeepsConnection = false;
    bool hopOpenedSocket = false;
    bool hopConnected = false;
    int64_t hopResponseBytes = 0;
    bool retried = false;

    ~Transfer()
    {
        if (replySocket >= 0)
            close(replySocket);
    }

    bool isRedirectOrError() const
    {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status < 200 || status > 299;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        transfer->hopResponseBytes += int64_t(bytes);
        if (transfer->replySocket < 0)
            return bytes;
        if (transfer->bodyBytes + int64_t(bytes) > transfer->maxBodyBytes) {
            transfer->tooLarge = true;
            return 0;
        }
        transfer->bodyBytes += int64_t(bytes);
        // A redirect's page is counted against the bound, and dropped.
        if (transfer->isRedirectOrError())
            return bytes;
        constexpr size_t piece = FetchProtocol::MaxMessageBytes - sizeof(Reply);
        const Reply reply;
        for (size_t at = 0; at < bytes; at += piece) {
            if (!FetchProtocol::send(transfer->replySocket, &reply, sizeof reply,
                                     {data + at, std::min(piece, bytes - at)})) {
                transfer->programGone = true;
                return 0;
            }
        }
        return bytes;
    }

    static size_t onHeader(char *, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<Transfer *>(self);
        transfer->headerBytes += int64_t(size * count);
        transfer->hopResponseBytes += int64_t(size * count);
        if (transfer->headerBytes > transfer->maxHeaderBytes) {
            transfer->headersTooLarge = true;
            return 0;
        }
        return size * count;
    }

    // Whether a connection to this space may serve the download; the first one sets the origin.
    bool allows(AddressSpace space)
    {
        if (!originSpace)
            originSpace = space;
        if (space > *originSpace) {
            unsafeAddress = true;
            return false;
        }
        return true;
    }

    // A new connection: checked before it connects.
    static curl_socket_t onOpenSocket(void *self, curlsocktype, curl_sockaddr *address)
    {
        auto *transfer = static_cast<Transfer *>(self);
        if (!transfer->allows(addressSpaceOf(&address->addr)))
            return CURL_SOCKET_BAD;
        const int socket
            = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket < 0)
            return CURL_SOCKET_BAD;
        transfer->hopOpenedSocket = true;
        // The number may be that of a socket libcurl closed behind our back.
        Fetcher *fetcher = transfer->fetcher;
        fetcher->m_closedByServer.erase(socket);
        if (transfer->hopKeepsConnection)
            fetcher->m_keptSockets.insert(socket);
        else
            fetcher->m_keptSockets.erase(socket);
        return socket;
    }

    // Every connection, new or reused, just before the request goes out on it: a reused one
    // was opened for another download, so it is checked again here.
    static int onPrerequest(void *self, char *primaryIp, char *, int, int)
    {
        auto *transfer = static_cast<Transfer *>(self);
        transfer->hopConnected = true;
        return transfer->allows(spaceOfText(primaryIp)) ? CURL_PREREQFUNC_OK
                                                        : CURL_PREREQFUNC_ABORT;
    }
};

Fetcher::Fetcher(int control)
    : m_control(control)
    , m_message(FetchProtocol::MaxMessageBytes)
{
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, MaxConnectionsPerServer);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, MaxConnectionsPerServer);
}

Fetcher::~Fetcher()
{
    while (!m_transfers.empty())
        remove(m_transfers.back().get());
    curl_multi_cleanup(m_multi);
}

int Fetcher::onCloseSocket(void *self, int socket)
{
    auto *fetcher = static_cast<Fetcher *>(self);
    fetcher->m_keptSockets.erase(socket);
    fetcher->m_closedByServer.erase(socket);
    return close(socket);
}

void Fetcher::run()
{
    for (;;) {
        int running = 0;
        curl_multi_perform(m_multi, &running);
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer *transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            onHopDone(transfer, message->data.result);
        }
        reopenKeptConnectionIfNeeded();
        if (m_transfers.empty()) {
            if (!waitWhileIdle())
                return;
            continue;
        }

        // The program's requests, and the closing of a download's socket (a cancel), wake the
        // wait as the servers' sockets do.
        std::vector<curl_waitfd> watched {{m_control, CURL_WAIT_POLLIN, 0}};
        for (const auto &transfer : m_transfers) {
            if (transfer->replySocket >= 0)
                watched.push_back({transfer->replySocket, CURL_WAIT_POLLIN, 0});
        }
        curl_multi_poll(m_multi, watched.data(), unsigned(watched.size()), 1000, nullptr);
        std::vector<Transfer *> cancelled;
        for (const curl_waitfd &waited : std::span(watched).subspan(1)) {
            // The program never writes on a download's socket: readable means closed.
            if (waited.revents == 0)
                continue;
            for (const auto &transfer : m_transfers) {
                if (transfer->replySocket == waited.fd)
                    cancelled.push_back(transfer.get());
            }
        }
        for (Transfer *transfer : cancelled)
            remove(transfer);
        if (!cancelled.empty())
            m_reopenAllowedAt = std::max(m_reopenAllowedAt, Clock::now() + ReopenAfterWork);
        if (watched.front().revents && !readControl())
            return;
    }
}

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
    if (!m_keptAddress.empty() && m_reopenArmed && !hasKeptConnection()) {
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
            if (recv(socket.fd, scratch, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                shutdown(socket.fd, SHUT_RDWR);
                for (int i = 0;
                     i < 16 && recv(socket.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) { }
            }
            m_closedByServer.insert(socket.fd);
        }
    }
    return !watched.front().revents || readControl();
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

bool Fetcher::readControl()
{
    for (;;) {
        int replySocket = -1;
        int descriptors = 0;
        const ssize_t received
            = FetchProtocol::receive(m_control, m_message.data(), m_message.size(), &replySocket,
                                     &descriptors, MSG_DONTWAIT);
        if (received == 0)
            return false;
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE;
        const auto parsed = FetchProtocol::parseRequest(
            std::span<const char>(m_message.data(), size_t(received)), descriptors);
        if (!parsed) {
            if (replySocket >= 0)
                close(replySocket);
            continue;
        }
        serve(*parsed, replySocket);
    }
}

void Fetcher::noteUserActive()
{
    m_userActiveAt = Clock::now();
    m_reopenArmed = true;
}

void Fetcher::serve(const FetchProtocol::ParsedRequest &parsed, int replySocket)
{
    const Request &request = parsed.request;
    const std::string address(parsed.address);
    const std::string authorities(parsed.authorities);
    switch (request.kind) {
    case Request::Kind::UserActive:
        noteUserActive();
        return;
    case Request::Kind::KeepConnection: {
        const std::string server = serverOf(address);
        if (server == m_keptServer && authorities == m_keptAuthorities)
            return;
        m_keptSockets.clear();
        m_closedByServer.clear();
        m_keptAddress = address;
        m_keptServer = server;
        m_keptAuthorities = authorities;
        m_keptMaxHeaderBytes = request.maxHeaderBytes;
        m_reopenAllowedAt = Clock::now();
        // The warm-up: once, now.
        noteUserActive();
        return;
    }
    case Request::Kind::Fetch:
        break;
    }
    // Taken: the program knows this process is at work.
    Reply accepted;
    accepted.kind = Reply::Kind::Accepted;
    if (!FetchProtocol::send(replySocket, &accepted, sizeof accepted)) {
        close(replySocket);
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->replySocket = replySocket;
    transfer->address = address;
    transfer->authorities = authorities;
    transfer->endsAt = Clock::now() + std::chrono::milliseconds(request.deadlineMs);
    transfer->maxBodyBytes = request.maxBodyBytes;
    transfer->maxHeaderBytes = request.maxHeaderBytes;
    transfer->maxRedirects = long(request.maxRedirects);
    // A selection: should the server close the connection after this, it is reopened soon.
    if (isKeptServer(address, authorities)) {
        noteUserActive();
        m_reopenAllowedAt = Clock::now() + ReopenAfterWork;
    }
    start(std::move(transfer));
}

void Fetcher::reopenKeptConnectionIfNeeded()
{
    if (m_keptAddress.empty() || !m_transfers.empty() || hasKeptConnection() || !m_reopenArmed
        || Clock::now() < m_reopenAllowedAt)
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

void Fetcher::start(std::unique_ptr<Transfer> transfer)
{
    Transfer *t = transfer.get();
    t->fetcher = this;
    t->httpsOnly = t->address.starts_with("https:");
    m_transfers.push_back(std::move(transfer));
    t->easy = curl_easy_init();
    if (!t->easy) {
        finish(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    CURL *easy = t->easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t->httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (t->replySocket >= 0) {
        // An error page is of no use: its status says it all.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t->maxBodyBytes));
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
    // A connection outlives its download: its closing is the fetcher's business.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Fetcher::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled name lookup is left behind rather than waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    if (!t->authorities.empty()) {
        curl_blob pem {t->authorities.data(), t->authorities.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem);
    }
    startHop(t, false);
}

void Fetcher::startHop(Transfer *t, bool freshConnection)
{
    CURL *easy = t->easy;
    const auto left
        = std::chrono::ceil<std::chrono::milliseconds>(t->endsAt - Clock::now()).count();
    if (left <= 0) {
        finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    t->hopKeepsConnection = isKeptServer(t->address, t->authorities);
    t->hopOpenedSocket = false;
    t->hopConnected = false;
    t->hopResponseBytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, t->address.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left));
    // Only the kept server's connection outlives its request; any other closes after it, and
    // so is never reused for another server's request.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long(!t->hopKeepsConnection));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(freshConnection));
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        finish(t, CURLE_OUT_OF_MEMORY);
}

void Fetcher::onHopDone(Transfer *t, int code)
{
    const bool ownLimit = t->tooLarge || t->headersTooLarge || t->unsafeAddress || t->programGone;
    // A reused connection that failed before any byte of its answer (closed by the server
    // meanwhile, or out of step): the request goes once more, on a new connection, as
    // browsers do for requests that change nothing.
    if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && !ownLimit && !t->retried
        && t->hopConnected && !t->hopOpenedSocket && t->hopResponseBytes == 0) {
        t->retried = true;
        curl_multi_remove_handle(m_multi, t->easy);
        startHop(t, true);
        return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char *location = nullptr;
    if (code == CURLE_OK && t->replySocket >= 0 && status >= 300 && status <= 399
        && curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        if (t->redirects >= t->maxRedirects)
            return finish(t, CURLE_TOO_MANY_REDIRECTS);
        const std::string next(location);
        const bool secure = next.starts_with("https://");
        if (!(secure || (!t->httpsOnly && next.starts_with("http://")))) {
            t->unsafeAddress = true;
            return finish(t, CURLE_UNSUPPORTED_PROTOCOL);
        }
        ++t->redirects;
        t->address = next;
        curl_multi_remove_handle(m_multi, t->easy);
        startHop(t, false);
        return;
    }
    finish(t, code);
}

void Fetcher::finish(Transfer *transfer, int code)
{
    if (transfer->replySocket >= 0) {
        long status = 0;
        if (transfer->easy)
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        Reply done;
        done.kind = Reply::Kind::Done;
        if (transfer->tooLarge)
            done.outcome = Outcome::TooLarge;
        else if (transfer->headersTooLarge)
            done.outcome = Outcome::BadResponse;
        else if (transfer->unsafeAddress)
            done.outcome = Outcome::UnsafeRedirect;
        else
            done.outcome = outcomeOf(CURLcode(code), status, transfer->redirects);
        // Only a real HTTP status goes to the program; a server's "999" is a bad answer.
        if (isHttpStatus(status))
            done.status = status;
        else if (status != 0 || done.outcome == Outcome::HttpStatus)
            done.outcome = Outcome::BadResponse;
        if (!transfer->programGone)
            FetchProtocol::send(transfer->replySocket, &done, sizeof done);
    }
    remove(transfer);
}

void Fetcher::remove(Transfer *transfer)
{
    if (transfer->easy) {
        curl_multi_remove_handle(m_multi, transfer->easy);
        curl_easy_cleanup(transfer->easy);
    }
    std::erase_if(m_transfers, [transfer](const auto &owned) { return owned.get() == transfer; });
}
