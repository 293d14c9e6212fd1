// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/authorities.h"
#include "fetch/process/connectionasks.h"
#include "fetch/process/download.h"
#include "fetch/process/keptconnection.h"
#include "fetch/protocol.h"

#include <memory>
#include <span>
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

    // Sets up libcurl and the authorities: before the sandbox closes.
    explicit Fetcher(int control);
    ~Fetcher();
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    // Runs until the program closes the control socket.
    void run();

private:
    using Clock = std::chrono::steady_clock;

    // The program's requests, and the deadlines of the downloads that wait for a connection.
    bool readControl(); // false once the program has gone
    void serve(const FetchProtocol::ParsedRequest &parsed, int replySocket);
    bool waitWhileIdle(); // false once the program has gone
    void warmUpIfDue();
    void endOverdue();
    int nextWakeMs(int longest) const;

    // A download's requests, one hop after the other through the redirects, and its end.
    void start(std::unique_ptr<Download> download);
    void startHop(Download *download, bool freshConnection);
    void runHop(Download *download);
    void onHopDone(Download *download, int code);
    void finish(Download *download, int code);
    void sendDone(Download *download);
    void remove(Download *download);

    // The connections asked of the program.
    void askForConnection(Download *download);
    void onConnection(std::span<const char> message, int descriptors, int socket);

    // Decodes one frame of each picture that has one ready; true when more may be ready.
    bool decodePictures();

    const int m_control;
    CURLM *m_multi = nullptr;
    Authorities m_authorities;
    // Before the downloads: libcurl tells it of every socket it closes, theirs too.
    KeptConnection m_kept;
    ConnectionAsks m_asks;
    std::vector<std::unique_ptr<Download>> m_downloads;
    std::vector<char> m_message;
};
