// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

// What the program and its fetcher process say to each other, over local sockets of type
// SOCK_SEQPACKET, where a message arrives whole or not at all. Both ends are built together, so
// a message is a plain structure followed by its texts; still, neither end trusts the other's
// bytes: every message is checked before use, by the parser of its socket and direction
// (parseRequest(), parseConnection(), parseConnectionRequest(), parseReply()), and a download's
// replies by ReplyStream (fetch/replystream.h) in their order too.
namespace FetchProtocol {

// How a download, or a connection asked for, ended. The numbers are what travels: each is
// written out, and a number not in outcomeRules below is a breach of the protocol.
enum class Outcome : int32_t {
    Ok = 0,
    Cancelled = 1,
    TimedOut = 2,
    TooLarge = 3,
    HttpStatus = 4, // the final status is not 2xx
    ConnectionRefused = 5,
    HostNotFound = 6,
    TooManyRedirects = 7,
    UnsafeRedirect
    = 8, // https to http, another port, or a more private network than the first server
    TlsFailed = 9,
    ConnectionLost = 10,
    BadResponse = 11,
    NetworkError = 12,
    // The process could not confine itself, and so serves nothing.
    Unconfined = 13,
    // The body is no picture the preview shows: not a GIF, a broken one, or one with more
    // frames, or more to decode, than the limits allow. A canvas past the largest is TooLarge.
    NotGif = 14,
    InvalidGif = 15,
    TooLong = 16,
    // The broker's refusals of a connection, each for its own reason.
    NotInFlight = 17, // no such download runs
    ConnectionsUsedUp = 18, // the download had all the connections it may
    NotKeptServer = 19, // a kept connection asked for a server that is not the kept one
    NoWarmUpLeft = 20, // a kept connection asked for before the user's signs allow another
    BrokerBusy = 21, // as many connections as may be made at once are being made
    NoRoute = 22, // no web address, or a proxy that cannot be used
    // The server's name now leads only into a more private network than the forum's.
    Rebinding = 23,
    // The other end sent what the protocol does not allow; the process is ended.
    ProtocolViolation = 24,
};

// Where an outcome may travel: in the program's answer to a connection request, in a
// download's Done. One that does neither is the program's own word.
enum OutcomeCarrier : uint8_t { InConnection = 1, InDone = 2 };

struct OutcomeRule
{
    Outcome outcome;
    uint8_t carriers;
    std::string_view name; // for the log
};

inline constexpr uint8_t Both = InConnection | InDone;
inline constexpr OutcomeRule outcomeRules[] = {
    {Outcome::Ok, Both, "ok"},
    {Outcome::Cancelled, 0, "cancelled"},
    {Outcome::TimedOut, Both, "timed out"},
    {Outcome::TooLarge, InDone, "too large"},
    {Outcome::HttpStatus, InDone, "HTTP status"},
    {Outcome::ConnectionRefused, Both, "connection refused"},
    {Outcome::HostNotFound, Both, "host not found"},
    {Outcome::TooManyRedirects, Both, "too many servers"},
    {Outcome::UnsafeRedirect, Both, "unsafe redirect"},
    {Outcome::TlsFailed, InDone, "TLS failed"},
    {Outcome::ConnectionLost, InDone, "connection lost"},
    {Outcome::BadResponse, InDone, "bad response"},
    {Outcome::NetworkError, Both, "network error"},
    {Outcome::Unconfined, InDone, "not confined"},
    {Outcome::NotGif, InDone, "not a GIF"},
    {Outcome::InvalidGif, InDone, "invalid GIF"},
    {Outcome::TooLong, InDone, "animation too long"},
    {Outcome::NotInFlight, Both, "download not in flight"},
    {Outcome::ConnectionsUsedUp, Both, "download's connections used up"},
    {Outcome::NotKeptServer, Both, "not the kept server"},
    {Outcome::NoWarmUpLeft, Both, "no warm-up allowed now"},
    {Outcome::BrokerBusy, Both, "too many connections being made"},
    {Outcome::NoRoute, Both, "no route"},
    {Outcome::Rebinding, Both, "name now leads into a more private network"},
    {Outcome::ProtocolViolation, InDone, "protocol violation"},
};

// The rule of an outcome's number; nullptr for a number that is none.
constexpr const OutcomeRule *outcomeRule(int64_t number)
{
    for (const OutcomeRule &rule : outcomeRules) {
        if (int64_t(rule.outcome) == number)
            return &rule;
    }
    return nullptr;
}
constexpr bool carries(OutcomeCarrier carrier, Outcome outcome)
{
    const OutcomeRule *rule = outcomeRule(int64_t(outcome));
    return rule && (rule->carriers & carrier);
}
std::string_view nameOf(Outcome outcome);

// Every kind of message, its number on the wire (none is 0, so that zeroed bytes are no
// message), the socket it travels on and the descriptors it brings. Each kind has a number of
// its own, so that a message of one socket is never taken for one of another.
enum class MessageKind : uint32_t {
    KeepConnection = 1,
    Fetch = 2,
    UserActive = 3,
    Connection = 4,
    ConnectionRequest = 5,
    Accepted = 6,
    Picture = 7,
    Frame = 8,
    Done = 9,
};

enum class Channel : uint8_t {
    ToProcess, // the control socket, from the program
    ToProgram, // the control socket, from the process
    Replies, // a download's own socket, from the process
};

struct KindRule
{
    MessageKind kind;
    Channel channel;
    // How many descriptors come with it; -1: one with an Ok outcome, none otherwise.
    int descriptors;
    std::string_view name;
};

inline constexpr KindRule kindRules[] = {
    {MessageKind::KeepConnection, Channel::ToProcess, 0, "keep a connection"},
    {MessageKind::Fetch, Channel::ToProcess, 1, "download"},
    {MessageKind::UserActive, Channel::ToProcess, 0, "the user is active"},
    {MessageKind::Connection, Channel::ToProcess, -1, "connection"},
    {MessageKind::ConnectionRequest, Channel::ToProgram, 0, "connection request"},
    {MessageKind::Accepted, Channel::Replies, 0, "accepted"},
    {MessageKind::Picture, Channel::Replies, 0, "picture"},
    {MessageKind::Frame, Channel::Replies, 0, "frame"},
    {MessageKind::Done, Channel::Replies, 0, "done"},
};

// The rule of a kind's number on a channel; nullptr for a number that is none, or that does not
// travel there.
constexpr const KindRule *kindRule(uint32_t number, Channel channel)
{
    for (const KindRule &rule : kindRules) {
        if (uint32_t(rule.kind) == number && rule.channel == channel)
            return &rule;
    }
    return nullptr;
}

// Whether a download that ended so, after so many frames arrived whole, shows them: a whole
// picture does, and so does one that merely stopped (out of time, or cut) after its first frame.
constexpr bool framesKept(Outcome outcome, int framesArrived)
{
    return outcome == Outcome::Ok
        || (framesArrived > 0
            && (outcome == Outcome::TimedOut || outcome == Outcome::ConnectionLost));
}

// The time a download has in all, redirects included, and so has the kept connection's own
// request (the process's to keep: the program does not send it).
inline constexpr std::chrono::milliseconds DownloadDeadline {8000};

// How both ends name a server when they compare servers: "scheme://host:port", the host in lower
// case and ASCII (an IPv6 address in brackets), the port written out, the scheme's own when the
// address names none. The program reads addresses with QUrl (fetch/client/endpoint), the process
// with libcurl (fetch/process/endpoint); a test holds the two to one table.
inline constexpr uint16_t HttpPort = 80;
inline constexpr uint16_t HttpsPort = 443;
constexpr uint16_t defaultPortOf(std::string_view scheme)
{
    return scheme == "https" ? HttpsPort : HttpPort;
}
// A proxy as libcurl reads it, and so the program too: http when it names no scheme; when it
// names no port, 443 for an https one and 1080 for any other.
inline constexpr std::string_view ProxyDefaultScheme = "http";
inline constexpr uint16_t ProxyPort = 1080;
constexpr uint16_t proxyDefaultPortOf(std::string_view scheme)
{
    return scheme == "https" ? HttpsPort : ProxyPort;
}

// The class of an HTTP status, 1 to 5 (2 for a success, 3 for a redirect), or 0 for a number
// that is no status at all: both ends read a server's status by this one rule.
constexpr int statusClass(int64_t status)
{
    return status >= 100 && status <= 599 ? int(status / 100) : 0;
}
constexpr bool isHttpStatus(int64_t status)
{
    return statusClass(status) != 0;
}

// A size in pixels.
struct PixelSize
{
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PixelSize &) const = default;
};

