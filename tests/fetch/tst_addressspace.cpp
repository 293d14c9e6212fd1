// SPDX-License-Identifier: MIT
// Which network an address belongs to, for the rule that keeps a download from leading into a
// more private one. Spellings such as 127.1 or 2130706433 reach this rule as the addresses
// they resolve to, so the table lists addresses.
#include "fetch/client/addressspace.h"

#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>

using namespace Qt::StringLiterals;

class TestAddressSpace : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void spaces_data();
    void spaces();
    void onlyTheWebFamiliesArePublic();
};

void TestAddressSpace::spaces_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<AddressSpace>("space");
    const auto row = [](const char *address, AddressSpace space) {
        QTest::newRow(address) << QString::fromLatin1(address) << space;
    };
    using enum AddressSpace;
    // Each range: its first and last address, and the addresses just outside it.
    row("0.0.0.0", Local);
    row("0.1.2.3", Local);
    row("0.255.255.255", Local);
    row("1.0.0.0", Public);
    row("9.255.255.255", Public);
    row("10.0.0.0", Private);
    row("10.255.255.255", Private);
    row("11.0.0.0", Public);
    row("100.63.255.255", Public);
    row("100.64.0.0", Private);
    row("100.100.100.100", Private);
    row("100.127.255.255", Private);
    row("100.128.0.0", Public);
    row("126.255.255.255", Public);
    row("127.0.0.0", Local);
    row("127.0.0.1", Local);
    row("127.255.255.255", Local);
    row("128.0.0.0", Public);
    row("169.253.255.255", Public);
    row("169.254.0.0", Private);
    row("169.254.169.254", Private);
    row("169.254.255.255", Private);
    row("169.255.0.0", Public);
    row("172.15.255.255", Public);
    row("172.16.0.0", Private);
    row("172.31.255.255", Private);
    row("172.32.0.0", Public);
    row("191.255.255.255", Public);
    row("192.0.0.0", Private);
    // Globally reachable in the registry, but anycast that the nearest gateway answers.
    row("192.0.0.9", Private);
    row("192.0.0.10", Private);
    row("192.0.0.255", Private);
    row("192.0.1.0", Public);
    row("192.167.255.255", Public);
    row("192.168.0.0", Private);
    row("192.168.1.1", Private);
    row("192.168.255.255", Private);
    row("192.169.0.0", Public);
    row("198.17.255.255", Public);
    row("198.18.0.0", Private);
    row("198.19.255.255", Private);
    row("198.20.0.0", Public);
    row("223.255.255.255", Public);
    row("224.0.0.0", Private);
    row("239.255.255.255", Private);
    row("240.0.0.0", Private);
    row("255.255.255.254", Private);
    row("255.255.255.255", Private);
    // Documentation, where the tests stand public servers; and what the registry calls
    // globally reachable.
    row("192.0.2.0", Public);
    row("192.0.2.255", Public);
    row("198.51.100.1", Public);
    row("203.0.113.7", Public);
    row("192.31.196.1", Public);
    row("192.52.193.1", Public);
    row("192.88.99.1", Public);
    row("192.175.48.1", Public);
    row("8.8.8.8", Public);

    row("::", Local);
    row("::1", Local);
    // IPv4-compatible: by the address it carries.
    row("::2", Local);
    row("::8.8.8.8", Public);
    row("::10.0.0.1", Private);
    row("::127.0.0.1", Local);
    row("::255.255.255.255", Private);
    row("::1:0:0", Public);
    // IPv4-mapped.
    row("::fffe:ffff:ffff", Public);
    row("::ffff:0.0.0.0", Local);
    row("::ffff:127.0.0.1", Local);
    row("::ffff:10.77.0.1", Private);
    row("::ffff:100.64.0.1", Private);
    row("::ffff:192.168.0.1", Private);
    row("::ffff:198.18.0.1", Private);
    row("::ffff:203.0.113.7", Public);
    row("::ffff:255.255.255.255", Private);
    row("0:0:0:1::", Public);
    // NAT64's well-known prefix.
    row("64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("64:ff9b::", Local);
    row("64:ff9b::8.8.8.8", Public);
    row("64:ff9b::10.0.0.1", Private);
    row("64:ff9b::127.0.0.1", Local);
    row("64:ff9b::ffff:ffff", Private);
    row("64:ff9b::1:0:0", Public);
    // NAT64 of the operator's own: never more open than private.
    row("64:ff9b:0:ffff:ffff:ffff:ffff:ffff", Public);
    row("64:ff9b:1::", Local);
    row("64:ff9b:1::8.8.8.8", Private);
    row("64:ff9b:1:ab::8.8.8.8", Private);
    row("64:ff9b:1::10.0.0.1", Private);
    row("64:ff9b:1::127.0.0.1", Local);
    row("64:ff9b:1:ffff:ffff:ffff:ffff:ffff", Private);
    row("64:ff9b:2::8.8.8.8", Public);
    // Discard-only and the dummy prefix.
    row("ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("100::", Private);
    row("100::ffff:ffff:ffff:ffff", Private);
    row("100:0:0:1::", Private);
    row("100:0:0:1:ffff:ffff:ffff:ffff", Private);
    row("100:0:0:2::", Public);
    // IETF protocol assignments, what the registry calls globally reachable in them included.
    row("2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("2001:1::", Private);
    row("2001:1::1", Private);
    row("2001:2::1", Private);
    row("2001:3::1", Private);
    row("2001:4:112::1", Private);
    row("2001:20::1", Private);
    row("2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("2001:200::", Public);
    // Teredo: by the more private of its server (bits 32 to 63) and its client (the last 32
    // bits, inverted).
    row("2001:0:4136:e378:8000:63bf:f7f7:f7f7", Public);
    row("2001:0:4136:e378:8000:63bf:3f57:fefe", Private);
    row("2001:0:4136:e378:8000:63bf:80ff:fffe", Local);
    row("2001:0:a00:1:8000:63bf:f7f7:f7f7", Private);
    row("2001:0:7f00:1:8000:63bf:f7f7:f7f7", Local);
    row("2001::", Local);
    row("2001:0:ffff:ffff:ffff:ffff:ffff:ffff", Local);
    // 6to4: by the address in bits 16 to 47.
    row("2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("2002::", Local);
    row("2002:808:808::1", Public);
    row("2002:a00:1::1", Private);
    row("2002:6440:1::1", Private);
    row("2002:7f00:1::1", Local);
    row("2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("2003::", Public);
    // Documentation stays public, as in IPv4.
    row("2001:db8::1", Public);
    row("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("3fff::1", Public);
    row("2a00:1450::1", Public);
    // SRv6 segment identifiers.
    row("5eff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("5f00::", Private);
    row("5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("5f01::", Public);
    // Unique local, link-local, site-local, multicast.
    row("fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("fc00::", Private);
    row("fc00::1", Private);
    row("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("fe00::", Public);
    row("fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Public);
    row("fe80::", Private);
    row("fe80::1", Private);
    row("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("fec0::", Private);
    row("feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
    row("ff00::", Private);
    row("ff02::1", Private);
    row("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Private);
}

void TestAddressSpace::spaces()
{
    QFETCH(QString, address);
    QFETCH(AddressSpace, space);
    const QByteArray text = address.toLatin1();
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    const sockaddr *socketAddress = nullptr;
    if (inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        socketAddress = reinterpret_cast<const sockaddr *>(&v4);
    } else {
        QCOMPARE(inet_pton(AF_INET6, text.constData(), &v6.sin6_addr), 1);
        v6.sin6_family = AF_INET6;
        socketAddress = reinterpret_cast<const sockaddr *>(&v6);
    }
    QCOMPARE(addressSpaceOf(socketAddress), space);
}

void TestAddressSpace::onlyTheWebFamiliesArePublic()
{
    sockaddr unix {};
    unix.sa_family = AF_UNIX;
    QCOMPARE(addressSpaceOf(&unix), AddressSpace::Local);
    // The order the rule compares by: a download may go left, never right.
    QVERIFY(AddressSpace::Public < AddressSpace::Private);
    QVERIFY(AddressSpace::Private < AddressSpace::Local);
}

QTEST_GUILESS_MAIN(TestAddressSpace)
#include "tst_addressspace.moc"
