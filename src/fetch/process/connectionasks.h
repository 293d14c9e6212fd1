// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// The connections the process asks of the program on the control socket, each under a ticket
// that the answer repeats. A question waits here, rather than hold up the fetcher's loop, while
// the program is too busy to read it.
class ConnectionAsks
{
public:
    explicit ConnectionAsks(int control);

    // Asks for a connection for this download (0 for the warm-up) to the address, and sends what
    // it can; 0 when the address is longer than a question holds, otherwise its ticket.
    uint32_t ask(uint64_t download, const std::string &address);
    // The question of a download that no longer waits: unsent, it goes no more.
    void forget(uint32_t ticket);
    // Sends what waits, as far as the program reads it; false once the program has gone.
    bool flush();
    bool waiting() const { return !m_asks.empty(); }

private:
    struct Ask
    {
        uint32_t ticket;
        std::string message;
    };

    const int m_control;
    std::deque<Ask> m_asks;
    uint32_t m_lastTicket = 0;
};
