// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/authorities.h"
#include "fetch/protocol.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

// The fetcher process's work: the downloads the program asks for on the control socket, each
// bounded in time, body, headers and redirects, and one connection kept open to the GIF folder's
// server, so that a preview waits for nothing but its own request. It opens no socket and looks
// up no name: each connection libcurl needs is asked of the program, which connects (and decides
// where a download may lead) and hands the socket over.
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
    static constexpr std::chrono::milliseconds KeepDeadline = FetchProtocol::DownloadDeadline;

    // Sets up libcurl and the authorities: before the sandbox closes.
    explicit Fetcher(int control);
    ~Fetcher();
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    // Runs until the program closes the control socket.
    void run();

private:
    struct Transfer;
    using Clock = std::chrono::steady_clock;

    // fetcher.cpp: the loop and the program's requests.
    bool readControl(); // false once the program has gone
    void serve(const FetchProtocol::ParsedRequest &parsed, int replySocket);
    void endOverdue();
    int nextWakeMs(int longest) const;

    // transfer.cpp: a download's set-up in libcurl.
    void start(std::unique_ptr<Transfer> transfer);

    // hops.cpp: a download's requests, one hop after the other through the redirects.
    void startHop(Transfer *transfer, bool freshConnection);
    void runHop(Transfer *transfer);
    void onHopDone(Transfer *transfer, int code);

    // ending.cpp: a download's outcome, and its removal.
    void finish(Transfer *transfer, int code);
    FetchProtocol::Reply doneReply(const Transfer *transfer, int code) const;
    void sendDone(Transfer *transfer);
    void forgetAsk(Transfer *transfer);
    void remove(Transfer *transfer);

    // connections.cpp: the connections asked of the program.
    void askForConnection(Transfer *transfer);
    void onConnection(std::span<const char> message, int descriptors, int socket);
    bool flushAsks(); // false once the program has gone
    static int onCloseSocket(void *self, int socket);

    // pictures.cpp: the frames of the downloads' pictures.
    // Decodes one frame of each picture that has one ready; true when more may be ready.
    bool decodePictures();
    bool sendFrame(Transfer *transfer);

    // keptconnection.cpp: the connection kept open to the folder's server.
    bool waitWhileIdle(); // false once the program has gone
    void keepConnection(const FetchProtocol::ParsedRequest &parsed);
    void noteUserActive();
    void reopenKeptConnectionIfNeeded();
    void onKeptRequestDone(Transfer *transfer, int code);
    bool hasKeptConnection() const;
    bool isKeptServer(const std::string &address, const std::string &authorities) const;

    const int m_control;
    void *m_multi = nullptr;
    Authorities m_authorities;
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    std::vector<char> m_message;

    // Connection requests not yet sent (the program reads them when it can), and the number of
    // the last one.
    struct Ask
    {
        uint32_t ticket;
        std::string message;
    };
    std::deque<Ask> m_asks;
    uint32_t m_lastTicket = 0;

    // The kept connection: its address, server ("scheme://host:port") and authorities.
    std::string m_keptAddress;
    std::string m_keptServer;
    std::string m_keptAuthorities;
    int64_t m_keptMaxHeaderBytes = 0;
    // How the program made the last connection to the kept server: a request that reuses it
    // tells libcurl the same, so that libcurl finds it again.
    std::string m_keptPeer;
    std::string m_keptProxy;
    // A lost kept connection is opened again once per sign of the user, while it is recent.
    bool m_reopenArmed = false;
    Clock::time_point m_userActiveAt;
    Clock::time_point m_reopenAllowedAt;
    // The server closed the connection as it answered the kept connection's own request: it is
    // not opened again for this server.
    bool m_warmUpUseless = false;
    // Open connections to the kept server, and those of them that can serve no more (closed by
    // the server, or out of step after bytes that no request asked for).
    std::set<int> m_keptSockets;
    std::set<int> m_closedByServer;
};
