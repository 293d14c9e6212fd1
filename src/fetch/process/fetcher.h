// SPDX-License-Identifier: MIT
#pragma once

#include "protocol.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The fetcher process's work: the downloads the program asks for on the control socket, each
// bounded in time, body, headers, redirects and where they lead, and one connection kept open
// to the GIF folder's server, so that a preview waits for nothing but its own request.
class Fetcher
{
public:
    // Holds no more than this many connections to one server, the kept one included.
    static constexpr long MaxConnectionsPerServer = 2;
    // A kept connection the server closed is opened again at once only if the user was at work
    // in the picker this recently; otherwise when the user comes back.
    static constexpr std::chrono::seconds UserActiveWindow {60};
    // Nor while the program is at work: a cancel is followed at once by the next download.
    static constexpr std::chrono::milliseconds ReopenAfterWork {100};
    // The kept connection's own request (a HEAD) ends within this time.
    static constexpr std::chrono::seconds KeepDeadline {8};

    explicit Fetcher(int control);
    ~Fetcher();
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    // Runs until the program closes the control socket.
    void run();

private:
    struct Transfer;
    using Clock = std::chrono::steady_clock;

    // False once the program has gone.
    bool readControl();
    bool waitWhileIdle();
    void serve(const FetchProtocol::ParsedRequest &parsed, int replySocket);
    void noteUserActive();
    void start(std::unique_ptr<Transfer> transfer);
    void startHop(Transfer *transfer, bool freshConnection);
    void onHopDone(Transfer *transfer, int code);
    void reopenKeptConnectionIfNeeded();
    void finish(Transfer *transfer, int code);
    void remove(Transfer *transfer);
    bool hasKeptConnection() const;
    bool isKeptServer(const std::string &address, const std::string &authorities) const;

    static int onCloseSocket(void *self, int socket);

    const int m_control;
    void *m_multi = nullptr;
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    std::vector<char> m_message;

    // The kept connection: its address, server ("scheme://host:port") and authorities.
    std::string m_keptAddress;
    std::string m_keptServer;
    std::string m_keptAuthorities;
    int64_t m_keptMaxHeaderBytes = 0;
    // A lost kept connection is opened again once per sign of the user, while it is recent.
    bool m_reopenArmed = false;
    Clock::time_point m_userActiveAt;
    Clock::time_point m_reopenAllowedAt;
    // Open connections to the kept server, and those of them that can serve no more (closed by
    // the server, or out of step after bytes that no request asked for).
    std::set<int> m_keptSockets;
    std::set<int> m_closedByServer;
};
