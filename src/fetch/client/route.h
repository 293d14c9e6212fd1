// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <cstdint>

// Where a request to an address goes: its server, or the proxy the environment names for it,
// chosen as libcurl chooses (http_proxy, https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY,
// unless no_proxy or NO_PROXY names the host).
struct Route
{
    bool valid = false; // false for an address or a proxy that libcurl would refuse
    QByteArray host; // what to connect to
    uint16_t port = 0;
    // The proxy as libcurl is to use it, "" for none. SOCKS proxies resolve names themselves, as
    // the process resolves none.
    QByteArray proxy;

    static Route to(const QUrl &address, const QList<QByteArray> &environment);
};
