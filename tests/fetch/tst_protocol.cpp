// SPDX-License-Identifier: MIT
// The messages between the program and velquin-fetch: each parser against what its socket may
// carry, a download's replies in their order, and whole messages through a real socket pair,
// descriptors included.
#include "fetch/replystream.h"
#include "support/rawmessage.h"

#include <QTest>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace FetchProtocol;

namespace {

QByteArray bytesOf(const void *header, std::size_t size, const QByteArray &texts = {})
{
    return QByteArray(static_cast<const char *>(header), qsizetype(size)) + texts;
}

QByteArray reply(MessageKind kind, Outcome outcome = Outcome::Ok, int64_t status = 0)
{
    Reply made;
    made.kind = kind;
    made.outcome = outcome;
    made.status = status;
    if (kind == MessageKind::Picture)
        made.canvas = {10, 10};
    return bytesOf(&made, sizeof made);
}

// A 10 x 10 canvas in a 137 x 121 pane at scale 1.5 comes in frames of 15 x 15 pixels.
constexpr int FrameBytes = 15 * 15 * 4;

QByteArray frame(uint32_t index, int offset, int bytes, int32_t delayMs = 100)
{
    Reply made;
    made.kind = MessageKind::Frame;
    made.frame = index;
    made.offset = uint32_t(offset);
    made.delayMs = delayMs;
    return bytesOf(&made, sizeof made, QByteArray(bytes, '\x80'));
}

QByteArray connectionRequest(MessageKind kind, const QByteArray &address)
{
    ConnectionRequest request;
    request.kind = kind;
    request.download = 1;
    request.ticket = 7;
    request.addressBytes = uint32_t(address.size());
    return bytesOf(&request, sizeof request, address);
}

QByteArray connection(Outcome outcome, const QByteArray &peer = {})
{
    Connection answer;
    answer.ticket = 7;
    answer.outcome = outcome;
    answer.peerBytes = uint32_t(peer.size());
    return bytesOf(&answer, sizeof answer, peer);
}

} // namespace

class TestProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void repliesInTheirOrder_data();
    void repliesInTheirOrder();
    void connectionRequests_data();
    void connectionRequests();
    void connectionsCarryTheirOutcomes();
    void throughASocketPair_data();
    void throughASocketPair();
};

