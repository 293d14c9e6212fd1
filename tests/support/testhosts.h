// SPDX-License-Identifier: MIT
// The hosts file of a test's own namespaces (support/networknamespace.sh), where a test moves a
// name from one address to another as a hostile name server would between two lookups.
#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <utility>

namespace TestHosts {

// Empty outside those namespaces: nothing is written then.
inline QString file()
{
    return qEnvironmentVariable("VELQUIN_TEST_HOSTS");
}

// Names the hosts with these addresses, this machine's names kept. Written in place: the file
// laid over /etc/hosts is this one, whatever its name points to.
inline bool name(const QList<std::pair<QString, QString>> &hosts)
{
    QFile hostsFile(file());
    if (file().isEmpty() || !hostsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray text = "# velquin test hosts\n127.0.0.1 localhost\n::1 localhost\n";
    for (const auto &[host, address] : hosts)
        text += address.toLatin1() + ' ' + host.toLatin1() + '\n';
    return hostsFile.write(text) == text.size();
}

} // namespace TestHosts
