// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/addressspace.h"
#include "fetch/protocol.h"

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

// The program's side of every connection velquin-fetch makes. The process opens no socket: it
// asks here, naming its download and the address of the request. The request is checked against
// what the program knows of that download (its address, its bounds, the servers it has led to
// so far, the rule that a download never leads to a more private network than its first
// server); the name is resolved here, each address tried in turn within the download's time,
// and the connected socket handed over, or the reason it was refused. Thread-safe: the work runs
// on short threads of its own, never on the caller's.
class ConnectionBroker
{
public:
    using Clock = std::chrono::steady_clock;
    // Connections being made at once; a request past them is refused.
    static constexpr int MaxPending = 4;
    // Warm-up connections to the kept server that may be asked for and are not yet.
    static constexpr int MaxWarmUps = 2;
    static constexpr std::chrono::seconds WarmUpDeadline {8};

    // A socket that the process's messages and the answers share: closed when the last user lets
    // go of it, so that a late answer never goes to a descriptor that has meanwhile been reused.
    using SharedSocket = std::shared_ptr<const int>;
    static SharedSocket share(int socket);

    // Where a request to an address goes: its server, or the proxy the environment names for it,
    // chosen as libcurl chooses (http_proxy, https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY,
    // unless no_proxy or NO_PROXY names the host).
    struct Route
    {
        bool valid = false; // false for an address or a proxy that libcurl would refuse
        QByteArray host; // what to connect to
        uint16_t port = 0;
        // The proxy as libcurl is to use it, "" for none. SOCKS proxies resolve names
        // themselves, as the process resolves none.
        QByteArray proxy;
    };
    static Route routeFor(const QUrl &address, const QList<QByteArray> &environment);

    ConnectionBroker();

    // The variables routeFor() reads, as the program had them at start.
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
    // One more warm-up connection may be made: the user is at work, or a process started afresh.
    // (So may one after a download from the kept server, which may have used it up.)
    void allowWarmUp();

    // Answers one request of the process, on control, once the connection is made or refused.
    void serve(const SharedSocket &control, const FetchProtocol::ParsedConnectionRequest &request);

private:
    struct State;
    struct Plan
    {
        Route route;
        std::optional<AddressSpace> origin;
        Clock::time_point until;
    };
    // Checks the request against its download, and counts it; the reason it is refused, if it is.
    std::optional<FetchProtocol::Outcome> admit(const FetchProtocol::ConnectionRequest &request,
                                                const QUrl &address, Plan &plan);

    std::shared_ptr<State> m_state;
};
