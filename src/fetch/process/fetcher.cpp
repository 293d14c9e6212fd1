// SPDX-License-Identifier: MIT
// The fetcher's loop: libcurl's transfers, the program's requests and cancels, the connections
// the program makes, and the deadlines of the downloads that wait for one.
#include "fetch/process/fetcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;
using FetchProtocol::Request;

// Any address the program sent fits in the question for its connection.
static_assert(sizeof(FetchProtocol::ConnectionRequest) <= sizeof(Request));

Fetcher::Fetcher(int control)
    : m_control(control)
    , m_asks(control)
    , m_message(FetchProtocol::MaxMessageBytes)
{
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, MaxConnectionsPerServer);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, MaxConnectionsPerServer);
}

Fetcher::~Fetcher()
{
    m_downloads.clear();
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
            Download *download = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &download);
            onHopDone(download, message->data.result);
        }
        endOverdue();
        const bool decodable = decodePictures();
        warmUpIfDue();
        if (m_downloads.empty()) {
            if (!waitWhileIdle())
                return;
            continue;
        }

        // The program's requests and answers, and the closing of a download's socket (a
        // cancel), wake the wait as the servers' sockets do.
        std::vector<curl_waitfd> watched {
            {m_control, short(CURL_WAIT_POLLIN | (m_asks.waiting() ? CURL_WAIT_POLLOUT : 0)), 0}};
        for (const auto &download : m_downloads) {
            if (download->replySocket() >= 0)
                watched.push_back({download->replySocket(), CURL_WAIT_POLLIN, 0});
        }
        // Frames ready to decode wait only for what is there already.
        curl_multi_poll(m_multi, watched.data(), unsigned(watched.size()),
                        decodable ? 0 : nextWakeMs(1000), nullptr);
        std::vector<Download *> cancelled;
        for (const curl_waitfd &waited : std::span(watched).subspan(1)) {
            // The program never writes on a download's socket: readable means closed.
            if (waited.revents == 0)
                continue;
            for (const auto &download : m_downloads) {
                if (download->replySocket() == waited.fd)
                    cancelled.push_back(download.get());
            }
        }
        for (Download *download : cancelled)
            remove(download);
        if (!cancelled.empty())
            m_kept.holdReopening();
        if (watched.front().revents & CURL_WAIT_POLLOUT)
            m_asks.flush();
        if ((watched.front().revents & CURL_WAIT_POLLIN) && !readControl())
            return;
    }
}

int Fetcher::nextWakeMs(int longest) const
{
    // A download that waits for its connection is not libcurl's: its deadline is kept here.
    auto wake = Clock::now() + std::chrono::milliseconds(longest);
    for (const auto &download : m_downloads) {
        if (download->ticket() != 0)
            wake = std::min(wake, download->endsAt());
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    return int(std::clamp<int64_t>(wait.count(), 0, longest));
}

void Fetcher::endOverdue()
{
    std::vector<Download *> overdue;
    const auto now = Clock::now();
    for (const auto &download : m_downloads) {
        if (download->ticket() != 0 && !download->hasEnded() && now >= download->endsAt())
            overdue.push_back(download.get());
    }
    for (Download *download : overdue)
        finish(download, CURLE_OPERATION_TIMEDOUT);
}

bool Fetcher::waitWhileIdle()
{
    // Nothing to download: wait for the program, and watch the kept connection so that it is
    // known as soon as it can serve no more.
    std::vector<pollfd> watched {{m_control, POLLIN, 0}};
    m_kept.watch(watched);
    if (poll(watched.data(), watched.size(), m_kept.idleTimeoutMs()) < 0 && errno != EINTR)
        return false;
    m_kept.onWatched(std::span(watched).subspan(1));
    return !watched.front().revents || readControl();
}

void Fetcher::warmUpIfDue()
{
    if (!m_downloads.empty())
        return;
    auto warmUp = m_kept.warmUpDue();
    if (!warmUp)
        return;
    // A HEAD: no body, no redirect followed, within the download's own deadline.
    Download::Limits limits;
    limits.endsAt = Clock::now() + FetchProtocol::DownloadDeadline;
    limits.maxHeaderBytes = warmUp->maxHeaderBytes;
    start(std::make_unique<Download>(Download::Links {m_multi, m_authorities, m_kept}, 0,
                                     std::move(warmUp->address), std::move(warmUp->authorities),
                                     limits, nullptr));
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
        m_kept.noteUserActive();
        return;
    case Request::Kind::KeepConnection:
        m_kept.keep(parsed.address, parsed.authorities, request.maxHeaderBytes);
        return;
    case Request::Kind::Fetch:
        break;
    default: // parseRequest() takes no other kind
        return;
    }
    // Taken: the program knows this process is at work.
    Reply accepted;
    accepted.kind = Reply::Kind::Accepted;
    if (!FetchProtocol::send(replySocket, &accepted, sizeof accepted)) {
        close(replySocket);
        return;
    }
    Download::Limits limits;
    limits.endsAt = Clock::now() + std::chrono::milliseconds(request.deadlineMs);
    limits.maxBodyBytes = request.maxBodyBytes;
    limits.maxHeaderBytes = request.maxHeaderBytes;
    limits.maxRedirects = long(request.maxRedirects);
    auto download = std::make_unique<Download>(
        Download::Links {m_multi, m_authorities, m_kept}, request.download,
        std::string(parsed.address), std::string(parsed.authorities), limits,
        std::make_unique<PictureReplies>(replySocket, request.pane, request.devicePixelRatio));
    // A selection: should the server close the connection after this, it is reopened soon.
    if (m_kept.isKeptServer(download->address(), download->authorities())) {
        m_kept.noteUserActive();
        m_kept.holdReopening();
    }
    start(std::move(download));
}

