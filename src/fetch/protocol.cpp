// SPDX-License-Identifier: MIT
#include "fetch/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace FetchProtocol {

namespace {

// A peer's numeric address, its terminating null included.
constexpr std::size_t MaxPeerBytes = 64;
// The program's answer with the longest peer and proxy fits one message.
static_assert(sizeof(Connection) + MaxPeerBytes + MaxProxyBytes <= MaxMessageBytes);

bool within(int64_t value, int64_t low, int64_t high)
{
    return value >= low && value <= high;
}

// The structure a message starts with; nothing when the message is too short to hold one.
template<typename Header> std::optional<Header> headerOf(std::span<const char> message)
{
    if (message.size() < sizeof(Header))
        return std::nullopt;
    Header header;
    std::memcpy(&header, message.data(), sizeof header);
    return header;
}

using Texts = std::pair<std::string_view, std::string_view>;

// The two texts after a header, of the sizes it gives, filling the rest of the message and free
// of nulls (they go to libcurl as C strings); nothing otherwise.
std::optional<Texts> textsOf(std::span<const char> message, std::size_t headerBytes,
                             uint32_t firstBytes, uint32_t secondBytes = 0)
{
    const std::string_view texts(message.data() + headerBytes, message.size() - headerBytes);
    // Added as 64 bits: two 32-bit sizes cannot wrap around.
    if (uint64_t(firstBytes) + secondBytes != texts.size() || texts.find('\0') != texts.npos)
        return std::nullopt;
    return Texts {texts.substr(0, firstBytes), texts.substr(firstBytes)};
}

// A pane and scale whose largest frame, the pane itself at that scale, stays within bounds.
bool isSoundPane(PixelSize pane, double devicePixelRatio)
{
    // Written so that a NaN fails.
    if (!(devicePixelRatio >= 0.25 && devicePixelRatio <= 16))
        return false;
    const auto fits = [&](int32_t side) {
        return side >= 1 && side <= MaxPaneSide && side * devicePixelRatio <= MaxPaneSide;
    };
    return fits(pane.width) && fits(pane.height);
}

} // namespace

PixelSize shownSize(PixelSize canvas, PixelSize pane)
{
    if (canvas.width <= pane.width && canvas.height <= pane.height)
        return canvas;
    // Keeps the shape, as Qt's QSize::scaled() does, rounding down.
    const int64_t widthAtPaneHeight = int64_t(pane.height) * canvas.width / canvas.height;
    PixelSize shown = widthAtPaneHeight <= pane.width
        ? PixelSize {int32_t(widthAtPaneHeight), pane.height}
        : PixelSize {pane.width, int32_t(int64_t(pane.width) * canvas.height / canvas.width)};
    shown.width = std::max(shown.width, 1);
    shown.height = std::max(shown.height, 1);
    return shown;
}

PixelSize frameSize(PixelSize canvas, PixelSize pane, double devicePixelRatio)
{
    const PixelSize shown = shownSize(canvas, pane);
    const auto scaled
        = [&](int32_t side) { return std::max(int32_t(std::lround(side * devicePixelRatio)), 1); };
    return {scaled(shown.width), scaled(shown.height)};
}

std::optional<ParsedRequest> parseRequest(std::span<const char> message, int descriptors)
{
    const auto header = headerOf<Request>(message);
    const auto texts = header
        ? textsOf(message, sizeof *header, header->addressBytes, header->authoritiesBytes)
        : std::nullopt;
    if (!texts)
        return {};
    const Request &request = *header;
    const auto &[address, authorities] = *texts;
    using Kind = Request::Kind;
    switch (request.kind) {
    case Kind::UserActive:
        if (!address.empty() || !authorities.empty() || descriptors != 0 || request.download != 0)
            return {};
        break;
    case Kind::KeepConnection:
        // The warm-up is a HEAD that the process runs again on its own whenever the server has
        // closed the connection, long after this request: so it has the process's deadline for a
        // download, and only the header bytes asked. It has no body and follows no redirect; a
        // request that sets a deadline, a body or redirects asks for what is never done.
        if (address.empty() || descriptors != 0 || request.download != 0
            || !within(request.maxHeaderBytes, 1, MaxHeaderBytesAsked) || request.deadlineMs != 0
            || request.maxBodyBytes != 0 || request.maxRedirects != 0
            || request.pane != PixelSize {} || request.devicePixelRatio != 0)
            return {};
        break;
    case Kind::Fetch:
        if (address.empty() || descriptors != 1 || request.download == 0
            || !within(request.deadlineMs, 1, MaxDeadlineMs)
            || !within(request.maxBodyBytes, 0, MaxBodyBytesAsked)
            || !within(request.maxHeaderBytes, 1, MaxHeaderBytesAsked)
            || !within(request.maxRedirects, 0, MaxRedirectsAsked)
            || !isSoundPane(request.pane, request.devicePixelRatio))
            return {};
        break;
    default:
        return {};
    }
    return ParsedRequest {request, address, authorities};
}

std::string_view nameOf(Outcome outcome)
{
    const OutcomeRule *rule = outcomeRule(int64_t(outcome));
    return rule ? rule->name : "unknown outcome";
}

bool isConnection(std::span<const char> message)
{
    return headerOf<MessageKind>(message) == MessageKind::Connection;
}