// The largest canvas shown, each way, and the most frames of one picture.
inline constexpr int32_t MaxCanvasSide = 1024;
inline constexpr uint32_t MaxFrames = 1000;
// A frame shows for at least 40 ms (the decoder's rule), and at most the 655.35 s a GIF can say.
inline constexpr int32_t FastestFrameDelayMs = 40;
inline constexpr int32_t LongestFrameDelayMs = 655'350;
// A pane, in device pixels, each way.
inline constexpr int32_t MaxPaneSide = 4096;

// The size a canvas is shown at in a pane: its own, or scaled down to fit keeping its shape, and
// never less than a pixel either way, so that a 1024 x 1 canvas shows as a line.
PixelSize shownSize(PixelSize canvas, PixelSize pane);
// The size of each frame in device pixels: the shown size at the screen's scale.
PixelSize frameSize(PixelSize canvas, PixelSize pane, double devicePixelRatio);

// On the control socket, from the program; followed by the address and the authorities' PEM.
struct Request
{
    // KeepConnection: keep a connection open to this address's server; the address is asked for
    // with HEAD, within maxHeaderBytes and DownloadDeadline; it has no deadline, body or
    // redirects of its own (0). Fetch: download the address; the message carries one descriptor,
    // the socket that gets the replies, and whose closing by the program cancels the download.
    // UserActive: the user is at work in the picker, so a kept connection the server closed may
    // be opened again; no texts.
    using Kind = MessageKind;
    Kind kind = Kind::Fetch;
    uint32_t addressBytes = 0;
    uint32_t authoritiesBytes = 0; // PEM text trusted for https; none for the system's
    int64_t deadlineMs = 0;
    int64_t maxBodyBytes = 0;
    int64_t maxHeaderBytes = 0; // every header line of every response, interim ones included
    int64_t maxRedirects = 0;
    // For a Fetch, the program's number for this download, never 0; the process names it when
    // it asks for a connection.
    uint64_t download = 0;
    // For a Fetch: the pane the picture is shown in, in device-independent pixels, and the
    // screen's scale; every frame comes at frameSize() of them.
    PixelSize pane;
    double devicePixelRatio = 0;
};

