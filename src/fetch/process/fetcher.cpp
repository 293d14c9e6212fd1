// SPDX-License-Identifier: MIT
// The fetcher's loop: libcurl's transfers, the program's requests and cancels, and the deadlines
// of the downloads that wait for a connection.
#include "fetch/process/fetcher.h"

#include "fetch/process/transfer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

using FetchProtocol::Reply;
using FetchProtocol::Request;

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
