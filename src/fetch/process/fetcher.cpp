// SPDX-License-Identifier: MIT
#include "fetch/process/fetcher.h"

#include "fetch/process/transfer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;
using FetchProtocol::Request;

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

bool Fetcher::Transfer::isRedirectOrError() const
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return FetchProtocol::statusClass(status) != 2;
}

size_t Fetcher::Transfer::onBody(char *data, size_t size, size_t count, void *self)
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
    // A redirect's or an error's body is no part of the picture; once the picture is refused,
    // the rest of the body is not kept, and the download still ends within its bounds.
    if (transfer->isRedirectOrError() || transfer->picture->error() != Gif::Error::None)
        return bytes;
    transfer->body.insert(transfer->body.end(), data, data + bytes);
    transfer->picture->feed(transfer->body);
    transfer->decodable = true;
    return bytes;
}

size_t Fetcher::Transfer::onHeader(char *, size_t size, size_t count, void *self)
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

// Every connection, new or reused, just before the request goes out on it.
int Fetcher::Transfer::onPrerequest(void *self, char *, char *, int, int)
{
    static_cast<Transfer *>(self)->hopConnected = true;
    return CURL_PREREQFUNC_OK;
}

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

void Fetcher::run()
{
    // Connection requests wait in m_asks rather than hold up the loop when the program is busy.
    fcntl(m_control, F_SETFL, fcntl(m_control, F_GETFL) | O_NONBLOCK);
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
        endOverdue();
        const bool decodable = decodePictures();
        reopenKeptConnectionIfNeeded();
        if (m_transfers.empty()) {
            if (!waitWhileIdle())
                return;
            continue;
        }

        // The program's requests and answers, and the closing of a download's socket (a
        // cancel), wake the wait as the servers' sockets do.
        std::vector<curl_waitfd> watched {
            {m_control, short(CURL_WAIT_POLLIN | (m_asks.empty() ? 0 : CURL_WAIT_POLLOUT)), 0}};
        for (const auto &transfer : m_transfers) {
            if (transfer->replySocket >= 0)
                watched.push_back({transfer->replySocket, CURL_WAIT_POLLIN, 0});
        }
        // Frames ready to decode wait only for what is there already.
        curl_multi_poll(m_multi, watched.data(), unsigned(watched.size()),
                        decodable ? 0 : nextWakeMs(1000), nullptr);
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
        if (watched.front().revents & CURL_WAIT_POLLOUT)
            flushAsks();
        if ((watched.front().revents & CURL_WAIT_POLLIN) && !readControl())
            return;
    }
}

