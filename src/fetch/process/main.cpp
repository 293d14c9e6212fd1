// SPDX-License-Identifier: MIT
// velquin-fetch: Velquin's downloads, in a process of their own. Velquin starts it with the
// control socket as descriptor 3; it ends when Velquin closes that socket.
#include "fetcher.h"

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>

int main()
{
    constexpr int control = 3;
    if (fcntl(control, F_GETFD) < 0) {
        std::fputs("velquin-fetch: this program is started by velquin\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    {
        Fetcher fetcher(control);
        fetcher.run();
    }
    curl_global_cleanup();
    return 0;
}
