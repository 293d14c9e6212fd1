// SPDX-License-Identifier: MIT
#include "boundedfetch.h"

#include <QLibrary>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace {

// The address spaces of the rule browsers apply to private networks, from the most open: a
// connection may never lead to a more private space than the first one of its load.
enum class AddressSpace { Public, Private, Local };

AddressSpace spaceOfIPv4(quint32 ip)
{
    const auto in = [ip](quint32 network, int bits) {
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
        const uchar *v4 = ip.s6_addr + 12;
        return spaceOfIPv4(quint32(v4[0]) << 24 | v4[1] << 16 | v4[2] << 8 | v4[3]);
    }
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip))
        return AddressSpace::Local;
    const bool uniqueLocal = (ip.s6_addr[0] & 0xfe) == 0xfc;
    if (uniqueLocal || IN6_IS_ADDR_LINKLOCAL(&ip) || IN6_IS_ADDR_SITELOCAL(&ip))
        return AddressSpace::Private;
    return AddressSpace::Public;
}

// libcurl is opened by the first download, on its thread, rather than linked: it and the
// libraries it brings would otherwise lengthen every start of the program and add to its memory.
struct Curl
{
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_wakeup) multi_wakeup;
    decltype(&curl_multi_info_read) multi_info_read;
};

// Null when libcurl cannot be opened.
const Curl *curl()
{
    static const Curl *const loaded = []() -> const Curl * {
        static QLibrary library(u"curl"_s, 4);
        static Curl functions;
        bool complete = library.load();
        const auto resolve = [&](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                library.resolve(name));
            complete = complete && function;
        };
        resolve(functions.global_init, "curl_global_init");
        resolve(functions.easy_init, "curl_easy_init");
        resolve(functions.easy_setopt, "curl_easy_setopt");
        resolve(functions.easy_getinfo, "curl_easy_getinfo");
        resolve(functions.easy_cleanup, "curl_easy_cleanup");
        resolve(functions.multi_init, "curl_multi_init");
        resolve(functions.multi_cleanup, "curl_multi_cleanup");
        resolve(functions.multi_add_handle, "curl_multi_add_handle");
        resolve(functions.multi_remove_handle, "curl_multi_remove_handle");
        resolve(functions.multi_perform, "curl_multi_perform");
        resolve(functions.multi_poll, "curl_multi_poll");
        resolve(functions.multi_wakeup, "curl_multi_wakeup");
        resolve(functions.multi_info_read, "curl_multi_info_read");
        if (!complete || functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &functions;
    }();
    return loaded;
}

// What a finished transfer's code means for the pane.
BoundedFetch::Outcome outcomeOf(CURLcode code, long status, long redirects)
{
    using enum BoundedFetch::Outcome;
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

struct BoundedFetch::Transfer
{
    const BoundedFetch *fetch = nullptr;
    const BodyProgress *progress = nullptr;
    QByteArray body;
    qint64 headerBytes = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool unsafeAddress = false;
    std::optional<AddressSpace> originSpace;

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<Transfer *>(self);
        const qint64 bytes = qint64(size * count);
        if (transfer->fetch->isCancelled())
            return 0;
        if (transfer->body.size() + bytes > transfer->fetch->m_limits.maxBodyBytes) {
            transfer->tooLarge = true;
            return 0;
        }
        transfer->body.append(data, bytes);
        if (*transfer->progress)
            (*transfer->progress)(transfer->body);
        return size * count;
    }

    static size_t onHeader(char *, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<Transfer *>(self);
        transfer->headerBytes += qint64(size * count);
        if (transfer->fetch->isCancelled())
            return 0;
        if (transfer->headerBytes > transfer->fetch->m_limits.maxHeaderBytes) {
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
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

BoundedFetch::BoundedFetch(Limits limits)
    : m_limits(std::move(limits))
{ }

BoundedFetch::~BoundedFetch()
{
    if (m_multi)
        curl()->multi_cleanup(static_cast<CURLM *>(m_multi));
}

void BoundedFetch::cancel()
{
    const std::lock_guard lock(m_multiMutex);
    m_cancelled = true;
    if (m_multi)
        curl()->multi_wakeup(static_cast<CURLM *>(m_multi));
}

BoundedFetch::Result BoundedFetch::run(const QUrl &url, const BodyProgress &onBody)
{
    Result result;
    Transfer transfer;
    transfer.fetch = this;
    transfer.progress = &onBody;
    const Curl *const curl = ::curl();
    if (!curl)
        return result;
    CURLM *multi = nullptr;
    {
        const std::lock_guard lock(m_multiMutex);
        if (m_cancelled) {
            result.outcome = Outcome::Cancelled;
            return result;
        }
        m_multi = multi = curl->multi_init();
    }
    CURL *easy = curl->easy_init();
    if (!easy || !multi)
        return result;
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = m_limits.certificateAuthorities.toLocal8Bit();
    curl->easy_setopt(easy, CURLOPT_URL, address.constData());
    curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from https down to http.
    curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                      url.scheme() == QLatin1String("https") ? "https" : "http,https");
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(easy, CURLOPT_MAXREDIRS, m_limits.maxRedirects);
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_limits.deadline.count()));
    curl->easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_limits.maxBodyBytes));
    // An error page is of no use: its status says it all.
    curl->easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl->easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl->easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl->easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled name lookup is left behind rather than waited for.
    curl->easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl->easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    if (!authorities.isEmpty())
        curl->easy_setopt(easy, CURLOPT_CAINFO, authorities.constData());

    curl->multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done && !m_cancelled) {
        int running = 0;
        if (curl->multi_perform(multi, &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg *message = curl->multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
                done = true;
            }
        }
        if (!done && !m_cancelled)
            curl->multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    long redirects = 0;
    curl->easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    curl->multi_remove_handle(multi, easy);
    curl->easy_cleanup(easy);

    using enum Outcome;
    if (m_cancelled)
        result.outcome = Cancelled;
    else if (!done)
        result.outcome = NetworkError;
    else if (transfer.tooLarge)
        result.outcome = TooLarge;
    else if (transfer.headersTooLarge)
        result.outcome = BadResponse;
    else if (transfer.unsafeAddress)
        result.outcome = UnsafeRedirect;
    else
        result.outcome = outcomeOf(code, result.status, redirects);
    if (result.outcome == Ok)
        result.body = std::move(transfer.body);
    return result;
}