void TestProtocol::repliesInTheirOrder_data()
{
    // A download's replies; how many the stream takes before it refuses one (all of them when
    // the download is sound).
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<int>("taken");
    const QByteArray accepted = reply(MessageKind::Accepted);
    const QByteArray picture = reply(MessageKind::Picture);
    const QByteArray ok = reply(MessageKind::Done, Outcome::Ok, 200);
    const QByteArray whole = frame(0, 0, FrameBytes);
    QTest::newRow("a whole download") << QList {accepted, picture, whole, ok} << 4;
    QTest::newRow("a frame in pieces")
        << QList {accepted, picture, frame(0, 0, 400), frame(0, 400, FrameBytes - 400), ok} << 5;
    QTest::newRow("a failure before the picture")
        << QList {accepted, reply(MessageKind::Done, Outcome::HttpStatus, 404)} << 2;
    QTest::newRow("a failure after frames, which keeps them")
        << QList {accepted, picture, whole, reply(MessageKind::Done, Outcome::TimedOut)} << 4;
    QTest::newRow("a refusal passed on from the broker")
        << QList {accepted, reply(MessageKind::Done, Outcome::Rebinding)} << 2;
    QTest::newRow("nothing before Accepted") << QList {picture} << 0;
    QTest::newRow("a frame before the picture") << QList {accepted, whole} << 1;
    QTest::newRow("a second picture") << QList {accepted, picture, picture} << 2;
    QTest::newRow("success without a frame") << QList {accepted, picture, ok} << 2;
    QTest::newRow("success without a picture") << QList {accepted, ok} << 1;
    QTest::newRow("Done inside a frame") << QList {accepted, picture, frame(0, 0, 400), ok} << 3;
    QTest::newRow("a frame past its size")
        << QList {accepted, picture, frame(0, 0, FrameBytes + 4)} << 2;
    QTest::newRow("a piece out of place")
        << QList {accepted, picture, frame(0, 0, 400), frame(0, 800, 400)} << 3;
    QTest::newRow("a frame's delay changing within it")
        << QList {accepted, picture, frame(0, 0, 400), frame(0, 400, FrameBytes - 400, 40)} << 3;
    QTest::newRow("a frame index skipped")
        << QList {accepted, picture, whole, frame(2, 0, FrameBytes)} << 3;
    QTest::newRow("anything after Done") << QList {accepted, picture, whole, ok, whole} << 4;
    QTest::newRow("a kind of no reply")
        << QList {accepted, reply(MessageKind::ConnectionRequest)} << 1;
    QTest::newRow("an unknown kind") << QList {accepted, reply(MessageKind(99))} << 1;
    QTest::newRow("an unknown outcome")
        << QList {accepted, reply(MessageKind::Done, Outcome(99))} << 1;
    QTest::newRow("the program's own outcome")
        << QList {accepted, reply(MessageKind::Done, Outcome::Cancelled)} << 1;
    QTest::newRow("an HTTP failure without its status")
        << QList {accepted, reply(MessageKind::Done, Outcome::HttpStatus)} << 1;
    QTest::newRow("a status that is none")
        << QList {accepted, reply(MessageKind::Done, Outcome::HttpStatus, 600)} << 1;
    QTest::newRow("half a header") << QList {accepted, reply(MessageKind::Done).left(10)} << 1;
}

void TestProtocol::repliesInTheirOrder()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, taken);
    ReplyStream stream({137, 121}, 1.5);
    int count = 0;
    bool refused = false;
    for (const QByteArray &message : replies) {
        const auto next = stream.next({message.constData(), std::size_t(message.size())}, 0);
        if (!next)
            refused = true;
        // Once one is refused, so is every later one.
        QVERIFY(!next || !refused);
        count += next ? 1 : 0;
    }
    QCOMPARE(count, taken);
}

void TestProtocol::connectionRequests_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("descriptors");
    // Empty when it is taken.
    QTest::addColumn<QString>("refusal");
    const QByteArray address = "http://forum.example/ForumGif/Cell.gif";
    const QByteArray sound = connectionRequest(MessageKind::ConnectionRequest, address);
    QTest::newRow("sound") << sound << 0 << QString();
    QTest::newRow("empty") << QByteArray() << 0 << u"an empty message"_s;
    QTest::newRow("short") << sound.left(6) << 0 << u"a message too short for its kind"_s;
    QTest::newRow("an unknown kind") << connectionRequest(MessageKind(99), address) << 0
                                     << u"a message of no kind the process may send"_s;
    QTest::newRow("a kind of the program's") << connectionRequest(MessageKind::Fetch, address) << 0
                                             << u"a message of no kind the process may send"_s;
    QTest::newRow("with a descriptor") << sound << 1 << u"a descriptor where none belongs"_s;
    QTest::newRow("an address longer than said")
        << sound + "x" << 0 << u"an address of the wrong size"_s;
    QTest::newRow("no address") << connectionRequest(MessageKind::ConnectionRequest, {}) << 0
                                << u"an address of the wrong size"_s;
    QTest::newRow("a null in the address")
        << connectionRequest(MessageKind::ConnectionRequest, QByteArray("http://a\0b", 10)) << 0
        << u"an address of the wrong size"_s;
    const QByteArray huge(int(MaxMessageBytes), 'a');
    QTest::newRow("past the largest message")
        << connectionRequest(MessageKind::ConnectionRequest, huge) << 0
        << u"a message past the largest"_s;
}

