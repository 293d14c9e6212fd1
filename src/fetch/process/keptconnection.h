// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The connection the fetcher keeps open to the GIF folder's server, so that a preview waits for
// nothing but its own request: opened by a HEAD of the folder's address (the warm-up), watched
// while the fetcher is idle, and opened again when the server closed it and the user is at work,
// unless the server closes it at once anyway. This holds what is known of it (the server, the
// sockets libcurl holds to it, the user's signs); the requests are the fetcher's.
class KeptConnection
{
public:
    using Clock = std::chrono::steady_clock;
    // A kept connection the server closed is opened again at once only if the user was at work
    // in the picker this recently; otherwise when the user comes back.
    static constexpr std::chrono::seconds UserActiveWindow {60};
    // Nor while the program is at work: a cancel is followed at once by the next download.
    static constexpr std::chrono::milliseconds ReopenAfterWork {100};

    // The request that opens it: a HEAD of the folder's address.
    struct WarmUp
    {
        std::string address;
        std::string authorities;
        int64_t maxHeaderBytes = 0;
    };

    // The program's request to keep it; the server kept already changes nothing.
    void keep(std::string_view address, std::string_view authorities, int64_t maxHeaderBytes);
    void noteUserActive();
    // The program is at work: not opened again for ReopenAfterWork.
    void holdReopening();

    bool isKeptServer(const std::string &address, const std::string &authorities) const;
    // A connection to the kept server that can serve a request.
    bool isOpen() const;
    // How the program made the last connection to the kept server: a request that reuses it
    // tells libcurl the same, so that libcurl finds it again.
    const std::string &peer() const { return m_peer; }
    const std::string &proxy() const { return m_proxy; }

    // libcurl took a socket the program made, for the kept server or another.
    void socketTaken(int socket, bool keptServer, const std::string &peer,
                     const std::string &proxy);
    // CURLOPT_CLOSESOCKETFUNCTION, self this: every socket libcurl closes.
    static int onCloseSocket(void *self, int socket);
    // The warm-up ended, on this socket (-1 when it took none).
    void warmUpDone(bool ok, int socket, bool keptServer);

    // While the fetcher is idle: the sockets to watch, the longest wait, and what they showed.
    void watch(std::vector<pollfd> &watched) const;
    int idleTimeoutMs() const;
    void onWatched(std::span<const pollfd> watched);
    // With no download under way: the warm-up to run now, if one is due.
    std::optional<WarmUp> warmUpDue();

private:
    bool mayReopen() const;

    // The kept connection: its address, server ("scheme://host:port") and authorities.
    std::string m_address;
    std::string m_server;
    std::string m_authorities;
    int64_t m_maxHeaderBytes = 0;
    std::string m_peer;
    std::string m_proxy;
    // A lost kept connection is opened again once per sign of the user, while it is recent.
    bool m_reopenArmed = false;
    Clock::time_point m_userActiveAt;
    Clock::time_point m_reopenAllowedAt;
    // The server closed the connection as it answered the warm-up: it is not opened again for
    // this server.
    bool m_warmUpUseless = false;
    // Open connections to the kept server, and those of them that can serve no more (closed by
    // the server, or out of step after bytes that no request asked for).
    std::set<int> m_sockets;
    std::set<int> m_closedByServer;
};
