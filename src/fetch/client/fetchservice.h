// SPDX-License-Identifier: MIT
#pragma once

#include "sandboxpolicy.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace FetchProtocol {
struct Request;
}

// The program's link to velquin-fetch, the process that runs its downloads: started at the
// first need, and started anew should it end, stall or lie. The process is not trusted: no call
// here waits for it. Thread-safe.
class FetchService
{
public:
    // A fetcher that has not taken a request, or answered it, within this time is ended and a
    // fresh one started. A working one takes it within a millisecond or so.
    static constexpr std::chrono::milliseconds AnswerBound {2000};
    // Requests that wait while the fetcher's socket is full; past this, the oldest is dropped
    // (its download then ends as the fetcher's end would).
    static constexpr std::size_t MaxQueued = 8;

    static FetchService &instance();

    // The fetcher program: by default next to this program, or in its libexec folder once
    // installed.
    static void setProgram(const QString &path);
    static QString program();
    // TCP ports the fetcher may connect to besides those of http, https and the kept
    // connection's server; for tests whose servers listen on ports of the system's choosing.
    static void allowPorts(uint16_t first, uint16_t last);

    // Sends a request, or queues it when the fetcher's socket is full; for a download,
    // replySocket goes with it (the caller keeps its own descriptor). Returns the generation of
    // the fetcher it went to, for restart(); 0 when no fetcher could take it.
    quint64 send(const FetchProtocol::Request &request, std::string_view address,
                 std::string_view authorities, int replySocket = -1);
    // The fetcher of that generation stalled or lied: it is ended, and a fresh one takes the
    // queued requests. Nothing happens when a newer one runs already.
    void restart(quint64 generation);
    // Whatever fetcher runs is ended; the next request starts program() anew.
    void restart();
    // The fetcher's process, 0 when none runs.
    pid_t processId();

private:
    struct Queued
    {
        QByteArray message;
        int descriptor = -1; // owned
    };

    FetchService() = default;
    ~FetchService();
    bool startLocked();
    void stopLocked();
    // False when the fetcher is gone; true when it took all, or has no room for more now.
    bool flushLocked();

    std::mutex m_mutex;
    int m_control = -1;
    pid_t m_process = 0;
    quint64 m_generation = 0;
    std::deque<Queued> m_queue;
    // Fetchers killed and not yet collected.
    std::vector<pid_t> m_ended;
    // The kept connection's request, sent again to a fetcher started anew.
    QByteArray m_keepRequest;
    // The kept connection's port, and what the running fetcher may do.
    int m_keptPort = 0;
    Sandbox::Policy m_policy;
};
