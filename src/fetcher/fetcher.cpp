// SPDX-License-Identifier: MIT
#include "fetcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;
using FetchProtocol::Request;

namespace {

// The address spaces of the rule browsers apply to private networks, from the most open: a
// connection may never lead to a more private space than the first one of its download.
enum class AddressSpace { Public, Private, Local };

AddressSpace spaceOfIPv4(uint32_t ip)
{
    const auto in = [ip](uint32_t network, int bits) {
        return (ip >> (32 - bits)) == (network >> (32 - bits));
    };
    // 0.0.0.0/8 reaches this machine too.
    if (in(0x7f000000, 8) || in(0x00000000, 8))
        return AddressSpace::Local;
    if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16))
        return AddressSpace::Private;
    return AddressSpace::Public;
}

AddressSpace spaceOf(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return spaceOfIPv4(ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
    if (address->sa_family != AF_INET6)
        return AddressSpace::Local;
    const in6_addr &ip = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip) || IN6_IS_ADDR_V4COMPAT(&ip)) {
        const uint8_t *v4 = ip.s6_addr + 12;
        return spaceOfIPv4(uint32_t(v4[0]) << 24 | v4[1] << 16 | v4[2] << 8 | v4[3]);
    }
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip))
        return AddressSpace::Local;
    const bool uniqueLocal = (ip.s6_addr[0] & 0xfe) == 0xfc;
    if (uniqueLocal || IN6_IS_ADDR_LINKLOCAL(&ip) || IN6_IS_ADDR_SITELOCAL(&ip))
        return AddressSpace::Private;
    return AddressSpace::Public;
}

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

} // namespace

struct Fetcher::Transfer
{
    Fetcher *fetcher = nullptr;
    CURL *easy = nullptr;
    // Where the replies go; -1 for the kept connection's own request, which has none.
    int replySocket = -1;
    bool keepsConnection = false;
    int64_t maxBodyBytes = 0;
    int64_t maxHeaderBytes = 0;
    int64_t bodyBytes = 0;
    int64_t headerBytes = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool unsafeAddress = false;
    bool programGone = false;
    std::optional<AddressSpace> originSpace;

    ~Transfer()
    {
        if (replySocket >= 0)
            close(replySocket);
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        if (transfer->replySocket < 0)
            return bytes;
        if (transfer->bodyBytes + int64_t(bytes) > transfer->maxBodyBytes) {
            transfer->tooLarge = true;
            return 0;
        }
        transfer->bodyBytes += int64_t(bytes);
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
        if (transfer->headerBytes > transfer->maxHeaderBytes) {
            transfer->headersTooLarge = true;
            return 0;
        }
        return size * count;
    }

    static curl_socket_t onOpenSocket(void *self, curlsocktype, curl_sockaddr *address)
    {
        auto *transfer = static_cast<Transfer *>(self);
        const AddressSpace space = spaceOf(&address->addr);
        if (!transfer->originSpace)
            transfer->originSpace = space;
        else if (space > *transfer->originSpace) {
            transfer->unsafeAddress = true;
            return CURL_SOCKET_BAD;
        }
        const int socket
            = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket >= 0 && transfer->keepsConnection)
            transfer->fetcher->m_keptSockets.insert(socket);
        return socket;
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
            finish(transfer, message->data.result);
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
    // reopened as soon as the server closes it.
    std::vector<pollfd> watched {{m_control, POLLIN, 0}};
    for (const int socket : m_keptSockets) {
        if (!m_closedByServer.contains(socket))
            watched.push_back({socket, POLLRDHUP, 0});
    }
    int timeoutMs = -1;
    if (!m_keptAddress.empty() && !hasKeptConnection()) {
        const auto wait
            = std::chrono::ceil<std::chrono::milliseconds>(m_reopenAllowedAt - Clock::now());
        timeoutMs = int(std::max<int64_t>(wait.count(), 0));
    }
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR)
        return false;
    for (const pollfd &socket : std::span(watched).subspan(1)) {
        if (socket.revents & (POLLRDHUP | POLLHUP | POLLERR))
            m_closedByServer.insert(socket.fd);
    }
    return !watched.front().revents || readControl();
}

bool Fetcher::hasKeptConnection() const
{
    return std::any_of(m_keptSockets.begin(), m_keptSockets.end(),
                       [this](int socket) { return !m_closedByServer.contains(socket); });
}