// On the control socket, from the process: it opens no socket of its own, and asks the program
// for each connection libcurl needs; followed by the address of the request it is for.
struct ConnectionRequest
{
    MessageKind kind = MessageKind::ConnectionRequest;
    uint64_t download = 0; // the Fetch's number; 0 for the kept connection's own request
    uint32_t ticket = 0; // the process's number for this request, repeated in the answer
    uint32_t addressBytes = 0;
};

// On the control socket, from the program: the answer to a ConnectionRequest. With Ok comes one
// descriptor, a connected stream socket, and the texts: the numeric address it is connected to
// (for libcurl's list of resolved names) and the proxy it leads to ("" for the server itself);
// with any other outcome, neither texts nor descriptor.
struct Connection
{
    MessageKind kind = MessageKind::Connection;
    uint32_t ticket = 0;
    Outcome outcome = Outcome::Ok;
    uint32_t peerBytes = 0;
    uint32_t proxyBytes = 0;
};

// On a download's own socket, from the fetcher: Accepted as soon as it takes the request; the
// Picture once the GIF's canvas is known; each frame, decoded, as its pixels in pieces; then one
// Done. The program reads no byte of the body itself.
struct Reply
{
    using Kind = MessageKind;
    Kind kind = Kind::Frame;
    Outcome outcome = Outcome::Ok; // for Done
    int64_t status = 0; // for Done: the final HTTP status, 0 when none came
    PixelSize canvas; // for Picture
    // For Picture and Done (which has the last word): -1 plays forever, 0 once, otherwise the
    // number of repeats after the first play.
    int32_t loopCount = 0;
    // For Frame: its index, counting from 0, how long it shows, and where this piece's pixels
    // start among the frame's bytes: premultiplied ARGB, 4 bytes a pixel, row after row.
    uint32_t frame = 0;
    int32_t delayMs = 0;
    uint32_t offset = 0;
};

