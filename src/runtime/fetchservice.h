// SPDX-License-Identifier: MIT
#pragma once

#include "sandboxpolicy.h"

#include <QByteArray>
#include <QString>
#include <mutex>
#include <string_view>
#include <sys/types.h>

namespace FetchProtocol {
struct Request;
}

// The program's link to velquin-fetch, the process that runs its downloads: started at the
// first need and started again should it end. Thread-safe.
class FetchService
{
public:
    static FetchService &instance();

    // The fetcher program: by default next to this program, or in its libexec folder once
    // installed.
    static void setProgram(const QString &path);
    static QString program();
    // TCP ports the fetcher may connect to besides those of http, https and the kept
    // connection's server; for tests whose servers listen on ports of the system's choosing.
    static void allowPorts(uint16_t first, uint16_t last);

    // Sends a request; for a download, replySocket goes with it. False when no fetcher could
    // take it.
    bool send(const FetchProtocol::Request &request, std::string_view address,
              std::string_view authorities, int replySocket = -1);
    // The fetcher's process, 0 when none runs.
    pid_t processId();

private:
    FetchService() = default;
    ~FetchService();
    bool startLocked();
    void stopLocked();

    std::mutex m_mutex;
    int m_control = -1;
    pid_t m_process = 0;
    // The kept connection's request, sent again to a fetcher started anew.
    QByteArray m_keepRequest;
    // The kept connection's port, and what the running fetcher may do.
    int m_keptPort = 0;
    Sandbox::Policy m_policy;
};
