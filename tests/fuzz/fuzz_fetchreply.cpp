// SPDX-License-Identifier: MIT
// Any message from the fetcher process, as the program receives and checks it, as a reply on a
// download's socket and as a request for a connection on the control socket: nothing but a sound
// one is taken, and no descriptor stays. The same bytes, read as a download's replies one after
// the other (each after two bytes of its length), go through the checks of their order: no
// frame is taken out of turn or past the size asked for, and nothing after a refusal.
#include "fetch/replystream.h"
#include "fuzz/fetchmessages.h"
#include "support/panesize.h"

#include <span>

namespace {

void checkOneMessage(std::span<const char> message, int descriptors)
{
    using FetchProtocol::Channel;
    if (const auto asked = FetchProtocol::parseConnectionRequest(message, descriptors)) {
        const FetchProtocol::KindRule *rule
            = FetchProtocol::kindRule(uint32_t(asked->request.kind), Channel::ToProgram);
        if (!rule || descriptors != rule->descriptors || asked->address.empty()
            || asked->address.size() != asked->request.addressBytes
            || asked->address.data() + asked->address.size() > message.data() + message.size()
            || asked->address.find('\0') != std::string_view::npos)
            __builtin_trap();
    }
    const auto parsed = FetchProtocol::parseReply(message, descriptors);
    if (!parsed)
        return;
    using FetchProtocol::Outcome;
    using Kind = FetchProtocol::Reply::Kind;
    const FetchProtocol::Reply &reply = parsed->reply;
    const int64_t status = reply.status;
    const bool soundStatus = status == 0 || (status >= 100 && status <= 599);
    const bool soundKind = FetchProtocol::kindRule(uint32_t(reply.kind), Channel::Replies);
    const bool soundOutcome = reply.kind == Kind::Done
        ? FetchProtocol::carries(FetchProtocol::InDone, reply.outcome)
        : reply.outcome == Outcome::Ok;
    const bool pixelsInside = parsed->pixels.data() >= message.data()
        && parsed->pixels.data() + parsed->pixels.size() <= message.data() + message.size();
    const bool soundFrame = reply.kind != Kind::Frame
        || (!parsed->pixels.empty() && parsed->pixels.size() % 4 == 0
            && reply.frame < FetchProtocol::MaxFrames
            && reply.delayMs >= FetchProtocol::FastestFrameDelayMs);
    const bool soundCanvas = reply.kind != Kind::Picture
        || (reply.canvas.width >= 1 && reply.canvas.width <= FetchProtocol::MaxCanvasSide
            && reply.canvas.height >= 1 && reply.canvas.height <= FetchProtocol::MaxCanvasSide);
    if (descriptors != 0 || !soundStatus || !soundKind || !soundOutcome || !pixelsInside
        || !soundFrame || !soundCanvas || (reply.outcome == Outcome::HttpStatus && status == 0)
        || (reply.kind == Kind::Frame) == parsed->pixels.empty())
        __builtin_trap();
}

void checkReplies(std::span<const uint8_t> data)
{
    using Kind = FetchProtocol::Reply::Kind;
    FetchProtocol::ReplyStream replies({ShownPane::Width, ShownPane::Height}, 1.5);
    bool refused = false;
    bool ended = false;
    bool pictured = false;
    uint32_t framesEnded = 0;
    std::size_t frameReceived = 0;
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const std::size_t length
            = std::min<std::size_t>(data[at] | data[at + 1] << 8, data.size() - at - 2);
        const std::span<const char> message(reinterpret_cast<const char *>(data.data()) + at + 2,
                                            length);
        at += 2 + length;
        const bool first = at == 2 + length;
        const auto taken = replies.next(message, 0);
        if (!taken) {
            refused = true;
            continue;
        }
        if (refused || ended || (first != (taken->reply.kind == Kind::Accepted)))
            __builtin_trap();
        switch (taken->reply.kind) {
        case Kind::Accepted:
            break;
        case Kind::Picture:
            if (pictured || framesEnded != 0)
                __builtin_trap();
            pictured = true;
            break;
        case Kind::Frame:
            if (!pictured || (frameReceived == 0 && taken->reply.frame != framesEnded))
                __builtin_trap();
            frameReceived += taken->pixels.size();
            if (frameReceived > replies.frameBytes()
                || replies.frameEnded() != (frameReceived == replies.frameBytes()))
                __builtin_trap();
            if (replies.frameEnded()) {
                ++framesEnded;
                frameReceived = 0;
            }
            break;
        case Kind::Done:
            if (frameReceived != 0
                || (taken->reply.outcome == FetchProtocol::Outcome::Ok && framesEnded == 0))
                __builtin_trap();
            ended = true;
            break;
        default: // the stream takes no other kind
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace FuzzFetchMessages;
    if (size > 1)
        checkReplies({data + 1, size - 1});
    if (!sendAsMessage(data, size))
        return 0;
    static std::vector<char> buffer(FetchProtocol::MaxMessageBytes);
    int descriptors = 0;
    const ssize_t received = FetchProtocol::receive(pair().receiver, buffer.data(), buffer.size(),
                                                    nullptr, &descriptors, MSG_DONTWAIT);
    checkNoDescriptorKept();
    if (received >= 0)
        checkOneMessage({buffer.data(), size_t(received)}, descriptors);
    return 0;
}
