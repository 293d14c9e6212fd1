// SPDX-License-Identifier: MIT
// Any message from the fetcher process, as the program receives and checks it, as a reply on a
// download's socket and as a request for a connection on the control socket: nothing but a sound
// one is taken, and no descriptor stays.
#include "fetchmessages.h"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace FuzzFetchMessages;
    if (!sendAsMessage(data, size))
        return 0;
    static std::vector<char> buffer(FetchProtocol::MaxMessageBytes);
    int descriptors = 0;
    const ssize_t received = FetchProtocol::receive(pair().receiver, buffer.data(), buffer.size(),
                                                    nullptr, &descriptors, MSG_DONTWAIT);
    checkNoDescriptorKept();
    if (received < 0)
        return 0;
    if (const auto asked
        = FetchProtocol::parseConnectionRequest({buffer.data(), size_t(received)}, descriptors)) {
        if (descriptors != 0 || asked->address.empty()
            || asked->address.size() != asked->request.addressBytes
            || asked->address.data() + asked->address.size() > buffer.data() + received
            || asked->address.find('\0') != std::string_view::npos)
            __builtin_trap();
    }
    const auto parsed = FetchProtocol::parseReply({buffer.data(), size_t(received)}, descriptors);
    if (!parsed)
        return 0;
    using FetchProtocol::Outcome;
    using Kind = FetchProtocol::Reply::Kind;
    const FetchProtocol::Reply &reply = parsed->reply;
    const int64_t status = reply.status;
    const bool soundStatus = status == 0 || (status >= 100 && status <= 599);
    const bool soundKind
        = reply.kind == Kind::Body || reply.kind == Kind::Done || reply.kind == Kind::Accepted;
    const bool soundOutcome = reply.outcome >= Outcome::Ok && reply.outcome <= Outcome::Unconfined;
    const bool bodyInside = parsed->body.data() >= buffer.data()
        && parsed->body.data() + parsed->body.size() <= buffer.data() + received;
    if (descriptors != 0 || !soundStatus || !soundKind || !soundOutcome || !bodyInside
        || (reply.outcome == Outcome::HttpStatus && status == 0)
        || (reply.kind == Kind::Body) == parsed->body.empty())
        __builtin_trap();
    return 0;
}
