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
    row("127.0.0.1", Local);
    row("127.255.255.254", Local);
    row("0.0.0.0", Local);
    row("0.1.2.3", Local);
    row("::1", Local);
    row("::", Local);
    row("::ffff:127.0.0.1", Local);
    row("::ffff:0.0.0.0", Local);
    row("10.0.0.1", Private);
    row("10.255.255.255", Private);
    row("172.16.0.1", Private);
    row("172.31.255.255", Private);
    row("192.168.1.1", Private);
    row("169.254.169.254", Private);
    row("::ffff:10.77.0.1", Private);
    row("::ffff:192.168.0.1", Private);
    row("fc00::1", Private);
    row("fdff:ffff::1", Private);
    row("fe80::1", Private);
    row("febf::1", Private);
    row("fec0::1", Private);
    row("203.0.113.7", Public);
    row("8.8.8.8", Public);
    row("1.0.0.0", Public);
    row("126.255.255.255", Public);
    row("128.0.0.0", Public);
    row("9.255.255.255", Public);
    row("11.0.0.0", Public);
    row("172.15.255.255", Public);
    row("172.32.0.0", Public);
    row("192.167.255.255", Public);
    row("192.169.0.0", Public);
    row("169.253.255.255", Public);
    row("::ffff:203.0.113.7", Public);
    row("2001:db8::1", Public);
    row("2a00:1450::1", Public);
    row("fbff::1", Public);
    row("fe00::1", Public);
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
