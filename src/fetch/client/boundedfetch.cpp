// SPDX-License-Identifier: MIT
#include "fetch/client/boundedfetch.h"

#include "fetch/client/fetchservice.h"
#include "fetch/protocol.h"

#include <QFile>
#include <QScopeGuard>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using FetchProtocol::Reply;
using FetchProtocol::Request;

namespace {

Request requestFor(Request::Kind kind, const BoundedFetch::Limits &limits,
                   const QByteArray &address, const QByteArray &authorities)
{
    Request request;
    request.kind = kind;
    request.addressBytes = uint32_t(address.size());
    request.authoritiesBytes = uint32_t(authorities.size());
    request.deadlineMs = limits.deadline.count();
    request.maxBodyBytes = limits.maxBodyBytes;
    request.maxHeaderBytes = limits.maxHeaderBytes;
    request.maxRedirects = limits.maxRedirects;
    return request;
}

// The authorities go as their PEM text: the fetcher's sandbox reads no file of the program's
// choosing. One that cannot be read goes as a text holding none, so that TLS fails as with a
// missing file.
QByteArray authoritiesOf(const BoundedFetch::Limits &limits)
{
    if (limits.certificateAuthorities.isEmpty())
        return {};
    QFile file(limits.certificateAuthorities);
    const QByteArray pem = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return pem.isEmpty() ? QByteArrayLiteral("unreadable") : pem;
}

} // namespace

BoundedFetch::BoundedFetch(Limits limits)
    : m_limits(std::move(limits))
{ }

void BoundedFetch::keepConnection(const QUrl &url, const Limits &limits)
{
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = authoritiesOf(limits);
    FetchService::instance().send(
        requestFor(Request::Kind::KeepConnection, limits, address, authorities),
        address.toStdString(), authorities.toStdString());
}

void BoundedFetch::userActive()
{
    Request request;
    request.kind = Request::Kind::UserActive;
    FetchService::instance().send(request, {}, {});
}

void BoundedFetch::cancel()
{
    const std::lock_guard lock(m_socketMutex);
    m_cancelled = true;
    if (m_socket >= 0)
        shutdown(m_socket, SHUT_RDWR);
}

BoundedFetch::Result BoundedFetch::run(const QUrl &url, QSize paneSize, qreal devicePixelRatio,
                                       const FrameArrived &onFrame)
{
    Result result;
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = authoritiesOf(m_limits);
    Request request = requestFor(Request::Kind::Fetch, m_limits, address, authorities);
    request.pane = {paneSize.width(), paneSize.height()};
    request.devicePixelRatio = devicePixelRatio;
    // The process may ask for this download's connections while it runs.
    request.download
        = FetchService::instance().downloadStarted(url, m_limits.deadline, m_limits.maxRedirects);
    const auto ended = qScopeGuard(
        [download = request.download] { FetchService::instance().downloadEnded(download); });
    // A fetcher that ended, stalled or lied before it answered is replaced, and the second
    // request goes to the fresh one.
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered && !m_cancelled; ++attempt) {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
            break;
        {
            const std::lock_guard lock(m_socketMutex);
            m_socket = sockets[0];
        }
        const quint64 fetcher = m_cancelled
            ? 0
            : FetchService::instance().send(request, address.toStdString(),
                                            authorities.toStdString(), sockets[1]);
        close(sockets[1]);
        FetchProtocol::ReplyStream replies(request.pane, devicePixelRatio);
        answered = fetcher != 0 && receive(replies, fetcher, onFrame, result) == Ending::Answered;
        const std::lock_guard lock(m_socketMutex);
        close(m_socket);
        m_socket = -1;
    }
    if (m_cancelled)
        result.outcome = Outcome::Cancelled;
    return result;
}

BoundedFetch::Ending BoundedFetch::receive(FetchProtocol::ReplyStream &replies, quint64 fetcher,
                                           const FrameArrived &onFrame, Result &result)
{
    using Clock = std::chrono::steady_clock;
    // The fetcher ends a download at the deadline; one that does not is not waited for.
    const Clock::time_point end = Clock::now() + m_limits.deadline + std::chrono::seconds(1);
    const Clock::time_point acceptBy = Clock::now() + FetchService::AnswerBound;
    std::vector<char> message(FetchProtocol::MaxMessageBytes);
    bool accepted = false;
    Frame frame;
    QByteArray pixels;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(
                              (accepted ? end : std::min(acceptBy, end)) - Clock::now())
                              .count();
        const timeval wait {time_t(left / 1'000'000), suseconds_t(left % 1'000'000)};
        // The fetcher ending, or cancel() shutting the socket down, ends the wait too.
        int descriptors = 0;
        ssize_t received = -1;
        errno = EAGAIN;
        if (left > 0 && setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0)
            received = FetchProtocol::receive(m_socket, message.data(), message.size(), nullptr,
                                              &descriptors);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (accepted) {
                result.outcome = Outcome::TimedOut;
                return Ending::Answered;
            }
            FetchService::instance().restart(fetcher);
            return Ending::Unanswered;
        }
        if (received == 0 || m_cancelled)
            return accepted && frame.index > 0 ? Ending::Answered : Ending::Unanswered;
        const auto parsed = received < 0
            ? std::nullopt
            : replies.next({message.data(), size_t(received)}, descriptors);
        if (!parsed) {
            // A fetcher that says what it cannot mean is not asked again.
            FetchService::instance().restart(fetcher);
            return frame.index > 0 ? Ending::Answered : Ending::Unanswered;
        }
        const Reply &reply = parsed->reply;
        switch (reply.kind) {
        case Reply::Kind::Accepted:
            accepted = true;
            break;
        case Reply::Kind::Picture:
            frame.canvas = QSize(reply.canvas.width, reply.canvas.height);
            frame.size = QSize(replies.frameSize().width, replies.frameSize().height);
            frame.loopCount = reply.loopCount;
            pixels.resize(qsizetype(replies.frameBytes()));
            break;
        case Reply::Kind::Frame:
            std::copy(parsed->pixels.begin(), parsed->pixels.end(), pixels.data() + reply.offset);
            if (replies.frameEnded()) {
                frame.delayMs = reply.delayMs;
                frame.pixels = pixels;
                onFrame(frame);
                ++frame.index;
            }
            break;
        case Reply::Kind::Done:
            result.outcome = reply.outcome;
            result.status = long(reply.status);
            result.loopCount = reply.loopCount;
            return Ending::Answered;
        }
    }
}
