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

} // namespace

BoundedFetch::BoundedFetch(Limits limits)
    : m_limits(std::move(limits))
{ }

void BoundedFetch::keepConnection(const QUrl &url, const Limits &limits)
{
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = QFile::encodeName(limits.certificateAuthorities);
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
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return result;
    {
        const std::lock_guard lock(m_socketMutex);
        m_socket = sockets[0];
        if (m_cancelled)
            shutdown(m_socket, SHUT_RDWR);
    }
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = QFile::encodeName(m_limits.certificateAuthorities);
    const bool sent = !m_cancelled
        && FetchService::instance().send(
            requestFor(Request::Kind::Fetch, m_limits, address, authorities), address.toStdString(),
            authorities.toStdString(), sockets[1]);
    close(sockets[1]);

    bool done = !sent;
    std::vector<char> message(FetchProtocol::MaxMessageBytes);
    while (!done) {
        // The fetcher ending, or cancel() shutting the socket down, ends the wait too.
        const ssize_t received
            = FetchProtocol::receive(m_socket, message.data(), message.size(), nullptr);
        Reply reply;
        if (received < ssize_t(sizeof reply))
            break;
        std::memcpy(&reply, message.data(), sizeof reply);
        if (reply.kind == Reply::Kind::Done) {
            result.outcome = reply.outcome;
            result.status = long(reply.status);
            done = true;
        } else if (result.body.size() + received - qint64(sizeof reply) > m_limits.maxBodyBytes) {
            result.outcome = Outcome::TooLarge;
            break;
        } else {
            result.body.append(message.data() + sizeof reply, received - qsizetype(sizeof reply));
            if (onBody && !m_cancelled)
                onBody(result.body);
        }
    }
    {
        const std::lock_guard lock(m_socketMutex);
        close(m_socket);
        m_socket = -1;
    }
    if (m_cancelled)
        result.outcome = Outcome::Cancelled;
    if (result.outcome != Outcome::Ok)
        result.body.clear();
    return result;
}
