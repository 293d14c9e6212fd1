// SPDX-License-Identifier: MIT
// Tests run from folders of their own: they use the fetcher of the same build. Their servers
// listen on ports the system chooses, which its sandbox lets the fetcher reach.
#include "fetch/client/fetchservice.h"

#include <QFile>

namespace {

void useBuiltFetcher()
{
    FetchService::Configuration configuration;
    configuration.program = QStringLiteral(VELQUIN_FETCH_PROGRAM);
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    const QList<QByteArray> bounds = range.open(QIODevice::ReadOnly)
        ? range.readAll().simplified().split(' ')
        : QList<QByteArray>();
    if (bounds.size() == 2)
        configuration.extraPorts.emplace_back(uint16_t(bounds[0].toUInt()),
                                              uint16_t(bounds[1].toUInt()));
    else
        configuration.extraPorts.emplace_back(1024, 65535);
    FetchService::configure(std::move(configuration));
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(useBuiltFetcher)