int Fetcher::nextWakeMs(int longest) const
{
    // A download that waits for its connection is not libcurl's: its deadline is kept here.
    auto wake = Clock::now() + std::chrono::milliseconds(longest);
    for (const auto &transfer : m_transfers) {
        if (transfer->ticket != 0)
            wake = std::min(wake, transfer->endsAt);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    return int(std::clamp<int64_t>(wait.count(), 0, longest));
}

void Fetcher::endOverdue()
{
    std::vector<Transfer *> overdue;
    const auto now = Clock::now();
    for (const auto &transfer : m_transfers) {
        if (transfer->ticket != 0 && !transfer->done && now >= transfer->endsAt)
            overdue.push_back(transfer.get());
    }
    for (Transfer *transfer : overdue)
        finish(transfer, CURLE_OPERATION_TIMEDOUT);
}

bool Fetcher::readControl()
{
    for (;;) {
        int socket = -1;
        int descriptors = 0;
        const ssize_t received = FetchProtocol::receive(
            m_control, m_message.data(), m_message.size(), &socket, &descriptors, MSG_DONTWAIT);
        if (received == 0)
            return false;
        if (received < 0 && errno == EMSGSIZE)
            continue;
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        const std::span<const char> message(m_message.data(), size_t(received));
        if (FetchProtocol::isConnection(message)) {
            onConnection(message, descriptors, socket);
            continue;
        }
        const auto parsed = FetchProtocol::parseRequest(message, descriptors);
        if (!parsed) {
            if (socket >= 0)
                close(socket);
            continue;
        }
        serve(*parsed, socket);
    }
}

void Fetcher::serve(const FetchProtocol::ParsedRequest &parsed, int replySocket)
{
    const Request &request = parsed.request;
    switch (request.kind) {
    case Request::Kind::UserActive:
        noteUserActive();
        return;
    case Request::Kind::KeepConnection:
        keepConnection(parsed);
        return;
    case Request::Kind::Connection: // an answer, never parsed as a request
        return;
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
    transfer->download = request.download;
    transfer->address = parsed.address;
    transfer->authorities = parsed.authorities;
    transfer->endsAt = Clock::now() + std::chrono::milliseconds(request.deadlineMs);
    transfer->maxBodyBytes = request.maxBodyBytes;
    transfer->maxHeaderBytes = request.maxHeaderBytes;
    transfer->maxRedirects = long(request.maxRedirects);
    transfer->picture = std::make_unique<Gif::Stream>(
        [pane = request.pane, scale = request.devicePixelRatio](Gif::Size canvas) {
            const FetchProtocol::PixelSize frame
                = FetchProtocol::frameSize({canvas.width, canvas.height}, pane, scale);
            return Gif::Size {frame.width, frame.height};
        });
    // A selection: should the server close the connection after this, it is reopened soon.
    if (isKeptServer(transfer->address, transfer->authorities)) {
        noteUserActive();
        m_reopenAllowedAt = Clock::now() + ReopenAfterWork;
    }
    start(std::move(transfer));
}

CURLcode Fetcher::Transfer::onSslContext(CURL *, void *sslContext, void *self)
{
    // Parsed at the first handshake that needs them, not for every download.
    auto *transfer = static_cast<Transfer *>(self);
    if (!transfer->store)
        transfer->store = transfer->fetcher->m_authorities.storeFor(transfer->authorities);
    return Authorities::use(transfer->store, static_cast<SSL_CTX *>(sslContext));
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
    // Every connection is the program's: handed over, never opened or looked up here.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketOptions);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
    // A connection outlives its download: its closing is the fetcher's business.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Fetcher::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // The proxy is the program's choice, set for each hop; the environment's is never read.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    // No file: the authorities are in memory, given to every handshake.
    for (const CURLoption file :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        curl_easy_setopt(easy, file, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t);
    // libcurl would keep the first handshake's store for the next ones, whatever their own.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A session resumed is not verified again: one made under other authorities is not taken.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, long(t->authorities.empty()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    startHop(t, false);
}

void Fetcher::startHop(Transfer *t, bool freshConnection)
{
    if (Clock::now() >= t->endsAt) {
        finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    t->hopKeepsConnection = isKeptServer(t->address, t->authorities);
    t->hopSocket = -1;
    t->hopMissedConnection = false;
    t->hopConnected = false;
    t->hopResponseBytes = 0;
    // The kept connection serves a download's own address at once, made as it was. Any other
    // hop waits for its own, a redirect's too: the program judges where each one leads.
    if (!freshConnection && t->redirects == 0 && t->hopKeepsConnection && hasKeptConnection()) {
        t->peer = m_keptPeer;
        t->proxy = m_keptProxy;
        runHop(t);
    } else {
        askForConnection(t);
    }
}

void Fetcher::runHop(Transfer *t)
{
    CURL *easy = t->easy;
    const auto left
        = std::chrono::ceil<std::chrono::milliseconds>(t->endsAt - Clock::now()).count();
    if (left <= 0) {
        finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, t->address.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left));
    // Only the kept server's connection outlives its request; any other closes after it, and
    // so is never reused for another server's request.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long(!t->hopKeepsConnection));
    // A connection handed over is the one to use, never one libcurl holds.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(t->connection >= 0));
    curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());
    curl_slist_free_all(t->resolve);
    t->resolve = resolveEntries(t->address, t->proxy, t->peer);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve);
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        finish(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    t->inMulti = true;
}

void Fetcher::onHopDone(Transfer *t, int code)
{
    curl_multi_remove_handle(m_multi, t->easy);
    t->inMulti = false;
    // Handed over for a connection that libcurl found it did not need.
    if (t->connection >= 0) {
        close(t->connection);
        t->connection = -1;
    }
    if (t->replySocket < 0)
        onKeptRequestDone(t, code);
    const bool ownLimit = t->tooLarge || t->headersTooLarge || t->unsafeAddress || t->programGone;
    // Tried again once, on a connection asked for: a hop that wanted a new connection where the
    // kept one was expected (busy with another download), and a reused connection that failed
    // before any byte of its answer (closed by the server meanwhile, or out of step), as
    // browsers do for requests that change nothing.
    const bool reusedAndLost = t->hopConnected && t->hopSocket < 0 && t->hopResponseBytes == 0;
    if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && !ownLimit && !t->hopRetried
        && (t->hopMissedConnection || reusedAndLost)) {
        t->hopRetried = true;
        startHop(t, true);
        return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char *location = nullptr;
    if (code == CURLE_OK && t->replySocket >= 0 && FetchProtocol::statusClass(status) == 3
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
        t->hopRetried = false;
        startHop(t, false);
        return;
    }
    finish(t, code);
}

void Fetcher::finish(Transfer *transfer, int code)
{
    if (transfer->replySocket < 0)
        return remove(transfer);
    // Already ended: its last frames are being decoded.
    if (transfer->done)
        return;
    if (transfer->inMulti) {
        curl_multi_remove_handle(m_multi, transfer->easy);
        transfer->inMulti = false;
    }
    forgetAsk(transfer);
    transfer->done = doneReply(transfer, code);
    // A download that ended, or stopped early after its first frame went out, still shows the
    // frames that arrived whole: they are decoded first, and the answer follows them.
    using enum Outcome;
    const Outcome outcome = transfer->done->outcome;
    const bool stopped = outcome == TimedOut || outcome == ConnectionLost;
    if (outcome == Ok || (stopped && transfer->framesSent > 0)) {
        transfer->picture->finish();
        transfer->decodable = true;
        return;
    }
    sendDone(transfer);
}

Reply Fetcher::doneReply(const Transfer *transfer, int code) const
{
    long status = 0;
    if (transfer->easy)
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    Reply done;
    done.kind = Reply::Kind::Done;
    if (transfer->refused) {
        // The program made no connection for the hop: its reason, and no status (the one
        // libcurl holds is the previous hop's redirect).
        done.outcome = *transfer->refused == Outcome::HttpStatus ? Outcome::NetworkError
                                                                 : *transfer->refused;
        status = 0;
    } else if (transfer->tooLarge) {
        done.outcome = Outcome::TooLarge;
    } else if (transfer->headersTooLarge) {
        done.outcome = Outcome::BadResponse;
    } else if (transfer->unsafeAddress) {
        done.outcome = Outcome::UnsafeRedirect;
    } else {
        done.outcome = outcomeOf(CURLcode(code), status, transfer->redirects);
    }
    // Only a real HTTP status goes to the program; a server's "999" is a bad answer.
    if (FetchProtocol::isHttpStatus(status))
        done.status = status;
    else if (status != 0 || done.outcome == Outcome::HttpStatus)
        done.outcome = Outcome::BadResponse;
    return done;
}

void Fetcher::sendDone(Transfer *transfer)
{
    Reply done = *transfer->done;
    using enum Outcome;
    const bool stopped = done.outcome == TimedOut || done.outcome == ConnectionLost;
    // The picture's own reason, once it has one: for a whole body, or one that stopped after
    // some of its frames went out; a body that stopped before any says why it stopped.
    if (done.outcome == Ok || (stopped && transfer->framesSent > 0)) {
        switch (transfer->picture->error()) {
        case Gif::Error::None:
            if (transfer->framesSent == 0)
                done.outcome = InvalidGif;
            break;
        case Gif::Error::NotGif:
            done.outcome = NotGif;
            break;
        case Gif::Error::TooLarge:
            done.outcome = TooLarge;
            break;
        case Gif::Error::Invalid:
            done.outcome = InvalidGif;
            break;
        case Gif::Error::TooLong:
            done.outcome = TooLong;
            break;
        }
    }
    done.loopCount = transfer->picture->loopCount();
    if (!transfer->programGone)
        FetchProtocol::send(transfer->replySocket, &done, sizeof done);
    remove(transfer);
}

void Fetcher::forgetAsk(Transfer *transfer)
{
    // Its question, if still unsent, is of no use to the program any more, nor its answer.
    if (transfer->ticket != 0)
        std::erase_if(m_asks,
                      [transfer](const Ask &ask) { return ask.ticket == transfer->ticket; });
    transfer->ticket = 0;
}

void Fetcher::remove(Transfer *transfer)
{
    forgetAsk(transfer);
    if (transfer->easy) {
        if (transfer->inMulti)
            curl_multi_remove_handle(m_multi, transfer->easy);
        curl_easy_cleanup(transfer->easy);
    }
    std::erase_if(m_transfers, [transfer](const auto &owned) { return owned.get() == transfer; });
}
