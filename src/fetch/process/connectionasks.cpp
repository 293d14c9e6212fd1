// SPDX-License-Identifier: MIT
#include "fetch/process/connectionasks.h"

#include "fetch/protocol.h"

#include <algorithm>
#include <cerrno>

ConnectionAsks::ConnectionAsks(int control)
    : m_control(control)
{ }

uint32_t ConnectionAsks::ask(uint64_t download, const std::string &address)
{
    FetchProtocol::ConnectionRequest request;
    // A redirect's address may be longer than a message holds.
    if (address.size() > FetchProtocol::MaxMessageBytes - sizeof request)
        return 0;
    if (++m_lastTicket == 0)
        ++m_lastTicket;
    request.download = download;
    request.ticket = m_lastTicket;
    request.addressBytes = uint32_t(address.size());
    std::string message(reinterpret_cast<const char *>(&request), sizeof request);
    message += address;
    m_asks.push_back({m_lastTicket, std::move(message)});
    flush();
    return m_lastTicket;
}

void ConnectionAsks::forget(uint32_t ticket)
{
    if (ticket != 0)
        std::erase_if(m_asks, [ticket](const Ask &ask) { return ask.ticket == ticket; });
}

bool ConnectionAsks::flush()
{
    while (!m_asks.empty()) {
        const std::string &message = m_asks.front().message;
        if (!FetchProtocol::send(m_control, message.data(), message.size()))
            return errno == EAGAIN || errno == EWOULDBLOCK;
        m_asks.pop_front();
    }
    return true;
}
