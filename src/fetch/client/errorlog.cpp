// SPDX-License-Identifier: MIT
#include "fetch/client/errorlog.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unistd.h>

void ErrorLog::close()
{
    ::close(m_pipe);
    m_pipe = -1;
}

bool ErrorLog::read()
{
    char buffer[4096];
    const ssize_t got = ::read(m_pipe, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    for (const char c : std::string_view(buffer, size_t(std::max<ssize_t>(got, 0)))) {
        if (c == '\n') {
            flush();
        } else if (m_total < MaxTotal) {
            ++m_total;
            const auto byte = static_cast<unsigned char>(c);
            if (m_line.size() < MaxLine && (byte >= 0x20 || c == '\t') && byte != 0x7f)
                m_line += c == '\t' ? ' ' : c;
        }
    }
    if (got == 0)
        flush();
    return got > 0;
}

void ErrorLog::flush()
{
    if (!m_line.isEmpty()) {
        // The process names itself in its own messages; the program names it here.
        if (m_line.startsWith("velquin-fetch: "))
            m_line.remove(0, 15);
        qWarning("velquin-fetch: %s", m_line.constData());
    } else if (m_total >= MaxTotal && !m_cut) {
        qWarning("velquin-fetch: more on standard error, not shown");
        m_cut = true;
    }
    m_line.clear();
}