std::optional<ParsedConnection> parseConnection(std::span<const char> message, int descriptors)
{
    const auto header = headerOf<Connection>(message);
    const auto texts = header
        ? textsOf(message, sizeof *header, header->peerBytes, header->proxyBytes)
        : std::nullopt;
    if (!texts || header->kind != MessageKind::Connection
        || !carries(InConnection, header->outcome))
        return {};
    const Connection &connection = *header;
    const auto &[peer, proxy] = *texts;
    if (connection.outcome != Outcome::Ok)
        return peer.empty() && proxy.empty() && descriptors == 0
            ? std::optional(ParsedConnection {connection, {}, {}})
            : std::nullopt;
    // The peer goes to libcurl as a resolved address: a numeric one, nothing else.
    char numeric[MaxPeerBytes] = {};
    unsigned char binary[sizeof(in6_addr)];
    if (descriptors != 1 || peer.empty() || peer.size() >= sizeof numeric
        || proxy.size() > MaxProxyBytes)
        return {};
    std::memcpy(numeric, peer.data(), peer.size());
    if (inet_pton(AF_INET, numeric, binary) != 1 && inet_pton(AF_INET6, numeric, binary) != 1)
        return {};
    return ParsedConnection {connection, peer, proxy};
}

std::optional<ParsedConnectionRequest>
parseConnectionRequest(std::span<const char> message, int descriptors, std::string_view *refusal)
{
    std::string_view why;
    const auto header = headerOf<ConnectionRequest>(message);
    std::optional<Texts> texts;
    if (message.empty())
        why = "an empty message";
    else if (!header)
        why = "a message too short for its kind";
    else if (!kindRule(uint32_t(header->kind), Channel::ToProgram))
        why = "a message of no kind the process may send";
    else if (descriptors != 0)
        why = "a descriptor where none belongs";
    else if (message.size() > MaxMessageBytes)
        why = "a message past the largest";
    else if (!(texts = textsOf(message, sizeof *header, header->addressBytes))
             || texts->first.empty())
        why = "an address of the wrong size";
    if (!why.empty()) {
        if (refusal)
            *refusal = why;
        return {};
    }
    return ParsedConnectionRequest {*header, texts->first};
}

std::optional<ParsedReply> parseReply(std::span<const char> message, int descriptors)
{
    const auto header = headerOf<Reply>(message);
    if (!header || descriptors != 0 || message.size() > MaxMessageBytes)
        return {};
    const Reply &reply = *header;
    const std::span<const char> pixels = message.subspan(sizeof reply);
    const bool noDone = reply.outcome == Outcome::Ok && reply.status == 0;
    const bool noPicture = reply.canvas == PixelSize {};
    const bool noLoops = reply.loopCount == 0;
    const bool noFrame = reply.frame == 0 && reply.delayMs == 0 && reply.offset == 0;
    const bool soundLoops = within(reply.loopCount, -1, 0xffff);
    using Kind = Reply::Kind;
    bool sound = false;
    switch (reply.kind) {
    case Kind::Accepted:
        sound = pixels.empty() && noDone && noPicture && noLoops && noFrame;
        break;
    case Kind::Picture:
        sound = pixels.empty() && noDone && noFrame && soundLoops
            && within(reply.canvas.width, 1, MaxCanvasSide)
            && within(reply.canvas.height, 1, MaxCanvasSide);
        break;
    case Kind::Frame:
        sound = !pixels.empty() && pixels.size() % 4 == 0 && noDone && noPicture && noLoops
            && reply.frame < MaxFrames
            && within(reply.delayMs, FastestFrameDelayMs, LongestFrameDelayMs);
        break;
    case Kind::Done:
        sound = pixels.empty() && noPicture && noFrame && soundLoops
            && carries(InDone, reply.outcome) && (reply.status == 0 || isHttpStatus(reply.status))
            && (reply.outcome != Outcome::HttpStatus || isHttpStatus(reply.status));
        break;
    default: // no reply
        break;
    }
    if (!sound)
        return {};
    return ParsedReply {reply, pixels};
}

bool send(int socket, const void *header, std::size_t headerBytes, std::string_view first,
          std::string_view second, int descriptor)
{
    iovec parts[3] = {{const_cast<void *>(header), headerBytes},
                      {const_cast<char *>(first.data()), first.size()},
                      {const_cast<char *>(second.data()), second.size()}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(headerBytes + first.size() + second.size());
}

ssize_t receive(int socket, char *buffer, std::size_t capacity, int *descriptor, int *descriptors,
                int flags)
{
    iovec part {buffer, capacity};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for more descriptors than any message should bring, so that extra ones arrive here
    // and are closed; past this room the kernel drops them and says so with MSG_CTRUNC.
    constexpr int Room = 16;
    alignas(cmsghdr) char control[CMSG_SPACE(Room * sizeof(int))] {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do
        received = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    int first = -1;
    int count = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); received >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int attached;
            std::memcpy(&attached, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (count++ == 0 && descriptor)
                first = attached;
            else
                close(attached);
        }
    }
    if (descriptors)
        *descriptors = count;
    // A message cut short, or with more descriptors than there was room for, is refused.
    if (received >= 0 && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (first >= 0)
            close(first);
        errno = EMSGSIZE;
        return -1;
    }
    if (descriptor)
        *descriptor = first;
    return received;
}

} // namespace FetchProtocol
