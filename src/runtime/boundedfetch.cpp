// SPDX-License-Identifier: MIT
#include "boundedfetch.h"

#include "fetchservice.h"

#include <QFile>
#include <cstring>
#include <sys/socket.h>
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

void BoundedFetch::cancel()
{
    const std::lock_guard lock(m_socketMutex);
    m_cancelled = true;
    if (m_socket >= 0)
        shutdown(m_socket, SHUT_RDWR);
}

BoundedFetch::Result BoundedFetch::run(const QUrl &url, const BodyProgress &onBody)
{
    Result result;
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = authoritiesOf(m_limits);
    const Request request = requestFor(Request::Kind::Fetch, m_limits, address, authorities);
    std::vector<char> message(FetchProtocol::MaxMessageBytes);
    // A fetcher that ended before it answered (it crashed, or was ended) is started again by
    // the second request.
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered && !m_cancelled; ++attempt) {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
            break;
        {
            const std::lock_guard lock(m_socketMutex);
            m_socket = sockets[0];
        }
        const bool sent = !m_cancelled
            && FetchService::instance().send(request, address.toStdString(),
                                             authorities.toStdString(), sockets[1]);
        close(sockets[1]);
        for (bool done = !sent; !done;) {
            // The fetcher ending, or cancel() shutting the socket down, ends the wait too.
            const ssize_t received
                = FetchProtocol::receive(m_socket, message.data(), message.size(), nullptr);
            Reply reply;
            if (received < ssize_t(sizeof reply))
                break;
            answered = true;
            std::memcpy(&reply, message.data(), sizeof reply);
            const qsizetype piece = received - qsizetype(sizeof reply);
            if (reply.kind == Reply::Kind::Done) {
                result.outcome = reply.outcome;
                result.status = long(reply.status);
                done = true;
            } else if (m_cancelled) {
                // Nothing is taken after a cancel: the body is what onBody saw.
                done = true;
            } else if (result.body.size() + piece > m_limits.maxBodyBytes) {
                result.outcome = Outcome::TooLarge;
                done = true;
            } else {
                result.body.append(message.data() + sizeof reply, piece);
                if (onBody)
                    onBody(result.body);
            }
        }
        const std::lock_guard lock(m_socketMutex);
        close(m_socket);
        m_socket = -1;
    }
    if (m_cancelled)
        result.outcome = Outcome::Cancelled;
    return result;
}
