// SPDX-License-Identifier: MIT
#include "fetch/client/endpoint.h"

#include "fetch/protocol.h"

namespace QtEndpoint {

uint16_t portOf(const QUrl &address)
{
    return uint16_t(address.port(FetchProtocol::defaultPortOf(address.scheme().toStdString())));
}

QByteArray hostOf(const QUrl &address)
{
    // QUrl writes an IPv6 host bare; in a server's name it stands in brackets, as in an address.
    const QByteArray host = address.host(QUrl::FullyEncoded).toLatin1();
    return host.contains(':') ? '[' + host + ']' : host;
}

QByteArray serverOf(const QUrl &address)
{
    return address.scheme().toLatin1() + "://" + hostOf(address) + ':'
        + QByteArray::number(portOf(address));
}

QUrl proxyUrlOf(QByteArray proxy)
{
    if (!proxy.contains("://"))
        proxy.prepend(QByteArray(FetchProtocol::ProxyDefaultScheme.data(),
                                 qsizetype(FetchProtocol::ProxyDefaultScheme.size()))
                      + "://");
    return QUrl::fromEncoded(proxy, QUrl::StrictMode);
}

uint16_t proxyPortOf(const QUrl &proxy)
{
    return uint16_t(proxy.port(FetchProtocol::proxyDefaultPortOf(proxy.scheme().toStdString())));
}

} // namespace QtEndpoint
