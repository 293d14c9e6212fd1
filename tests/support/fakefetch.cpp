// SPDX-License-Identifier: MIT
// A velquin-fetch that lies, stalls or dies, for the program's tests. The name it is started by
// says how (support/fakebehaviours.h); each download it takes is answered that way.
#include "fetch/protocol.h"
#include "support/fakebehaviours.h"
#include "support/rawmessage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using FakeFetch::How;
using FetchProtocol::Outcome;
using FetchProtocol::Reply;

namespace {

void sendReply(int socket, Reply::Kind kind, Outcome outcome = Outcome::Ok, int64_t status = 0)
{
    Reply reply;
    reply.kind = kind;
    reply.outcome = outcome;
    reply.status = status;
    FetchProtocol::send(socket, &reply, sizeof reply);
}

// A frame's piece with count descriptors of /dev/null attached.
void sendWithDescriptors(int socket, const Reply &reply, std::string_view piece, int count)
{
    std::string message(reinterpret_cast<const char *>(&reply), sizeof reply);
    message += piece;
    std::vector<int> descriptors;
    for (int i = 0; i < count; ++i)
        descriptors.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    RawMessage::send(socket, message, descriptors);
    for (const int descriptor : descriptors)
        close(descriptor);
}

// The pictures the lies are told about: a canvas, and the frames' size in the pane asked for.
struct Picture
{
    FetchProtocol::PixelSize canvas {10, 10};
    FetchProtocol::PixelSize frame;
    std::size_t frameBytes() const { return std::size_t(frame.width) * frame.height * 4; }
};

Picture sendPicture(int socket, const FetchProtocol::ParsedRequest &fetch,
                    FetchProtocol::PixelSize canvas = {10, 10})
{
    Reply reply;
    reply.kind = Reply::Kind::Picture;
    reply.canvas = canvas;
    FetchProtocol::send(socket, &reply, sizeof reply);
    return {canvas,
            FetchProtocol::frameSize(canvas, fetch.request.pane, fetch.request.devicePixelRatio)};
}

// A frame of grey pixels, in one piece, of the given size in bytes.
void sendFrame(int socket, uint32_t index, std::size_t bytes, int32_t delayMs = 100)
{
    Reply reply;
    reply.kind = Reply::Kind::Frame;
    reply.frame = index;
    reply.delayMs = delayMs;
    FetchProtocol::send(socket, &reply, sizeof reply, std::string(bytes, '\x80'));
}

// Asks the program for a connection for the download, and waits for the answer: its outcome,
// with the socket closed at once.
Outcome askForConnection(uint64_t download, const std::string &address)
{
    constexpr int control = 3;
    static uint32_t tickets = 0;
    FetchProtocol::ConnectionRequest request;
    request.download = download;
    request.ticket = ++tickets;
    request.addressBytes = uint32_t(address.size());
    if (!FetchProtocol::send(control, &request, sizeof request, address))
        return Outcome::NetworkError;
    std::vector<char> buffer(FetchProtocol::MaxMessageBytes);
    for (;;) {
        int socket = -1;
        int descriptors = 0;
        const ssize_t received
            = FetchProtocol::receive(control, buffer.data(), buffer.size(), &socket, &descriptors);
        if (received <= 0)
            return Outcome::NetworkError;
        const auto parsed = FetchProtocol::parseConnection(
            std::span<const char>(buffer.data(), std::size_t(received)), descriptors);
        if (socket >= 0)
            close(socket);
        if (parsed && parsed->connection.ticket == request.ticket)
            return parsed->connection.outcome;
    }
}

// Moves the names forum.example and other.example to the address, as a hostile name server
// would: only in a test's own hosts file, which says so on its first line.
void moveNames(const std::string &to)
{
    const std::string marker = "# velquin test hosts\n";
    char first[64] = {};
    const int hosts = open("/etc/hosts", O_RDWR | O_CLOEXEC);
    if (hosts < 0 || read(hosts, first, marker.size()) != ssize_t(marker.size())
        || marker != first) {
        if (hosts >= 0)
            close(hosts);
        return;
    }
    const std::string text = marker + "127.0.0.1 localhost\n::1 localhost\n" + to
        + " forum.example\n" + to + " other.example\n";
    [[maybe_unused]] const int truncated = ftruncate(hosts, 0);
    [[maybe_unused]] const ssize_t written = pwrite(hosts, text.data(), text.size(), 0);
    close(hosts);
}

// Reaches the forum once while its name is public, then moves the name to the address after
// "moves-to=" and asks for a connection as how says; the download ends with that answer.
// One that waits for the next download asks only then, for that one's own server.
Outcome askAfterRebinding(How how, const FetchProtocol::ParsedRequest &fetch)
{
    static bool moved = false;
    const std::string address(fetch.address);
    const uint64_t download = fetch.request.download;
    const auto at = address.find("moves-to=");
    const std::string to = at == std::string::npos ? "127.0.0.1" : address.substr(at + 9);
    const std::string port
        = address.substr(address.find(':', 6) + 1, address.find('/', 8) - address.find(':', 6) - 1);
    if (moved)
        return askForConnection(download, address);
    const Outcome first = askForConnection(download, address);
    if (first != Outcome::Ok)
        return first;
    moveNames(to);
    moved = true;
    Outcome outcome = Outcome::NetworkError;
    if (how == How::RebindsThenAsksForTheKeptServer)
        outcome = askForConnection(0, address);
    else if (how == How::RebindsThenAsksAgainForItsDownload)
        outcome = askForConnection(download, address);
    else if (how == How::RebindsThenAsksForAnotherNameThere)
        outcome = askForConnection(download, "http://other.example:" + port + "/x.gif");
    else if (how == How::RebindsThenAsksForTheAddressItself)
        outcome = askForConnection(download, "http://" + to + ":" + port + "/x.gif");
    // Whatever it was told, the forum's network must still stand in the way.
    askForConnection(download, "http://" + to + ":" + port + "/y.gif");
    return outcome;
}

// Lies about the connections a download needs; the download then ends with the last answer.
// The address names the other server after "/to/".
Outcome askAsLying(How how, const FetchProtocol::ParsedRequest &fetch)
{
    const std::string address(fetch.address);
    const auto to = address.find("/to/");
    const std::string other
        = to == std::string::npos ? address : "http://" + address.substr(to + 4) + "/Cell.gif";
    const uint64_t download = fetch.request.download;
    if (how == How::AsksForTheOtherServer)
        return askForConnection(download, other);
    if (how == How::AsksAsNoDownload)
        return askForConnection(download + 1000, address);
    if (how == How::AsksAsTheKeptConnection)
        return askForConnection(0, other);
    Outcome last = Outcome::Ok;
    if (how == How::AsksAgainAndAgain) {
        for (int i = 0; i < 200; ++i) {
            const Outcome outcome = askForConnection(download, address);
            last = outcome == Outcome::Ok ? last : outcome;
        }
    }
    if (how == How::AsksForAServerAfterEachOther) {
        // Whether a server listens there or not, each is one more server; the download's own
        // is skipped, as it is not a new one and the test counts its connections.
        for (int port = 1; port <= 30; ++port) {
            const std::string server
                = "http://127.0.0.1:" + std::to_string(40000 + port) + "/Cell.gif";
            if (server == address)
                continue;
            const Outcome outcome = askForConnection(download, server);
            if (outcome != Outcome::ConnectionRefused && outcome != Outcome::Ok)
                return outcome;
        }
    }
    return last;
}

// Breaks the protocol on the control socket while a download is in flight; true when how is one
// of those. The program is to end this process: it then waits for that.
bool breakProtocol(How how, const FetchProtocol::ParsedRequest &fetch)
{
    constexpr int control = 3;
    const std::string address(fetch.address);
    FetchProtocol::ConnectionRequest request;
    request.download = fetch.request.download;
    request.ticket = 1;
    request.addressBytes = uint32_t(address.size());
    if (how == How::SendsAnEmptyMessage) {
        FetchProtocol::send(control, "", 0);
    } else if (how == How::SendsAShortMessage) {
        FetchProtocol::send(control, "abc", 3);
    } else if (how == How::AsksWithAnUnknownKind) {
        request.kind = FetchProtocol::MessageKind(99);
        FetchProtocol::send(control, &request, sizeof request, address);
    } else if (how == How::AsksWithARepliesKind) {
        request.kind = FetchProtocol::MessageKind::Done;
        FetchProtocol::send(control, &request, sizeof request, address);
    } else if (how == How::AsksWithADescriptor) {
        const int stray = open("/dev/null", O_RDONLY | O_CLOEXEC);
        FetchProtocol::send(control, &request, sizeof request, address, {}, stray);
        close(stray);
    } else if (how == How::AsksPastTheLargestMessage) {
        const std::string longAddress = address + std::string(FetchProtocol::MaxMessageBytes, 'a');
        request.addressBytes = uint32_t(longAddress.size());
        FetchProtocol::send(control, &request, sizeof request, longAddress);
    } else if (how == How::AsksAndNeverReadsTheAnswers) {
        // Each is refused at once: the answers pile up on its socket.
        request.download += 1000;
        for (int i = 0;
             i < 100'000 && FetchProtocol::send(control, &request, sizeof request, address); ++i)
            ++request.ticket;
    } else {
        return false;
    }
    for (;;)
        pause();
}

void answer(const FakeFetch::Behaviour &behaviour, const FetchProtocol::ParsedRequest &fetch,
            int socket)
{
    sendReply(socket, Reply::Kind::Accepted);
    const How how = behaviour.how;
    switch (behaviour.group) {
    case FakeFetch::Group::BreaksProtocol:
        breakProtocol(how, fetch);
        return;
    case FakeFetch::Group::AsksTooMuch:
        return sendReply(socket, Reply::Kind::Done, askAsLying(how, fetch));
    case FakeFetch::Group::Rebinds:
        return sendReply(socket, Reply::Kind::Done, askAfterRebinding(how, fetch));
    default:
        break;
    }
    switch (how) {
    case How::UnknownKind:
        sendReply(socket, Reply::Kind(99));
        break;
    case How::UnknownOutcome:
        sendReply(socket, Reply::Kind::Done, Outcome(99));
        break;
    case How::NegativeOutcome:
        sendReply(socket, Reply::Kind::Done, Outcome(-1));
        break;
    case How::StatusMinusOne:
        sendReply(socket, Reply::Kind::Done, Outcome::HttpStatus, -1);
        break;
    case How::StatusPastAny:
        sendReply(socket, Reply::Kind::Done, Outcome::HttpStatus, 122337203665477560);
        break;
    case How::Status600:
        sendReply(socket, Reply::Kind::Done, Outcome::HttpStatus, 600);
        break;
    case How::SuccessWithStatus999:
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 999);
        break;
    case How::CannotConfineItself:
        sendReply(socket, Reply::Kind::Done, Outcome::Unconfined);
        break;
    case How::Honest404:
        sendReply(socket, Reply::Kind::Done, Outcome::HttpStatus, 404);
        break;
    case How::ShortMessage:
        FetchProtocol::send(socket, "abc", 3);
        break;
    case How::DoneWithABody: {
        Reply done;
        done.kind = Reply::Kind::Done;
        FetchProtocol::send(socket, &done, sizeof done, "GIF89a");
        break;
    }
    case How::SuccessWithoutAFrame:
        sendPicture(socket, fetch);
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 200);
        break;
    case How::FrameBeforeThePicture:
        sendFrame(socket, 0, 400);
        break;
    case How::PicturePastTheLargestCanvas: {
        const Picture picture = sendPicture(socket, fetch, {4000, 10});
        sendFrame(socket, 0, picture.frameBytes());
        break;
    }
    case How::SecondPicture: {
        sendPicture(socket, fetch);
        const Picture picture = sendPicture(socket, fetch);
        sendFrame(socket, 0, picture.frameBytes());
        break;
    }
    case How::EmptyFramePiece:
        sendPicture(socket, fetch);
        sendFrame(socket, 0, 0);
        break;
    case How::FrameLargerThanAsked: {
        const Picture picture = sendPicture(socket, fetch);
        sendFrame(socket, 0, picture.frameBytes() + 4);
        break;
    }
    case How::FrameIndexSkips: {
        const Picture picture = sendPicture(socket, fetch);
        sendFrame(socket, 0, picture.frameBytes());
        sendFrame(socket, 2, picture.frameBytes());
        break;
    }
    case How::FrameShorterThanItsDelayRule: {
        const Picture picture = sendPicture(socket, fetch);
        sendFrame(socket, 0, picture.frameBytes(), 10);
        break;
    }
    case How::DoneInsideAFrame: {
        const Picture picture = sendPicture(socket, fetch);
        sendFrame(socket, 0, picture.frameBytes() / 2);
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 200);
        break;
    }
    case How::MoreFramesThanAnyPictureHas: {
        const Picture picture = sendPicture(socket, fetch, {1, 1});
        for (uint32_t index = 0; index <= FetchProtocol::MaxFrames; ++index)
            sendFrame(socket, index, picture.frameBytes());
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 200);
        break;
    }
    case How::OversizedMessage:
        sendPicture(socket, fetch);
        sendFrame(socket, 0, 64 * 1024);
        break;
    case How::PiecesWithDescriptors: {
        const Picture picture = sendPicture(socket, fetch);
        Reply piece;
        piece.kind = Reply::Kind::Frame;
        piece.delayMs = 100;
        for (std::size_t at = 0; at < picture.frameBytes(); at += 40) {
            piece.offset = uint32_t(at);
            sendWithDescriptors(socket, piece, std::string(40, '\x80'), 2);
        }
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 200);
        break;
    }
    case How::DescriptorFlood: {
        const Picture picture = sendPicture(socket, fetch);
        Reply piece;
        piece.kind = Reply::Kind::Frame;
        piece.delayMs = 100;
        sendWithDescriptors(socket, piece, std::string(picture.frameBytes(), '\x80'), 200);
        sendReply(socket, Reply::Kind::Done, Outcome::Ok, 200);
        break;
    }
    default: // stalls and the like: main() tells them
        break;
    }
}

} // namespace

