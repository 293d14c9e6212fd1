// SPDX-License-Identifier: MIT
#include "fetch/process/processmain.h"

#include "fetch/largebuffers.h"
#include "fetch/process/fetcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Unconfined, the process serves nothing: every download is answered at once with Unconfined,
// and no connection is asked for.
void refuseAll(int control)
{
    std::vector<char> message(FetchProtocol::MaxMessageBytes);
    for (;;) {
        int replySocket = -1;
        int descriptors = 0;
        const ssize_t received = FetchProtocol::receive(control, message.data(), message.size(),
                                                        &replySocket, &descriptors);
        if (received == 0 || (received < 0 && errno != EMSGSIZE))
            return;
        if (received < 0)
            continue;
        const auto parsed = FetchProtocol::parseRequest(
            std::span<const char>(message.data(), std::size_t(received)), descriptors);
        if (parsed && parsed->request.kind == FetchProtocol::Request::Kind::Fetch) {
            FetchProtocol::Reply reply;
            reply.kind = FetchProtocol::Reply::Kind::Accepted;
            if (FetchProtocol::send(replySocket, &reply, sizeof reply)) {
                reply.kind = FetchProtocol::Reply::Kind::Done;
                reply.outcome = FetchProtocol::Outcome::Unconfined;
                FetchProtocol::send(replySocket, &reply, sizeof reply);
            }
        }
        if (replySocket >= 0)
            close(replySocket);
    }
}

bool isControlSocket(int descriptor)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

} // namespace

int fetcherProcessMain(int argc, char **argv, Sandbox::Report (*confine)())
{
    constexpr int control = 3;
    bool reportOnly = false;
    for (int i = 1; i < argc; ++i)
        reportOnly = reportOnly || std::string_view(argv[i]) == "--sandbox-report";
    if (!reportOnly && !isControlSocket(control)) {
        std::fputs("velquin-fetch: this program is started by velquin\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    returnLargeBuffersToSystem();
    // Everything that reads a file does so before the sandbox closes: libcurl and OpenSSL set
    // themselves up (configuration, providers), the fetcher reads the system's authorities, and
    // libcurl makes the socket pair that wakes its wait.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    {
        Fetcher fetcher(control);
        const Sandbox::Report sandbox = confine();
        if (reportOnly) {
            std::printf("%s\n", sandbox.activeSummary().c_str());
            std::fputs(sandbox.details().c_str(), stderr);
            return 0;
        }
        std::fputs(sandbox.missingLines().c_str(), stderr);
        if (!sandbox.serves()) {
            std::fputs("velquin-fetch: not confined, so serving no download\n", stderr);
            refuseAll(control);
            return 0;
        }
        fetcher.run();
    }
    curl_global_cleanup();
    return 0;
}
