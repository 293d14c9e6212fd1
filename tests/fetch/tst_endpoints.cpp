// SPDX-License-Identifier: MIT
// The program reads a server's address with QUrl, the process with libcurl: for every address
// and proxy of the table, both must name the same server, or the kept connection would be one
// server to the program and another to the process.
#include "fetch/client/endpoint.h"
#include "fetch/process/endpoint.h"

#include <QTest>
#include <algorithm>

using namespace Qt::StringLiterals;

class TestEndpoints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serverOfAddress_data();
    void serverOfAddress();
    void proxy_data();
    void proxy();
};

void TestEndpoints::serverOfAddress_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("server");

    QTest::newRow("http") << u"http://forum.example/ForumGif/Cell.gif"_s
                          << "http://forum.example:80"_ba;
    QTest::newRow("https") << u"https://forum.example/ForumGif/"_s
                           << "https://forum.example:443"_ba;
    QTest::newRow("explicit port")
        << u"http://forum.example:8642/ForumGif/"_s << "http://forum.example:8642"_ba;
    QTest::newRow("default port written")
        << u"https://forum.example:443/x.gif"_s << "https://forum.example:443"_ba;
    QTest::newRow("https on port 80")
        << u"https://forum.example:80/"_s << "https://forum.example:80"_ba;
    QTest::newRow("upper case") << u"HTTP://Forum.EXAMPLE:8080/ForumGif/"_s
                                << "http://forum.example:8080"_ba;
    QTest::newRow("userinfo") << u"http://user:secret@forum.example:81/ForumGif/"_s
                              << "http://forum.example:81"_ba;
    QTest::newRow("query and fragment")
        << u"http://forum.example/a.gif?x=1#top"_s << "http://forum.example:80"_ba;
    QTest::newRow("IPv4") << u"http://127.0.0.1:8642/ForumGif/"_s << "http://127.0.0.1:8642"_ba;
    QTest::newRow("IPv6 loopback") << u"http://[::1]:8642/ForumGif/"_s << "http://[::1]:8642"_ba;
    QTest::newRow("IPv6 upper case")
        << u"https://[2001:DB8::1]/"_s << "https://[2001:db8::1]:443"_ba;
    QTest::newRow("IDN") << u"http://bücher.example/ForumGif/"_s
                         << "http://xn--bcher-kva.example:80"_ba;
    QTest::newRow("IDN upper case")
        << u"https://BÜCHER.example:8443/"_s << "https://xn--bcher-kva.example:8443"_ba;
    QTest::newRow("IDN in ASCII") << u"http://xn--bcher-kva.example/"_s
                                  << "http://xn--bcher-kva.example:80"_ba;
}

void TestEndpoints::serverOfAddress()
{
    QFETCH(QString, written);
    QFETCH(QByteArray, server);

    // What the program reads, and sends the process: its encoded form.
    const QUrl address(written);
    QCOMPARE(QtEndpoint::serverOf(address), server);
    const QByteArray sent = address.toEncoded();
    QCOMPARE(QString::fromStdString(CurlEndpoint::serverOf(sent.toStdString())),
             QString::fromLatin1(server));
    // A redirect's address, as a server wrote it, reaches each end as it is.
    const bool ascii
        = std::all_of(written.cbegin(), written.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        const QByteArray raw = written.toLatin1();
        QCOMPARE(QtEndpoint::serverOf(QUrl::fromEncoded(raw, QUrl::StrictMode)), server);
        QCOMPARE(QString::fromStdString(CurlEndpoint::serverOf(raw.toStdString())),
                 QString::fromLatin1(server));
    }
}

void TestEndpoints::proxy_data()
{
    QTest::addColumn<QByteArray>("proxy");
    QTest::addColumn<QByteArray>("scheme");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("bare name") << "proxy.example"_ba
                               << "http"_ba
                               << "proxy.example"_ba << 1080;
    QTest::newRow("name and port") << "proxy.example:3128"_ba
                                   << "http"_ba
                                   << "proxy.example"_ba << 3128;
    QTest::newRow("http") << "http://proxy.example"_ba
                          << "http"_ba
                          << "proxy.example"_ba << 1080;
    QTest::newRow("https") << "https://proxy.example"_ba
                           << "https"_ba
                           << "proxy.example"_ba << 443;
    QTest::newRow("https with port") << "https://proxy.example:8443"_ba
                                     << "https"_ba
                                     << "proxy.example"_ba << 8443;
    QTest::newRow("upper case") << "HTTPS://PROXY.Example:8443/"_ba
                                << "https"_ba
                                << "proxy.example"_ba << 8443;
    QTest::newRow("socks") << "socks5h://proxy.example"_ba
                           << "socks5h"_ba
                           << "proxy.example"_ba << 1080;
    QTest::newRow("userinfo") << "http://user:secret@proxy.example:3128"_ba
                              << "http"_ba
                              << "proxy.example"_ba << 3128;
    QTest::newRow("userinfo without scheme") << "user:secret@proxy.example"_ba
                                             << "http"_ba
                                             << "proxy.example"_ba << 1080;
    QTest::newRow("IPv4") << "10.0.0.1:8080"_ba
                          << "http"_ba
                          << "10.0.0.1"_ba << 8080;
    QTest::newRow("IPv6") << "http://[::1]"_ba
                          << "http"_ba
                          << "[::1]"_ba << 1080;
    QTest::newRow("IPv6 without scheme") << "[fd00::1]:3128"_ba
                                         << "http"_ba
                                         << "[fd00::1]"_ba << 3128;
    QTest::newRow("IDN") << "http://xn--bcher-kva.example"_ba
                         << "http"_ba
                         << "xn--bcher-kva.example"_ba << 1080;
}

void TestEndpoints::proxy()
{
    QFETCH(QByteArray, proxy);
    QFETCH(QByteArray, scheme);
    QFETCH(QByteArray, host);
    QFETCH(int, port);

    const QUrl program = QtEndpoint::proxyUrlOf(proxy);
    QVERIFY(program.isValid());
    QCOMPARE(program.scheme().toLatin1(), scheme);
    QCOMPARE(QtEndpoint::hostOf(program), host);
    QCOMPARE(int(QtEndpoint::proxyPortOf(program)), port);

    const auto process = CurlEndpoint::ofProxy(proxy.toStdString());
    QVERIFY(process);
    QCOMPARE(QByteArray::fromStdString(process->scheme), scheme);
    QCOMPARE(QByteArray::fromStdString(process->host), host);
    QCOMPARE(QByteArray::fromStdString(process->port), QByteArray::number(port));
}

QTEST_GUILESS_MAIN(TestEndpoints)
#include "tst_endpoints.moc"