int main(int, char **argv)
{
    const std::string started = argv[0];
    const FakeFetch::Behaviour *behaviour
        = FakeFetch::named(std::string_view(started).substr(started.rfind('/') + 1));
    if (!behaviour)
        return 2;
    constexpr int control = 3;
    switch (behaviour->how) {
    case How::ExitsAtOnce:
        return 0;
    case How::SaysMuchOnStandardError: {
        // A terminal's escapes, a line too long to keep, and then more than is kept in all.
        const std::string escapes = "velquin-fetch: sandbox: \x1b[2J\x1b]0;owned\x07"
                                    "cleared\n";
        const std::string longLine = std::string(4000, 'l') + "\n";
        [[maybe_unused]] ssize_t written = write(2, escapes.data(), escapes.size());
        written = write(2, longLine.data(), longLine.size());
        for (int i = 0; i < 100; ++i)
            written = write(2, longLine.data(), longLine.size());
        return 0;
    }
    case How::NeverReads:
        for (;;)
            pause();
    default:
        break;
    }
    std::vector<char> buffer(FetchProtocol::MaxMessageBytes);
    std::vector<int> held;
    for (;;) {
        int reply = -1;
        int descriptors = 0;
        const ssize_t received
            = FetchProtocol::receive(control, buffer.data(), buffer.size(), &reply, &descriptors);
        if (received == 0 || (received < 0 && errno != EMSGSIZE))
            return 0;
        const auto parsed = FetchProtocol::parseRequest(
            std::span<const char>(buffer.data(), std::size_t(std::max<ssize_t>(received, 0))),
            descriptors);
        if (!parsed || parsed->request.kind != FetchProtocol::Request::Kind::Fetch) {
            if (reply >= 0)
                close(reply);
            continue;
        }
        // Takes the download and says nothing, ever.
        if (behaviour->how == How::NeverAnswers) {
            held.push_back(reply);
            continue;
        }
        answer(*behaviour, *parsed, reply);
        close(reply);
    }
}
