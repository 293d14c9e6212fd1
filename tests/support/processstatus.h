// SPDX-License-Identifier: MIT
// The memory figures the kernel gives of a process, for the tests that bound what a download
// keeps.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <sys/types.h>

// A figure in KiB from the status of this process, or of another one: "VmRSS:", "VmHWM:"; 0 when
// there is none.
inline qint64 statusKb(const QByteArray &field, pid_t process = 0)
{
    QFile status(process ? QStringLiteral("/proc/%1/status").arg(process)
                         : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}
