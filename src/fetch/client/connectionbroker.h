// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/route.h"
#include "fetch/protocol.h"

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

// The program's side of every connection velquin-fetch makes. The process opens no socket: it
// asks here, naming its download and the address of the request. Every verdict comes from the
// admission table (Admission), made on the thread that reads the process's requests; the name is
// resolved, and each allowed address tried in turn within the request's time, on short threads
// of their own, and the connected socket handed over, or the reason it was refused. The broker
// never waits on the process: an answer it has no room for ends the process.
class ConnectionBroker
{
public:
    using Clock = std::chrono::steady_clock;

    // A socket that the process's messages and the answers share: closed when the last user lets
    // go of it, so that a late answer never goes to a descriptor that has meanwhile been reused.
    using SharedSocket = std::shared_ptr<const int>;
    static SharedSocket share(int socket);

    // What the broker needs of the thread that reads the process's requests.
    struct Interface
    {
        // Runs a job on that thread, where every verdict is made; false once it is gone.
        std::function<bool(std::function<void()>)> post;
        // The process on this socket broke the protocol (said why): it is to be ended.
        std::function<void(const SharedSocket &, std::string_view)> breach;
    };

    ConnectionBroker();
    void setInterface(Interface interface);

    // The variables Route::to() reads, as the program had them at start.
    void setEnvironment(const QList<QByteArray> &environment);
    // TCP ports that any download may reach besides http's, https', its own server's and the
    // kept server's; for tests whose servers listen on ports of the system's choosing.
    void allowPorts(uint16_t first, uint16_t last);

    // A download about to be sent: its number, never 0, under which the process may ask for its
    // connections until downloadEnded().
    uint64_t downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                             long maxRedirects);
    void downloadEnded(uint64_t download);
    // The kept connection's server, and its warm-up; its own requests ask as download 0.
    void keepConnection(const QUrl &address);
    // One more warm-up connection may be made: the user is at work.
    void userActive();

    // Answers one request of the process, on control, once the connection is made or refused.
    // On the interface's thread.
    void serve(const SharedSocket &control, const FetchProtocol::ParsedConnectionRequest &request);

    struct State; // shared with the threads that connect, which may outlive the broker

private:
    std::shared_ptr<State> m_state;
};