// The largest message either side sends; a frame is split to fit.
inline constexpr std::size_t MaxMessageBytes = 32 * 1024;

// The bounds a request may ask for; anything past them is not from the program.
inline constexpr int64_t MaxDeadlineMs = 60'000;
inline constexpr int64_t MaxBodyBytesAsked = 64 * 1024 * 1024;
inline constexpr int64_t MaxHeaderBytesAsked = 1024 * 1024;
inline constexpr int64_t MaxRedirectsAsked = 20;
// A proxy's address, credentials included.
inline constexpr std::size_t MaxProxyBytes = 2048;

struct ParsedRequest
{
    Request request;
    // Into the message, without terminating nulls.
    std::string_view address;
    std::string_view authorities;
};

// A request whose size, kind, bounds and texts are sound, and that came with exactly the
// descriptors its kind takes (a Fetch one, the others none); nothing otherwise.
std::optional<ParsedRequest> parseRequest(std::span<const char> message, int descriptors);

// Whether a message on the control socket is a Connection rather than a Request.
bool isConnection(std::span<const char> message);

struct ParsedConnection
{
    Connection connection;
    std::string_view peer; // a numeric IPv4 or IPv6 address, for Ok
    std::string_view proxy;
};

// A Connection whose size, outcome and texts are sound, with one descriptor exactly when its
// outcome is Ok; nothing otherwise.
std::optional<ParsedConnection> parseConnection(std::span<const char> message, int descriptors);

struct ParsedConnectionRequest
{
    ConnectionRequest request;
    std::string_view address;
};

// A ConnectionRequest with an address of sound size and no descriptor; nothing otherwise, and
// then *refusal, when given, says what was wrong with it.
std::optional<ParsedConnectionRequest> parseConnectionRequest(std::span<const char> message,
                                                              int descriptors,
                                                              std::string_view *refusal = nullptr);

struct ParsedReply
{
    Reply reply;
    std::span<const char> pixels; // for Frame, never empty
};

// A reply whose size, kind and fields are sound on their own (a status is 0 or an HTTP status,
// 100 to 599, and a HttpStatus outcome has one; a canvas within the largest; a frame's index
// below the most frames, its delay within the rules, its pixels whole ones), and that came
// without descriptors; nothing otherwise.
std::optional<ParsedReply> parseReply(std::span<const char> message, int descriptors);

// Sends header then the texts as one message, with descriptor attached unless it is -1.
// False when the other end is gone, or, on a non-blocking socket, has no room (errno EAGAIN).
bool send(int socket, const void *header, std::size_t headerBytes, std::string_view first = {},
          std::string_view second = {}, int descriptor = -1);

// Receives one message of at most capacity bytes. The first descriptor that came with it goes
// to *descriptor (close-on-exec), or -1; any other is closed at once, and so is every one when
// descriptor is null; *descriptors, when given, tells how many came. Returns its length, 0 when
// the other end is gone, -1 on an error (errno set: EAGAIN when a non-blocking socket has
// nothing, EMSGSIZE for a message or descriptors cut short, whose descriptors are all closed).
ssize_t receive(int socket, char *buffer, std::size_t capacity, int *descriptor,
                int *descriptors = nullptr, int flags = 0);

} // namespace FetchProtocol