void Fetcher::start(std::unique_ptr<Download> owned)
{
    Download *download = owned.get();
    m_downloads.push_back(std::move(owned));
    if (!download->setUp())
        return finish(download, CURLE_OUT_OF_MEMORY);
    startHop(download, false);
}

void Fetcher::startHop(Download *download, bool freshConnection)
{
    if (Clock::now() >= download->endsAt())
        return finish(download, CURLE_OPERATION_TIMEDOUT);
    const bool keptServer = m_kept.isKeptServer(download->address(), download->authorities());
    if (download->beginHop(keptServer, freshConnection) && m_kept.isOpen()) {
        download->useConnection(-1, m_kept.peer(), m_kept.proxy());
        runHop(download);
    } else {
        askForConnection(download);
    }
}

void Fetcher::runHop(Download *download)
{
    const CURLcode code = download->runHop();
    if (code != CURLE_OK)
        finish(download, code);
}

void Fetcher::onHopDone(Download *download, int code)
{
    download->hopEnded();
    if (download->isWarmUp())
        m_kept.warmUpDone(code == CURLE_OK, download->hopSocket(), download->hopKeepsConnection());
    int endCode = code;
    switch (download->afterHop(code, &endCode)) {
    case Download::Next::Retry:
        return startHop(download, true);
    case Download::Next::Redirect:
        return startHop(download, false);
    case Download::Next::End:
        return finish(download, endCode);
    }
}

void Fetcher::finish(Download *download, int code)
{
    if (download->isWarmUp())
        return remove(download);
    // Already ended: its last frames are being decoded.
    if (download->hasEnded())
        return;
    m_asks.forget(download->stopWaiting());
    if (!download->end(code))
        sendDone(download);
}

void Fetcher::sendDone(Download *download)
{
    download->sendDone();
    remove(download);
}

void Fetcher::remove(Download *download)
{
    // Its question, if still unsent, is of no use to the program any more, nor its answer.
    m_asks.forget(download->stopWaiting());
    std::erase_if(m_downloads, [download](const auto &owned) { return owned.get() == download; });
}

void Fetcher::askForConnection(Download *download)
{
    const uint32_t ticket = m_asks.ask(download->number(), download->address());
    if (ticket == 0) {
        download->connectionRefused(Outcome::BadResponse);
        return finish(download, CURLE_OK);
    }
    download->waitFor(ticket);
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
    const auto waiting = std::find_if(m_downloads.begin(), m_downloads.end(), [&](const auto &d) {
        return whole && d->ticket() != 0 && d->ticket() == header.ticket;
    });
    // An answer to nothing asked (a download cancelled meanwhile), or not one at all.
    if (waiting == m_downloads.end() || !parsed) {
        if (socket >= 0)
            close(socket);
        if (waiting == m_downloads.end())
            return;
    }
    Download *download = waiting->get();
    download->stopWaiting();
    if (!parsed || parsed->connection.outcome != Outcome::Ok) {
        download->connectionRefused(parsed ? parsed->connection.outcome
                                           : Outcome::ProtocolViolation);
        return finish(download, CURLE_OK);
    }
    download->useConnection(socket, std::string(parsed->peer), std::string(parsed->proxy));
    runHop(download);
}

bool Fetcher::decodePictures()
{
    // One frame of each picture a round, so that a large picture holds up neither the other
    // downloads nor a cancel for more than a frame's decoding.
    std::vector<Download *> finished;
    bool moreReady = false;
    for (const auto &download : m_downloads) {
        if (download->isWarmUp())
            continue;
        switch (download->decodeOne()) {
        case PictureReplies::Step::Idle:
            break;
        case PictureReplies::Step::Lost:
            finished.push_back(download.get());
            [[fallthrough]];
        case PictureReplies::Step::Sent:
            moreReady = true;
            break;
        case PictureReplies::Step::Ended:
            finished.push_back(download.get());
            break;
        }
    }
    for (Download *download : finished) {
        if (download->programGone())
            remove(download);
        else
            sendDone(download);
    }
    return moreReady;
}