void TestProtocol::connectionRequests()
{
    QFETCH(QByteArray, message);
    QFETCH(int, descriptors);
    QFETCH(QString, refusal);
    std::string_view why;
    const auto parsed = parseConnectionRequest({message.constData(), std::size_t(message.size())},
                                               descriptors, &why);
    QCOMPARE(QString::fromLatin1(why.data(), qsizetype(why.size())), refusal);
    QCOMPARE(parsed.has_value(), refusal.isEmpty());
    if (parsed)
        QCOMPARE(parsed->address, std::string_view("http://forum.example/ForumGif/Cell.gif"));
}

void TestProtocol::connectionsCarryTheirOutcomes()
{
    // Every outcome of the table: in an answer to a connection exactly when the table says so,
    // with a descriptor and a numeric peer for Ok alone.
    for (const OutcomeRule &rule : outcomeRules) {
        const bool ok = rule.outcome == Outcome::Ok;
        const QByteArray answer = connection(rule.outcome, ok ? "203.0.113.7" : "");
        const auto parsed
            = parseConnection({answer.constData(), std::size_t(answer.size())}, ok ? 1 : 0);
        QVERIFY2(parsed.has_value() == bool(rule.carriers & InConnection), rule.name.data());
    }
    const QByteArray named = connection(Outcome::Ok, "forum.example");
    QVERIFY(!parseConnection({named.constData(), std::size_t(named.size())}, 1));
    const QByteArray refusedWithPeer = connection(Outcome::Rebinding, "203.0.113.7");
    QVERIFY(
        !parseConnection({refusedWithPeer.constData(), std::size_t(refusedWithPeer.size())}, 0));
    const QByteArray unknown = connection(Outcome(99));
    QVERIFY(!parseConnection({unknown.constData(), std::size_t(unknown.size())}, 0));
}

void TestProtocol::throughASocketPair_data()
{
    // What is sent, with how many descriptors; what receive() then returns (-1 for a refusal)
    // and how many descriptors it says came.
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("sentDescriptors");
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("descriptors");
    const QByteArray done = reply(MessageKind::Done, Outcome::Ok, 200);
    QTest::newRow("a message") << done << 0 << int(done.size()) << 0;
    QTest::newRow("with a descriptor") << done << 1 << int(done.size()) << 1;
    QTest::newRow("with more descriptors than it may") << done << 3 << int(done.size()) << 3;
    // On this socket an empty message reads as the end would: the watcher tells them apart.
    QTest::newRow("empty") << QByteArray() << 0 << 0 << 0;
    QTest::newRow("longer than the buffer")
        << QByteArray(int(MaxMessageBytes) + 1, 'x') << 2 << -1 << 2;
}

void TestProtocol::throughASocketPair()
{
    QFETCH(QByteArray, message);
    QFETCH(int, sentDescriptors);
    QFETCH(int, received);
    QFETCH(int, descriptors);
    int pair[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Sent with as many copies of spare as asked for.
    const std::vector<int> copies(std::size_t(sentDescriptors), spare);
    QCOMPARE(RawMessage::send(pair[0], {message.constData(), std::size_t(message.size())}, copies),
             ssize_t(message.size()));

    std::vector<char> buffer(MaxMessageBytes);
    int first = -1;
    int count = -1;
    const ssize_t got = receive(pair[1], buffer.data(), buffer.size(), &first, &count);
    QCOMPARE(int(got), received);
    QCOMPARE(count, descriptors);
    // Only the first descriptor is handed over, and only with a message taken whole; the others
    // are closed.
    QCOMPARE(first >= 0, got >= 0 && descriptors > 0);
    if (first >= 0) {
        QVERIFY(fcntl(first, F_GETFD) & FD_CLOEXEC);
        close(first);
    }
    if (got >= 0)
        QCOMPARE(QByteArray(buffer.data(), qsizetype(got)), message);
    for (const int end : {pair[0], pair[1], spare})
        close(end);
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
