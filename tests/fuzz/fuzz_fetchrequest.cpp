// SPDX-License-Identifier: MIT
// Any message on the fetcher's control socket, as the fetcher receives and checks it: nothing
// but a sound request or answer to a connection is taken, its texts lie inside the message, and
// no descriptor stays.
#include "fuzz/fetchmessages.h"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace FuzzFetchMessages;
    if (!sendAsMessage(data, size))
        return 0;
    static std::vector<char> buffer(FetchProtocol::MaxMessageBytes);
    int replySocket = -1;
    int descriptors = 0;
    const ssize_t received = FetchProtocol::receive(pair().receiver, buffer.data(), buffer.size(),
                                                    &replySocket, &descriptors, MSG_DONTWAIT);
    const std::span<const char> message(buffer.data(), size_t(std::max<ssize_t>(received, 0)));
    if (received >= 0 && FetchProtocol::isConnection(message)) {
        const auto connection = FetchProtocol::parseConnection(message, descriptors);
        if (replySocket >= 0)
            close(replySocket);
        checkNoDescriptorKept();
        if (connection) {
            const bool ok = connection->connection.outcome == FetchProtocol::Outcome::Ok;
            if (!FetchProtocol::carries(FetchProtocol::InConnection,
                                        connection->connection.outcome))
                __builtin_trap();
            const char *end = buffer.data() + received;
            if (descriptors != (ok ? 1 : 0) || (ok && connection->peer.empty())
                || connection->peer.size() > 45
                || connection->proxy.data() + connection->proxy.size() > end
                || connection->proxy.find('\0') != std::string_view::npos)
                __builtin_trap();
        }
        return 0;
    }
    const auto parsed
        = received < 0 ? std::nullopt : FetchProtocol::parseRequest(message, descriptors);
    if (replySocket >= 0)
        close(replySocket);
    checkNoDescriptorKept();
    if (!parsed)
        return 0;
    using Kind = FetchProtocol::Request::Kind;
    const FetchProtocol::Request &request = parsed->request;
    const char *end = buffer.data() + received;
    const bool inside = parsed->address.data() >= buffer.data()
        && parsed->address.data() + parsed->address.size() <= end
        && parsed->authorities.data() + parsed->authorities.size() <= end;
    const FetchProtocol::KindRule *rule
        = FetchProtocol::kindRule(uint32_t(request.kind), FetchProtocol::Channel::ToProcess);
    const bool soundDescriptors
        = rule && request.kind != Kind::Connection && descriptors == rule->descriptors;
    if (!inside || !soundDescriptors || parsed->address.size() != request.addressBytes
        || parsed->address.find('\0') != std::string_view::npos
        || (request.kind == Kind::Fetch && request.deadlineMs <= 0)
        || (request.kind == Kind::KeepConnection
            && (request.deadlineMs != 0 || request.maxBodyBytes != 0 || request.maxRedirects != 0))
        || (request.download != 0) != (request.kind == Kind::Fetch))
        __builtin_trap();
    return 0;
}
