// SPDX-License-Identifier: MIT
#include "fetch/process/download.h"

#include "fetch/process/endpoint.h"
#include "fetch/process/keptconnection.h"

#include <unistd.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;

namespace {

// What a finished download's code means for the program.
Outcome outcomeOf(CURLcode code, long status, long redirects)
{
    using enum Outcome;
    switch (code) {
    case CURLE_OK:
        return FetchProtocol::statusClass(status) == 2 ? Ok : HttpStatus;
    case CURLE_HTTP_RETURNED_ERROR:
        return HttpStatus;
    case CURLE_OPERATION_TIMEDOUT:
        return TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
        return TooLarge;
    case CURLE_COULDNT_CONNECT:
        return ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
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

Download::Download(Links links, uint64_t number, std::string address, std::string authorities,
                   Limits limits, std::unique_ptr<PictureReplies> picture)
    : m_links(links)
    , m_number(number)
    , m_address(std::move(address))
    , m_authorities(std::move(authorities))
    , m_limits(limits)
    , m_picture(std::move(picture))
    , m_httpsOnly(m_address.starts_with("https:"))
{ }

Download::~Download()
{
    if (m_easy) {
        if (m_inMulti)
            curl_multi_remove_handle(m_links.multi, m_easy);
        curl_easy_cleanup(m_easy);
    }
    if (m_connection >= 0)
        close(m_connection);
    curl_slist_free_all(m_resolve);
}

bool Download::setUp()
{
    m_easy = curl_easy_init();
    if (!m_easy)
        return false;
    CURL *easy = m_easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, m_httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (m_picture) {
        // An error page is of no use: its status says it all.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_limits.maxBodyBytes));
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Download::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Download::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // Every connection is the program's: handed over, never opened or looked up here.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Download::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Download::onSocketOptions);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Download::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    // A connection outlives its download: its closing is the kept connection's business.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &KeptConnection::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &m_links.kept);
    // The proxy is the program's choice, set for each hop; the environment's is never read.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    // No file: the authorities are in memory, given to every handshake. libcurl calls the
    // function for an https proxy's handshake too, so the proxy's certificate is checked against
    // the same store as the server's, never unchecked: the system's, or the request's own
    // authorities when it carries them, since they stand for the system's in that download (a
    // system with an authority of its own signs its proxy with it too).
    for (const CURLoption file :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        curl_easy_setopt(easy, file, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Download::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // libcurl would keep the first handshake's store for the next ones, whatever their own.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A session resumed is not verified again: one made under other authorities is not taken.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, long(m_authorities.empty()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    return true;
}

bool Download::beginHop(bool keptServer, bool freshConnection)
{
    m_hopKeepsConnection = keptServer;
    m_hopSocket = -1;
    m_hopMissedConnection = false;
    m_hopConnected = false;
    m_hopResponseBytes = 0;
    // The kept connection serves a download's own address at once, made as it was. Any other
    // hop waits for its own, a redirect's too: the program judges where each one leads.
    return !freshConnection && m_redirects == 0 && keptServer;
}

void Download::useConnection(int socket, const std::string &peer, const std::string &proxy)
{
    m_connection = socket;
    m_peer = peer;
    m_proxy = proxy;
}

void Download::connectionRefused(Outcome outcome)
{
    m_refused = outcome;
}

CURLcode Download::runHop()
{
    const auto left
        = std::chrono::ceil<std::chrono::milliseconds>(m_limits.endsAt - Clock::now()).count();
    if (left <= 0)
        return CURLE_OPERATION_TIMEDOUT;
    CURL *easy = m_easy;
    curl_easy_setopt(easy, CURLOPT_URL, m_address.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left));
    // Only the kept server's connection outlives its request; any other closes after it, and
    // so is never reused for another server's request.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long(!m_hopKeepsConnection));
    // A connection handed over is the one to use, never one libcurl holds.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(m_connection >= 0));
    curl_easy_setopt(easy, CURLOPT_PROXY, m_proxy.c_str());
    curl_slist_free_all(m_resolve);
    m_resolve = CurlEndpoint::resolveEntries(m_address, m_proxy, m_peer);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, m_resolve);
    if (curl_multi_add_handle(m_links.multi, easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    m_inMulti = true;
    return CURLE_OK;
}

void Download::hopEnded()
{
    curl_multi_remove_handle(m_links.multi, m_easy);
    m_inMulti = false;
    // Handed over for a connection that libcurl found it did not need.
    if (m_connection >= 0) {
        close(m_connection);
        m_connection = -1;
    }
}

Download::Next Download::afterHop(int code, int *endCode)
{
    *endCode = code;
    const bool ownLimit = m_tooLarge || m_headersTooLarge || m_unsafeAddress || programGone();
    // Tried again once, on a connection asked for: a hop that wanted a new connection where the
    // kept one was expected (busy with another download), and a reused connection that failed
    // before any byte of its answer (closed by the server meanwhile, or out of step), as
    // browsers do for requests that change nothing.
    const bool reusedAndLost = m_hopConnected && m_hopSocket < 0 && m_hopResponseBytes == 0;
    if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && !ownLimit && !m_hopRetried
        && (m_hopMissedConnection || reusedAndLost)) {
        m_hopRetried = true;
        return Next::Retry;
    }
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    char *location = nullptr;
    if (code != CURLE_OK || !m_picture || FetchProtocol::statusClass(status) != 3
        || curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return Next::End;
    if (m_redirects >= m_limits.maxRedirects) {
        *endCode = CURLE_TOO_MANY_REDIRECTS;
        return Next::End;
    }
    const std::string next(location);
    const bool secure = next.starts_with("https://");
    if (!(secure || (!m_httpsOnly && next.starts_with("http://")))) {
        m_unsafeAddress = true;
        *endCode = CURLE_UNSUPPORTED_PROTOCOL;
        return Next::End;
    }
    ++m_redirects;
    m_address = next;
    m_hopRetried = false;
    return Next::Redirect;
}

bool Download::end(int code)
{
    if (m_inMulti) {
        curl_multi_remove_handle(m_links.multi, m_easy);
        m_inMulti = false;
    }
    m_done = doneReply(code);
    return m_picture->keepFrames(m_done->outcome);
}

Reply Download::doneReply(int code) const
{
    long status = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    Reply done;
    done.kind = Reply::Kind::Done;
    if (m_refused) {
        // The program made no connection for the hop: its reason, and no status (the one
        // libcurl holds is the previous hop's redirect).
        done.outcome = *m_refused;
        status = 0;
    } else if (m_tooLarge) {
        done.outcome = Outcome::TooLarge;
    } else if (m_headersTooLarge) {
        done.outcome = Outcome::BadResponse;
    } else if (m_unsafeAddress) {
        done.outcome = Outcome::UnsafeRedirect;
    } else {
        done.outcome = outcomeOf(CURLcode(code), status, m_redirects);
    }
    // Only a real HTTP status goes to the program; a server's "999" is a bad answer.
    if (FetchProtocol::isHttpStatus(status))
        done.status = status;
    else if (status != 0 || done.outcome == Outcome::HttpStatus)
        done.outcome = Outcome::BadResponse;
    return done;
}

void Download::sendDone()
{
    m_picture->sendDone(*m_done);
}

bool Download::isRedirectOrError() const
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    return FetchProtocol::statusClass(status) != 2;
}

size_t Download::onBody(char *data, size_t size, size_t count, void *self)
{
    auto *download = static_cast<Download *>(self);
    const size_t bytes = size * count;
    download->m_hopResponseBytes += int64_t(bytes);
    if (!download->m_picture)
        return bytes;
    if (download->m_bodyBytes + int64_t(bytes) > download->m_limits.maxBodyBytes) {
        download->m_tooLarge = true;
        return 0;
    }
    download->m_bodyBytes += int64_t(bytes);
    // A redirect's or an error's body is no part of the picture.
    if (!download->isRedirectOrError())
        download->m_picture->feed(data, bytes);
    return bytes;
}

size_t Download::onHeader(char *, size_t size, size_t count, void *self)
{
    auto *download = static_cast<Download *>(self);
    download->m_headerBytes += int64_t(size * count);
    download->m_hopResponseBytes += int64_t(size * count);
    if (download->m_headerBytes > download->m_limits.maxHeaderBytes) {
        download->m_headersTooLarge = true;
        return 0;
    }
    return size * count;
}

// Every connection, new or reused, just before the request goes out on it.
int Download::onPrerequest(void *self, char *, char *, int, int)
{
    static_cast<Download *>(self)->m_hopConnected = true;
    return CURL_PREREQFUNC_OK;
}

CURLcode Download::onSslContext(CURL *, void *sslContext, void *self)
{
    // Parsed at the first handshake that needs them, not for every download.
    auto *download = static_cast<Download *>(self);
    if (!download->m_store)
        download->m_store = download->m_links.authorities.storeFor(download->m_authorities);
    return Authorities::use(download->m_store, static_cast<SSL_CTX *>(sslContext));
}

curl_socket_t Download::onOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *)
{
    auto *download = static_cast<Download *>(self);
    // None handed over: the hop meant to reuse the kept connection, which libcurl could not.
    if (purpose != CURLSOCKTYPE_IPCXN || download->m_connection < 0) {
        download->m_hopMissedConnection = true;
        return CURL_SOCKET_BAD;
    }
    const int socket = std::exchange(download->m_connection, -1);
    download->m_hopSocket = socket;
    download->m_links.kept.socketTaken(socket, download->m_hopKeepsConnection, download->m_peer,
                                       download->m_proxy);
    return socket;
}

int Download::onSocketOptions(void *, curl_socket_t, curlsocktype)
{
    // The socket is connected already, yet not said so: libcurl 7.88 calls connect() even then,
    // and takes "already connected" for a failure. The sandbox answers that connect() as one
    // under way, and libcurl, seeing the socket writable, goes on; told "already connected",
    // it would wait 200 ms before looking.
    return CURL_SOCKOPT_OK;
}
