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

using FetchProtocol::Outcome;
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
    request.maxHeaderBytes = limits.maxHeaderBytes;
    // The kept connection's HEAD has the process's own deadline, no body and no redirect.
    if (kind != Request::Kind::KeepConnection) {
        request.deadlineMs = limits.deadline.count();
        request.maxBodyBytes = limits.maxBodyBytes;
        request.maxRedirects = limits.maxRedirects;
    }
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
    FetchService::instance().keepConnection(
        requestFor(Request::Kind::KeepConnection, limits, address, authorities),
        address.toStdString(), authorities.toStdString());
}

void BoundedFetch::userActive()
{
    FetchService::instance().userActive();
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
    Attempt attempt;
    attempt.address = url.toEncoded();
    attempt.authorities = authoritiesOf(m_limits);
    attempt.request
        = requestFor(Request::Kind::Fetch, m_limits, attempt.address, attempt.authorities);
    attempt.request.pane = {paneSize.width(), paneSize.height()};
    attempt.request.devicePixelRatio = devicePixelRatio;
    // The process may ask for this download's connections while it runs.
    attempt.request.download
        = FetchService::instance().downloadStarted(url, m_limits.deadline, m_limits.maxRedirects);
    const auto ended = qScopeGuard([download = attempt.request.download] {
        FetchService::instance().downloadEnded(download);
    });
    const Clock::time_point endsAt = Clock::now() + m_limits.deadline;
    attempt.giveUpAt = endsAt + FetcherGrace;
    // A fetcher that ended, stalled or lied before it answered is replaced, and the request goes
    // to the fresh one with the time that is left.
    for (int tries = 0; tries < 2 && !m_cancelled; ++tries) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(endsAt - Clock::now());
        if (left.count() <= 0) {
            result.outcome = Outcome::TimedOut;
            break;
        }
        attempt.request.deadlineMs = left.count();
        if (ask(attempt, onFrame, result) == Ending::Answered)
            break;
    }
    if (m_cancelled)
        result.outcome = Outcome::Cancelled;
    return result;
}

BoundedFetch::Ending BoundedFetch::ask(const Attempt &attempt, const FrameArrived &onFrame,
                                       Result &result)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return Ending::Unanswered;
    {
        const std::lock_guard lock(m_socketMutex);
        m_socket = sockets[0];
    }
    const quint64 fetcher = m_cancelled
        ? 0
        : FetchService::instance().send(attempt.request, attempt.address.toStdString(),
                                        attempt.authorities.toStdString(), sockets[1]);
    close(sockets[1]);
    const Ending ending
        = fetcher == 0 ? Ending::Unanswered : receive(fetcher, attempt, onFrame, result);
    const std::lock_guard lock(m_socketMutex);
    close(m_socket);
    m_socket = -1;
    return ending;
}

BoundedFetch::Ending BoundedFetch::receive(quint64 fetcher, const Attempt &attempt,
                                           const FrameArrived &onFrame, Result &result)
{
    const Clock::time_point acceptBy = Clock::now() + FetchService::AnswerBound;
    FetchProtocol::ReplyStream replies(attempt.request.pane, attempt.request.devicePixelRatio);
    std::vector<char> message(FetchProtocol::MaxMessageBytes);
    Assembly assembly;
    for (;;) {
        const Clock::time_point waitUntil
            = assembly.accepted ? attempt.giveUpAt : std::min(acceptBy, attempt.giveUpAt);
        const auto left
            = std::chrono::ceil<std::chrono::microseconds>(waitUntil - Clock::now()).count();
        const timeval wait {time_t(left / 1'000'000), suseconds_t(left % 1'000'000)};
        // The fetcher ending, or cancel() shutting the socket down, ends the wait too.
        int descriptors = 0;
        ssize_t received = -1;
        errno = EAGAIN;
        if (left > 0 && setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0)
            received = FetchProtocol::receive(m_socket, message.data(), message.size(), nullptr,
                                              &descriptors);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Past the deadline and the grace, what came stays; unaccepted, the fetcher is stuck.
            if (assembly.accepted) {
                result.outcome = Outcome::TimedOut;
                return Ending::Answered;
            }
            FetchService::instance().restart(fetcher);
            return Ending::Unanswered;
        }
        if (received == 0 || m_cancelled)
            return assembly.accepted && assembly.frame.index > 0 ? Ending::Answered
                                                                 : Ending::Unanswered;
        const auto parsed = received < 0
            ? std::nullopt
            : replies.next({message.data(), size_t(received)}, descriptors);
        if (!parsed) {
            // A fetcher that says what it cannot mean is not asked again.
            result.outcome = Outcome::ProtocolViolation;
            FetchService::instance().brokeProtocol(fetcher, "a reply out of its rules");
            return assembly.frame.index > 0 ? Ending::Answered : Ending::Unanswered;
        }
        if (assembly.take(*parsed, replies, onFrame, result))
            return Ending::Answered;
    }
}

bool BoundedFetch::Assembly::take(const FetchProtocol::ParsedReply &parsed,
                                  const FetchProtocol::ReplyStream &replies,
                                  const FrameArrived &onFrame, Result &result)
{
    const Reply &reply = parsed.reply;
    switch (reply.kind) {
    case Reply::Kind::Accepted:
        accepted = true;
        return false;
    case Reply::Kind::Picture:
        frame.canvas = QSize(reply.canvas.width, reply.canvas.height);
        frame.size = QSize(replies.frameSize().width, replies.frameSize().height);
        frame.loopCount = reply.loopCount;
        pixels.resize(qsizetype(replies.frameBytes()));
        return false;
    case Reply::Kind::Frame:
        std::copy(parsed.pixels.begin(), parsed.pixels.end(), pixels.data() + reply.offset);
        if (replies.frameEnded()) {
            frame.delayMs = reply.delayMs;
            frame.pixels = pixels;
            onFrame(frame);
            ++frame.index;
        }
        return false;
    case Reply::Kind::Done:
        result.outcome = reply.outcome;
        result.status = long(reply.status);
        result.loopCount = reply.loopCount;
        return true;
    default: // the stream takes no other kind
        break;
    }
    return false;
}
