// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/connectionbroker.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace FetchProtocol {
struct Request;
}
class FetchWatcher;

// The program's link to velquin-fetch, the process that runs its downloads: started at the
// first need, and started anew should it end, stall or lie. The process is not trusted: no call
// here waits for it, and every connection it asks for is checked and made by the broker.
// Thread-safe.
class FetchService
{
public:
    // A fetcher that has not taken a request, or answered it, within this time is ended and a
    // fresh one started. A working one takes it within a millisecond or so.
    static constexpr std::chrono::milliseconds AnswerBound {2000};
    // Requests that wait while the fetcher's socket is full; past this, the oldest is dropped
    // (its download then ends as the fetcher's end would).
    static constexpr std::size_t MaxQueued = 8;

    // What the service is set up with, once, before the first instance().
    struct Configuration
    {
        // The fetcher program; installedProgram() when empty.
        QString program;
        // TCP ports a download may lead to besides those of http, https, its own server and the
        // kept connection's server; for tests whose servers listen on ports of the system's
        // choosing.
        std::vector<std::pair<uint16_t, uint16_t>> extraPorts;
    };
    static void configure(Configuration configuration);
    // Next to this program, or in its libexec folder once installed.
    static QString installedProgram();

    static FetchService &instance();

    // The program a fetcher is started from, and another for the fetchers started from now on:
    // for tests, with fetchers that lie.
    QString program();
    void useProgram(const QString &program);
    // The proxy variables in place of those the program started with.
    void setProxyEnvironment(const QList<QByteArray> &environment);

    // A download about to be sent: its number for the request, under which the process may ask
    // for its connections until downloadEnded().
    uint64_t downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                             long maxRedirects);
    void downloadEnded(uint64_t download);

    // Sends a download's request, or queues it when the fetcher's socket is full; replySocket
    // goes with it (the caller keeps its own descriptor). Returns the generation of the fetcher
    // it went to, for restart(); 0 when no fetcher could take it.
    quint64 send(const FetchProtocol::Request &request, std::string_view address,
                 std::string_view authorities, int replySocket);
    // The fetcher is to keep a connection to the server of this KeepConnection request's
    // address; a fetcher started afresh gets it again.
    quint64 keepConnection(const FetchProtocol::Request &request, std::string_view address,
                           std::string_view authorities);
    // The user is at work: a kept connection the server closed may be opened again.
    void userActive();
    // The fetcher of that generation stalled or lied: it is ended, and a fresh one takes the
    // queued requests. Nothing happens when a newer one runs already.
    void restart(quint64 generation);
    // The fetcher of that generation broke the protocol (said why): logged, and restarted.
    void brokeProtocol(quint64 generation, std::string_view why);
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

    FetchService();
    ~FetchService();
    quint64 sendLocked(const QByteArray &message, int replySocket);
    bool startLocked();
    void stopLocked();
    // False when the fetcher is gone; true when it took all, or has no room for more now.
    bool flushLocked();

    ConnectionBroker m_broker;
    std::unique_ptr<FetchWatcher> m_watcher;
    std::mutex m_mutex;
    QString m_program;
    ConnectionBroker::SharedSocket m_channel;
    int m_control = -1; // m_channel's
    pid_t m_process = 0;
    quint64 m_generation = 0;
    std::deque<Queued> m_queue;
    // The kept connection's request, sent again to a fetcher started anew.
    QByteArray m_keepRequest;
    QUrl m_keptAddress;
};
