// SPDX-License-Identifier: MIT
// The broker's verdicts, from its table alone: what each kind of request may ask for, how often,
// in which state, and the forum's network as the floor of every connection once it is known.
#include "fetch/client/admission.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Kind = Admission::Kind;
using Outcome = FetchProtocol::Outcome;
using Space = AddressSpace;

namespace {

// One request of the process: asked, and when spaces are given, resolved to addresses of those
// spaces and connected to the first the verdict allows. Without spaces it stays in progress.
struct Ask
{
    Kind kind = Kind::DownloadConnection;
    QString address;
    QList<Space> spaces;
    Outcome expected = Outcome::Ok;
};

Ask kept(const QString &address, QList<Space> spaces, Outcome expected = Outcome::Ok)
{
    return {Kind::KeptConnection, address, spaces, expected};
}
Ask forDownload(const QString &address, QList<Space> spaces, Outcome expected = Outcome::Ok)
{
    return {Kind::DownloadConnection, address, spaces, expected};
}

// The verdicts of one request, step by step, as the broker asks for them.
Outcome run(Admission &admission, uint64_t download, const Ask &ask)
{
    Admission::Question question;
    question.kind = ask.kind;
    question.download = ask.kind == Kind::KeptConnection ? 0 : download;
    question.address = QUrl(ask.address);
    const Admission::Verdict admitted = admission.judge(question);
    if (admitted.refusal || ask.spaces.isEmpty())
        return admitted.refusal.value_or(Outcome::Ok);
    question.attempt = admitted.attempt;
    question.step = Admission::Step::Resolved;
    question.spaces.assign(ask.spaces.begin(), ask.spaces.end());
    const Admission::Verdict resolved = admission.judge(question);
    Outcome outcome = resolved.refusal.value_or(Outcome::Ok);
    if (!resolved.refusal) {
        const auto first = std::find(resolved.allowed.begin(), resolved.allowed.end(), true);
        question.step = Admission::Step::Connected;
        question.spaces = {ask.spaces.at(first - resolved.allowed.begin())};
        outcome = admission.judge(question).refusal.value_or(Outcome::Ok);
    }
    admission.attemptEnded(admitted.attempt);
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(Ask)

class TestAdmission : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data();
    void verdicts();
    void floorLearnedByAnotherAttemptMeanwhile();
    void anotherFolderIsLearnedAnew();
    void tablesGiveEachNumberOnce();
};

void TestAdmission::verdicts_data()
{
    // The kept folder's address (none when empty) and the download the process runs (none when
    // empty); what the process asks, in order; the forum's network once they are answered.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("download");
    QTest::addColumn<QList<Ask>>("asks");
    QTest::addColumn<int>("floor"); // -1: not known

    const QString angel = u"http://forum.example/ForumGif/Angel.gif"_s;
    const QString cell = u"http://forum.example/ForumGif/Cell.gif"_s;
    const QString other = u"http://other.example/x.gif"_s;
    const int none = -1;
    const int publicFloor = int(Space::Public);
    const int privateFloor = int(Space::Private);
    const int localFloor = int(Space::Local);
    const Space pub = Space::Public;
    const Space priv = Space::Private;
    const Space local = Space::Local;

    // The forum's name moves into this machine or a private network after a public first
    // connection: every kind of connection to it is refused, and the floor stays.
    for (const Space moved : {local, priv}) {
        const char *to = moved == local ? "loopback" : "a private network";
        QTest::addRow("kept connection, then renamed to %s", to)
            << angel << QString()
            << QList<Ask> {kept(angel, {pub}), kept(angel, {moved}, Outcome::Rebinding)}
            << publicFloor;
        QTest::addRow("warm-up after the user is active, renamed to %s", to)
            << angel << QString()
            << QList<Ask> {kept(angel, {pub}), kept(angel, {moved}, Outcome::Rebinding),
                           kept(angel, {moved, pub})}
            << publicFloor;
        QTest::addRow("a download's first hop, renamed to %s", to)
            << angel << cell
            << QList<Ask> {kept(angel, {pub}), forDownload(cell, {moved}, Outcome::Rebinding)}
            << publicFloor;
        QTest::addRow("a retry, renamed to %s", to)
            << angel << cell
            << QList<Ask> {forDownload(cell, {pub}), forDownload(cell, {moved}, Outcome::Rebinding)}
            << publicFloor;
        QTest::addRow("a redirect by name, to %s", to)
            << angel << cell
            << QList<Ask> {forDownload(cell, {pub}),
                           forDownload(other, {moved}, Outcome::UnsafeRedirect)}
            << publicFloor;
    }
    QTest::newRow("a redirect to this machine by address, after the kept connection was refused")
        << angel << cell
        << QList<Ask> {kept(angel, {pub}), kept(angel, {local}, Outcome::Rebinding),
                       forDownload(cell, {pub}),
                       forDownload(u"http://127.0.0.1/x.gif"_s, {local}, Outcome::UnsafeRedirect),
                       forDownload(u"http://[::1]/x.gif"_s, {local}, Outcome::UnsafeRedirect)}
        << publicFloor;
    QTest::newRow("a name with public and private addresses: only the public ones")
        << angel << QString() << QList<Ask> {kept(angel, {pub}), kept(angel, {local, pub})}
        << publicFloor;
    QTest::newRow("a numeric public folder, known before any connection")
        << u"http://203.0.113.7/ForumGif/Angel.gif"_s << u"http://203.0.113.7/ForumGif/Cell.gif"_s
        << QList<Ask> {forDownload(u"http://203.0.113.7/ForumGif/Cell.gif"_s, {pub}),
                       forDownload(u"http://127.0.0.1/x.gif"_s, {local}, Outcome::UnsafeRedirect)}
        << publicFloor;
    // The user's own choice stands.
    QTest::newRow("a loopback folder reaches private networks")
        << u"http://127.0.0.1:8642/ForumGif/Angel.gif"_s
        << u"http://127.0.0.1:8642/ForumGif/Cell.gif"_s
        << QList<Ask> {kept(u"http://127.0.0.1:8642/ForumGif/Angel.gif"_s, {local}),
                       forDownload(u"http://127.0.0.1:8642/ForumGif/Cell.gif"_s, {local}),
                       forDownload(u"http://10.0.0.7/x.gif"_s, {priv})}
        << localFloor;
    QTest::newRow("a private folder by name, renamed into this machine")
        << angel << cell
        << QList<Ask> {kept(angel, {priv}), forDownload(cell, {priv}),
                       forDownload(cell, {local}, Outcome::Rebinding), forDownload(other, {pub})}
        << privateFloor;

    // What each kind may ask for, how often, in which state.
    QTest::newRow("a kept connection to another server")
        << angel << QString() << QList<Ask> {kept(other, {pub}, Outcome::NotKeptServer)} << none;
    QTest::newRow("a kept connection with no server kept")
        << QString() << QString() << QList<Ask> {kept(angel, {pub}, Outcome::NotKeptServer)}
        << none;
    QTest::newRow("more kept connections than the user's signs allow")
        << angel << QString()
        << QList<Ask> {kept(angel, {pub}), kept(angel, {pub}, Outcome::NoWarmUpLeft)}
        << publicFloor;
    QTest::newRow("a download not in flight")
        << angel << QString() << QList<Ask> {forDownload(cell, {pub}, Outcome::NotInFlight)}
        << none;
    QTest::newRow("a redirect before the first server was reached")
        << angel << cell << QList<Ask> {forDownload(other, {pub}, Outcome::UnsafeRedirect)} << none;
    QTest::newRow("https down to http")
        << QString() << u"https://forum.example/ForumGif/Cell.gif"_s
        << QList<Ask> {forDownload(u"https://forum.example/ForumGif/Cell.gif"_s, {pub}),
                       forDownload(u"http://other.example/x.gif"_s, {pub}, Outcome::UnsafeRedirect)}
        << none;
    QTest::newRow("a port that is neither the folder's nor a scheme's")
        << QString() << cell
        << QList<Ask> {forDownload(cell, {pub}),
                       forDownload(u"http://other.example:25/"_s, {pub}, Outcome::UnsafeRedirect)}
        << none;
    QTest::newRow("the folder's port on another server")
        << u"http://forum.example:8642/ForumGif/Angel.gif"_s << cell
        << QList<Ask> {forDownload(cell, {pub}),
                       forDownload(u"http://other.example:8642/"_s, {pub})}
        << none;
    QList<Ask> redirects {forDownload(cell, {pub})};
    for (int i = 1; i <= 6; ++i)
        redirects.append(forDownload(u"http://s%1.example/"_s.arg(i), {pub},
                                     i <= 5 ? Outcome::Ok : Outcome::TooManyRedirects));
    QTest::newRow("more servers than redirects") << QString() << cell << redirects << none;
    QList<Ask> flood;
    for (int i = 0; i < 13; ++i)
        flood.append(forDownload(cell, {pub}, i < 12 ? Outcome::Ok : Outcome::ConnectionsUsedUp));
    QTest::newRow("more connections than twice its servers") << QString() << cell << flood << none;
    QList<Ask> burst;
    for (int i = 0; i < 5; ++i)
        burst.append(forDownload(cell, {}, i < 4 ? Outcome::Ok : Outcome::BrokerBusy));
    QTest::newRow("more connections at once than are made") << QString() << cell << burst << none;
    QTest::newRow("not a web address")
        << QString() << cell
        << QList<Ask> {forDownload(u"file:///etc/passwd"_s, {local}, Outcome::NoRoute)} << none;
}

void TestAdmission::verdicts()
{
    QFETCH(QString, folder);
    QFETCH(QString, download);
    QFETCH(QList<Ask>, asks);
    QFETCH(int, floor);
    Admission admission;
    if (!folder.isEmpty())
        admission.keepConnection(QUrl(folder));
    const uint64_t started = download.isEmpty()
        ? 0
        : admission.downloadStarted(QUrl(download), std::chrono::seconds(8), 5);
    int number = 0;
    for (const Ask &ask : asks) {
        ++number;
        // The user's signs come between the kept connections.
        if (ask.kind == Kind::KeptConnection && number > 1 && ask.expected != Outcome::NoWarmUpLeft)
            admission.userActive();
        const Outcome outcome = run(admission, started, ask);
        QVERIFY2(outcome == ask.expected,
                 qPrintable(u"request %1 (%2): %3, expected %4"_s.arg(number)
                                .arg(ask.address)
                                .arg(QLatin1StringView(FetchProtocol::nameOf(outcome)))
                                .arg(QLatin1StringView(FetchProtocol::nameOf(ask.expected)))));
    }
    QCOMPARE(admission.forumFloor() ? int(*admission.forumFloor()) : -1, floor);
}

void TestAdmission::floorLearnedByAnotherAttemptMeanwhile()
{
    // Two connections for the forum are being made before either is known: the first to arrive
    // says where the forum is, and the other, which reached this machine, is refused.
    Admission admission;
    const QUrl folder(u"http://forum.example/ForumGif/Angel.gif"_s);
    admission.keepConnection(folder);
    const uint64_t download = admission.downloadStarted(
        QUrl(u"http://forum.example/ForumGif/Cell.gif"_s), std::chrono::seconds(8), 5);
    Admission::Question first;
    first.kind = Kind::KeptConnection;
    first.address = folder;
    Admission::Question second;
    second.download = download;
    second.address = QUrl(u"http://forum.example/ForumGif/Cell.gif"_s);
    for (Admission::Question *question : {&first, &second}) {
        const Admission::Verdict admitted = admission.judge(*question);
        QVERIFY(admitted.isAllowed());
        question->attempt = admitted.attempt;
        question->step = Admission::Step::Resolved;
        question->spaces = {question == &first ? Space::Public : Space::Local};
        QVERIFY(admission.judge(*question).isAllowed());
    }
    first.step = second.step = Admission::Step::Connected;
    QVERIFY(admission.judge(first).isAllowed());
    QCOMPARE(admission.judge(second).refusal, std::optional(Outcome::Rebinding));
    QCOMPARE(admission.forumFloor(), std::optional(Space::Public));
}

void TestAdmission::anotherFolderIsLearnedAnew()
{
    Admission admission;
    admission.keepConnection(QUrl(u"http://203.0.113.7/ForumGif/Angel.gif"_s));
    QCOMPARE(admission.forumFloor(), std::optional(Space::Public));
    // The same server again (a fetcher started afresh) keeps what was learned.
    admission.keepConnection(QUrl(u"http://203.0.113.7/ForumGif/Cell.gif"_s));
    QCOMPARE(admission.forumFloor(), std::optional(Space::Public));
    admission.keepConnection(QUrl(u"http://127.0.0.1:8642/ForumGif/Angel.gif"_s));
    QCOMPARE(admission.forumFloor(), std::optional(Space::Local));
    admission.keepConnection(QUrl(u"http://forum.example/ForumGif/Angel.gif"_s));
    QCOMPARE(admission.forumFloor(), std::nullopt);
}

void TestAdmission::tablesGiveEachNumberOnce()
{
    // Both ends and the fuzzers read these tables: a number given twice would be read as either.
    QSet<int32_t> outcomes;
    for (const FetchProtocol::OutcomeRule &rule : FetchProtocol::outcomeRules) {
        QVERIFY(!outcomes.contains(int32_t(rule.outcome)));
        outcomes.insert(int32_t(rule.outcome));
    }
    QSet<uint32_t> kinds;
    for (const FetchProtocol::KindRule &rule : FetchProtocol::kindRules) {
        QVERIFY(uint32_t(rule.kind) != 0);
        QVERIFY(!kinds.contains(uint32_t(rule.kind)));
        kinds.insert(uint32_t(rule.kind));
    }
    for (const Admission::Rule &rule : Admission::rules)
        QCOMPARE(&Admission::ruleOf(rule.kind), &rule);
    // Every refusal of the broker can reach the process, and the process can pass it on.
    for (const Outcome refusal :
         {Outcome::NotInFlight, Outcome::ConnectionsUsedUp, Outcome::NotKeptServer,
          Outcome::NoWarmUpLeft, Outcome::BrokerBusy, Outcome::NoRoute, Outcome::Rebinding}) {
        QVERIFY(FetchProtocol::carries(FetchProtocol::InConnection, refusal));
        QVERIFY(FetchProtocol::carries(FetchProtocol::InDone, refusal));
    }
}

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_admission.moc"