bool Fetcher::readControl()
{
    for (;;) {
        int replySocket = -1;
        const ssize_t received = FetchProtocol::receive(
            m_control, m_message.data(), m_message.size(), &replySocket, MSG_DONTWAIT);
        if (received == 0)
            return false;
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE;
        Request request;
        const size_t bytes = size_t(received);
        if (bytes >= sizeof request)
            std::memcpy(&request, m_message.data(), sizeof request);
        if (bytes < sizeof request
            || sizeof request + request.addressBytes + request.authoritiesBytes != bytes) {
            if (replySocket >= 0)
                close(replySocket);
            continue;
        }
        const char *texts = m_message.data() + sizeof request;
        serve(request, std::string(texts, request.addressBytes),
              std::string(texts + request.addressBytes, request.authoritiesBytes), replySocket);
    }
}

void Fetcher::serve(const Request &request, const std::string &address,
                    const std::string &authorities, int replySocket)
{
    if (request.kind == Request::Kind::KeepConnection) {
        if (replySocket >= 0)
            close(replySocket);
        const std::string server = serverOf(address);
        if (server != m_keptServer || authorities != m_keptAuthorities) {
            m_keptSockets.clear();
            m_closedByServer.clear();
        }
        m_keptAddress = address;
        m_keptServer = server;
        m_keptAuthorities = authorities;
        m_reopenAllowedAt = Clock::now();
        return;
    }
    if (replySocket < 0)
        return;
    auto transfer = std::make_unique<Transfer>();
    transfer->replySocket = replySocket;
    transfer->maxBodyBytes = request.maxBodyBytes;
    transfer->maxHeaderBytes = request.maxHeaderBytes;
    transfer->keepsConnection = !m_keptServer.empty() && authorities == m_keptAuthorities
        && serverOf(address) == m_keptServer;
    // The user is at work: should the server close the connection after this, it is reopened
    // soon.
    if (transfer->keepsConnection)
        m_reopenAllowedAt = Clock::now() + ReopenAfterWork;
    start(std::move(transfer), address, authorities, true, long(request.maxRedirects),
          long(request.deadlineMs));
}

void Fetcher::reopenKeptConnectionIfNeeded()
{
    if (m_keptAddress.empty() || !m_transfers.empty() || hasKeptConnection()
        || Clock::now() < m_reopenAllowedAt)
        return;
    m_reopenAllowedAt = Clock::now() + QuietReopenInterval;
    auto transfer = std::make_unique<Transfer>();
    transfer->keepsConnection = true;
    transfer->maxHeaderBytes = 64 * 1024;
    start(std::move(transfer), m_keptAddress, m_keptAuthorities, false, 0,
          long(std::chrono::milliseconds(KeepDeadline).count()));
}

void Fetcher::start(std::unique_ptr<Transfer> transfer, const std::string &address,
                    const std::string &authorities, bool followRedirects, long maxRedirects,
                    long deadlineMs)
{
    Transfer *t = transfer.get();
    t->fetcher = this;
    t->easy = curl_easy_init();
    if (!t->easy) {
        finish(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    CURL *easy = t->easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from https down to http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     address.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, long(followRedirects));
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, deadlineMs);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t->maxBodyBytes));
    if (t->replySocket >= 0) {
        // An error page is of no use: its status says it all.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    // Connections to other servers than the kept one close after their download.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long(!t->keepsConnection));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
    // A connection outlives its download: its closing is the fetcher's business.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Fetcher::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled name lookup is left behind rather than waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    if (!authorities.empty()) {
        curl_blob pem {const_cast<char *>(authorities.data()), authorities.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem);
    }
    m_transfers.push_back(std::move(transfer));
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        finish(t, CURLE_OUT_OF_MEMORY);
}

void Fetcher::finish(Transfer *transfer, int code)
{
    if (transfer->replySocket >= 0) {
        long status = 0;
        long redirects = 0;
        if (transfer->easy) {
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_COUNT, &redirects);
        }
        Reply done;
        done.kind = Reply::Kind::Done;
        done.status = status;
        if (transfer->tooLarge)
            done.outcome = Outcome::TooLarge;
        else if (transfer->headersTooLarge)
            done.outcome = Outcome::BadResponse;
        else if (transfer->unsafeAddress)
            done.outcome = Outcome::UnsafeRedirect;
        else
            done.outcome = outcomeOf(CURLcode(code), status, redirects);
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
