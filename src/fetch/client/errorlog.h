// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// What a fetcher writes on its standard error, as lines for the program's own log: control
// characters removed, lines and the whole bounded.
class ErrorLog
{
public:
    static constexpr qsizetype MaxLine = 512;
    static constexpr qsizetype MaxTotal = 64 * 1024;

    explicit ErrorLog(int pipe)
        : m_pipe(pipe)
    { }
    int pipe() const { return m_pipe; }
    void close();

    // False once the fetcher closed it.
    bool read();

private:
    void flush();

    int m_pipe;
    QByteArray m_line;
    qsizetype m_total = 0;
    bool m_cut = false;
};
