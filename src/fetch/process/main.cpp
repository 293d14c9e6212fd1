// SPDX-License-Identifier: MIT
// velquin-fetch: Velquin's downloads, in a process of their own. Velquin starts it with the
// control socket as descriptor 3 and the sandbox's policy as arguments; it ends when Velquin
// closes that socket. "velquin-fetch --sandbox-report" confines itself and prints the layers
// that hold it, and on standard error how each holds.
#include "fetcher.h"
#include "sandbox.h"

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <optional>
#include <string_view>

int main(int argc, char **argv)
{
    constexpr int control = 3;
    const bool reportOnly = argc == 2 && std::string_view(argv[1]) == "--sandbox-report";
    const std::optional<Sandbox::Policy> policy
        = reportOnly ? Sandbox::Policy() : Sandbox::Policy::fromArguments(argc, argv);
    if (!policy || (!reportOnly && fcntl(control, F_GETFD) < 0)) {
        std::fputs("velquin-fetch: this program is started by velquin\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl and OpenSSL set themselves up (configuration, providers) before the sandbox
    // closes; what later connections read is left readable.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
#ifdef VELQUIN_FETCH_UNCONFINED
    // The benchmark's copy, which shows what the sandbox costs.
    const Sandbox::Report sandbox;
#else
    const Sandbox::Report sandbox = Sandbox::confine(*policy);
#endif
    if (reportOnly) {
        std::printf("%s\n", sandbox.activeSummary().c_str());
        std::fputs(sandbox.details().c_str(), stderr);
        return 0;
    }
    std::fputs(sandbox.missingLines().c_str(), stderr);
    {
        Fetcher fetcher(control);
        fetcher.run();
    }
    curl_global_cleanup();
    return 0;
}
