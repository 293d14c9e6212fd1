// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QUrl>
#include <cstdint>

// The servers of web addresses and proxies as the program reads them, with QUrl, in the form both
// ends compare servers (FetchProtocol's).
namespace QtEndpoint {

// The port of a web address: its own, or its scheme's.
uint16_t portOf(const QUrl &address);
// The host in lower case and ASCII, an IPv6 address in brackets.
QByteArray hostOf(const QUrl &address);
// "scheme://host:port".
QByteArray serverOf(const QUrl &address);

// A proxy as libcurl reads it: http when it names no scheme. Invalid when it cannot be read.
QUrl proxyUrlOf(QByteArray proxy);
// Its port: its own, or its scheme's default for a proxy.
uint16_t proxyPortOf(const QUrl &proxy);

} // namespace QtEndpoint
