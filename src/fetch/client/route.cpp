// SPDX-License-Identifier: MIT
#include "fetch/client/route.h"

#include "fetch/client/endpoint.h"

using namespace Qt::StringLiterals;

namespace {

QByteArray variable(const QList<QByteArray> &environment, const char *name)
{
    const QByteArray prefix = QByteArray(name) + '=';
    for (const QByteArray &entry : environment) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size());
    }
    return {};
}

// no_proxy: "*", or hosts and domains separated by commas or spaces.
bool bypassesProxy(const QByteArray &host, const QByteArray &noProxy)
{
    const QByteArray list = noProxy.trimmed();
    if (list == "*")
        return true;
    for (QByteArray entry : list.split(',')) {
        entry = entry.trimmed().toLower();
        while (entry.startsWith('.'))
            entry.remove(0, 1);
        if (!entry.isEmpty() && (host == entry || host.endsWith(QByteArray('.' + entry))))
            return true;
    }
    return false;
}

} // namespace

Route Route::to(const QUrl &address, const QList<QByteArray> &environment)
{
    Route route;
    const QString scheme = address.scheme();
    const QByteArray host = address.host(QUrl::FullyEncoded).toLatin1().toLower();
    if ((scheme != u"http"_s && scheme != u"https"_s) || host.isEmpty())
        return route;
    QByteArray proxy;
    if (scheme == u"http"_s)
        proxy = variable(environment, "http_proxy");
    else
        proxy = variable(environment, "https_proxy");
    if (proxy.isEmpty() && scheme == u"https"_s)
        proxy = variable(environment, "HTTPS_PROXY");
    for (const char *name : {"all_proxy", "ALL_PROXY"}) {
        if (proxy.isEmpty())
            proxy = variable(environment, name);
    }
    QByteArray noProxy = variable(environment, "no_proxy");
    if (noProxy.isEmpty())
        noProxy = variable(environment, "NO_PROXY");
    if (proxy.isEmpty() || bypassesProxy(host, noProxy)) {
        route.valid = true;
        route.host = host;
        route.port = QtEndpoint::portOf(address);
        return route;
    }
    QUrl proxyUrl = QtEndpoint::proxyUrlOf(proxy);
    const QString proxyScheme = proxyUrl.scheme().toLower();
    // The SOCKS forms that hand the name to the proxy.
    if (proxyScheme == u"socks5"_s)
        proxyUrl.setScheme(u"socks5h"_s);
    else if (proxyScheme == u"socks4"_s || proxyScheme == u"socks"_s)
        proxyUrl.setScheme(u"socks4a"_s);
    else if (proxyScheme != u"http"_s && proxyScheme != u"https"_s && proxyScheme != u"socks5h"_s
             && proxyScheme != u"socks4a"_s)
        return route;
    if (!proxyUrl.isValid() || proxyUrl.host().isEmpty())
        return route;
    route.valid = true;
    route.host = proxyUrl.host(QUrl::FullyEncoded).toLatin1();
    route.port = QtEndpoint::proxyPortOf(proxyUrl);
    route.proxy = proxyUrl.toEncoded();
    return route;
}
