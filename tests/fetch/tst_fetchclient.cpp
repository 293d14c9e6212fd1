// SPDX-License-Identifier: MIT
// The program against its own download process when that process lies, stalls or dies: the
// pane says so, the next preview works, and the program keeps nothing of it.
#include "fetch/client/connectionbroker.h"
#include "fetch/client/fetchservice.h"
#include "fetch/largebuffers.h"
#include "fixtures/giffixtures.h"
#include "preview/previewpane.h"
#include "support/fakebehaviours.h"
#include "support/loopbackservers.h"
#include "support/processstatus.h"
#include "support/shownpane.h"
#include "support/testhosts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>
#include <unistd.h>

using namespace Qt::StringLiterals;
using State = PreviewPane::State;

namespace {

int entriesIn(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

int threads()
{
    return entriesIn(u"/proc/self/task"_s);
}

int descriptors()
{
    return entriesIn(u"/proc/self/fd"_s);
}

// Processor time of a process so far, in clock ticks.
qint64 processorTicks(pid_t process)
{
    QFile stat(u"/proc/%1/stat"_s.arg(process));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    return fields.value(12).toLongLong() + fields.value(13).toLongLong();
}

// Ended: collected, or a zombie waiting to be.
bool isGone(pid_t process)
{
    QFile stat(u"/proc/%1/stat"_s.arg(process));
    return !stat.open(QIODevice::ReadOnly) || stat.readAll().split(')').last().startsWith(" Z");
}

// The fetchers this process started that are not yet collected, zombies included.
QList<pid_t> childProcesses()
{
    QList<pid_t> found;
    for (const QString &task :
         QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(u"/proc/self/task/%1/children"_s.arg(task));
        if (list.open(QIODevice::ReadOnly)) {
            for (const QByteArray &child : list.readAll().split(' ')) {
                if (!child.trimmed().isEmpty())
                    found.append(pid_t(child.trimmed().toInt()));
            }
        }
    }
    return found;
}

struct Footprint
{
    int threads = 0;
    int descriptors = 0;
    qint64 residentKb = 0;
    static Footprint now() { return {::threads(), ::descriptors(), statusKb("VmRSS:")}; }
};

} // namespace

class TestFetchClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void lyingFetcher_data();
    void lyingFetcher();
    void lyingConnectionRequests_data();
    void lyingConnectionRequests();
    void rebindingThroughTheProcess_data();
    void rebindingThroughTheProcess();
    void brokenProtocolEndsTheProcess_data();
    void brokenProtocolEndsTheProcess();
    void logsWhatTheFetcherSays();
    void routesThroughTheEnvironmentsProxy_data();
    void routesThroughTheEnvironmentsProxy();
    void stoppedFetcherUnderManySelections();
    void closesAtOnceWhateverTheFetcherDoes();
    void idleAfterCancelledDownloadsAndAGoneServer();

private:
    // The next preview, from the real fetcher, plays.
    void showsAGoodPreview(PreviewPane &pane)
    {
        pane.navigate(m_server.url());
        QTRY_VERIFY_WITH_TIMEOUT(pane.framesShown() > 0 || pane.state() == State::Message, 9000);
        QVERIFY2(pane.state() == State::Showing, qPrintable(pane.message()));
    }
    // Threads end and descriptors close within moments of a load's end; memory stays. (The good
    // preview's own connection may still have been ending when the figures before were taken.)
    void keepsNothing(const Footprint &before)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(threads() <= before.threads,
                                  qPrintable(u"%1 threads"_s.arg(threads())), 5000);
        QTRY_VERIFY2_WITH_TIMEOUT(descriptors() <= before.descriptors,
                                  qPrintable(u"%1 descriptors"_s.arg(descriptors())), 5000);
#ifndef __SANITIZE_ADDRESS__ // its quarantine keeps freed memory on purpose
        const qint64 grown = statusKb("VmRSS:") - before.residentKb;
        QVERIFY2(grown < 2 * 1024, qPrintable(u"memory kept %1 KiB"_s.arg(grown)));
#endif
    }

    // Rows of the fake's behaviours in these groups: its name, and what the pane then says.
    static void rowsOf(std::initializer_list<FakeFetch::Group> groups)
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        for (const FakeFetch::Behaviour &behaviour : FakeFetch::behaviours) {
            if (std::find(groups.begin(), groups.end(), behaviour.group) != groups.end())
                QTest::newRow(behaviour.name.data())
                    << QString::fromLatin1(behaviour.name) << reasonOf(behaviour.name);
        }
    }
    static QString reasonOf(std::string_view how)
    {
        const std::string_view reason = FakeFetch::named(how)->reason;
        return QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    }
    static QString reasonOf(const QString &how)
    {
        return reasonOf(how.toStdString());
    }

    // The fake fetcher answers as the name it is started by says.
    void useFakeFetcher(const QString &how)
    {
        const QString named = m_fakeNames.filePath(how);
        QVERIFY(QFileInfo::exists(named)
                || QFile::link(QStringLiteral(VELQUIN_FAKE_FETCH_PROGRAM), named));
        FetchService::instance().useProgram(named);
        FetchService::instance().restart();
    }

    QString m_realFetcher;
    QTemporaryDir m_fakeNames;
    // Answers every request with a good GIF, then closes.
    ScriptedServer m_server;
};

void TestFetchClient::initTestCase()
{
    m_server.answer = response("200 OK", "Content-Type: image/gif\r\n", GifFixtures::goodGif());
    // As the program does, so that the memory a load keeps is measured as it keeps it there.
    returnLargeBuffersToSystem();
    m_realFetcher = FetchService::instance().program();
    // What a first preview, and a first failed one, set up once per process (a thread's heap,
    // the message's text) is not counted against a case.
    auto pane = makePane();
    showsAGoodPreview(*pane);
    useFakeFetcher(QString::fromLatin1(FakeFetch::of(FakeFetch::How::ExitsAtOnce).name));
    pane->navigate(m_server.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 10000);
    pane->grab();
    init();
    showsAGoodPreview(*pane);
}

void TestFetchClient::init()
{
    FetchService::instance().useProgram(m_realFetcher);
    FetchService::instance().restart();
}

void TestFetchClient::cleanup()
{
    init();
}

void TestFetchClient::lyingFetcher_data()
{
    rowsOf({FakeFetch::Group::LiesInReplies, FakeFetch::Group::Stalls, FakeFetch::Group::Honest});
}

void TestFetchClient::lyingFetcher()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    auto pane = makePane();
    showsAGoodPreview(*pane);
    const Footprint before = Footprint::now();

    useFakeFetcher(how);
    QElapsedTimer clock;
    clock.start();
    pane->navigate(m_server.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 10000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\n"_s + reason);
    qInfo("%s: \"%s\" after %lld ms", qPrintable(how), qPrintable(reason), clock.elapsed());
    // One whose replies break their rules is not asked again: it is killed and collected.
    if (FakeFetch::named(how.toStdString())->group == FakeFetch::Group::LiesInReplies)
        QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 5000);

    FetchService::instance().useProgram(m_realFetcher);
    FetchService::instance().restart();
    showsAGoodPreview(*pane);
    keepsNothing(before);
}

void TestFetchClient::lyingConnectionRequests_data()
{
    // What the fake asks for; the address of the download ("%1" the test server's host and port),
    // which names the other server after "/to/"; how many connections the test server may see.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("connections");
    const auto add
        = [](const char *row, FakeFetch::How how, const QString &address, int connections) {
              QTest::newRow(row) << QString::fromLatin1(FakeFetch::of(how).name) << address
                                 << connections;
          };
    using How = FakeFetch::How;
    add("this machine after a public server", How::AsksForTheOtherServer,
        u"http://203.0.113.7/to/%1"_s, 0);
    add("a private network after a public server", How::AsksForTheOtherServer,
        u"http://203.0.113.7/to/10.77.0.1"_s, 0);
    add("http after https", How::AsksForTheOtherServer, u"https://127.0.0.1:1/to/%1"_s, 0);
    add("a port that is neither the folder's nor a scheme's", How::AsksForTheOtherServer,
        u"http://%1/to/127.0.0.1:25"_s, 0);
    add("a download not in flight", How::AsksAsNoDownload, u"http://%1/Cell.gif"_s, 0);
    add("a warm-up of a server never kept", How::AsksAsTheKeptConnection, u"http://%1/to/%1"_s, 0);
    add("more servers than redirects", How::AsksForAServerAfterEachOther, u"http://%1/Cell.gif"_s,
        0);
    add("a flood of connections", How::AsksAgainAndAgain, u"http://%1/Cell.gif"_s,
        2 * int(PreviewPane::MaxRedirects + 1));
}

void TestFetchClient::lyingConnectionRequests()
{
    QFETCH(QString, how);
    QFETCH(QString, address);
    QFETCH(int, connections);
    const QString reason = reasonOf(how);
    auto pane = makePane();
    showsAGoodPreview(*pane);
    const Footprint before = Footprint::now();
    const int acceptedBefore = m_server.accepted;

    useFakeFetcher(how);
    pane->navigate(address.arg(m_server.hostAndPort()));
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 10000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\n"_s + reason);
    // Whatever the program connected, it made no more connections than it should.
    QTest::qWait(100);
    QVERIFY2(m_server.accepted - acceptedBefore <= connections,
             qPrintable(QString::number(m_server.accepted - acceptedBefore)));

    FetchService::instance().useProgram(m_realFetcher);
    FetchService::instance().restart();
    showsAGoodPreview(*pane);
    keepsNothing(before);
}

void TestFetchClient::rebindingThroughTheProcess_data()
{
    // How the fake asks once the forum's name has moved; the folder's host; where the name moves
    // to.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("folderHost");
    QTest::addColumn<QString>("movesTo");
    for (const QString &movesTo : {u"127.0.0.1"_s, u"10.77.0.1"_s}) {
        for (const FakeFetch::Behaviour &behaviour : FakeFetch::behaviours) {
            if (behaviour.group == FakeFetch::Group::Rebinds)
                QTest::addRow("%s: %s", qPrintable(movesTo), behaviour.name.data())
                    << QString::fromLatin1(behaviour.name) << u"forum.example"_s << movesTo;
        }
    }
    QTest::newRow("a numeric public folder, then another name there")
        << QString::fromLatin1(
               FakeFetch::of(FakeFetch::How::RebindsThenAsksForAnotherNameThere).name)
        << u"203.0.113.7"_s << u"127.0.0.1"_s;
}

void TestFetchClient::rebindingThroughTheProcess()
{
    QFETCH(QString, how);
    QFETCH(QString, folderHost);
    QFETCH(QString, movesTo);
    if (TestHosts::file().isEmpty())
        QSKIP("needs a hosts file of its own (the ctest entry sets it up)");
    // Answers on every address of the namespace.
    KeepAliveServer server(QHostAddress::Any);
    QVERIFY(TestHosts::name(
        {{u"forum.example"_s, u"203.0.113.7"_s}, {u"other.example"_s, u"203.0.113.7"_s}}));
    const QString folder = u"http://%1:%2/ForumGif/"_s.arg(folderHost).arg(server.port());
    auto pane = makePane();
    // The real fetcher reaches the forum at its public address first.
    pane->keepConnectionFor(folder + u"Angel.gif"_s);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);

    useFakeFetcher(how);
    pane->navigate(folder + u"Cell.gif?moves-to="_s + movesTo);
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    if (how.endsWith(u"the next download"_s)) {
        pane->navigate(folder + u"Bacio.gif?moves-to="_s + movesTo);
        QTRY_COMPARE_WITH_TIMEOUT(pane->message().endsWith(u"non sicuro"_s), true, 5000);
    }
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\n"_s + reasonOf(how));
    // Nothing of the forum's server was reached but at its public address.
    QCOMPARE(server.acceptedOn,
             QList<QHostAddress>(server.accepted, QHostAddress(u"203.0.113.7"_s)));

    // A folder given by its public address still serves the real fetcher.
    if (folderHost == u"203.0.113.7"_s) {
        FetchService::instance().useProgram(m_realFetcher);
        pane->navigate(folder + u"Bacio.gif"_s);
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    }
}

void TestFetchClient::brokenProtocolEndsTheProcess_data()
{
    // On the control socket, while a download is in flight; those of a download's own socket are
    // lyingFetcher()'s.
    rowsOf({FakeFetch::Group::BreaksProtocol});
}

void TestFetchClient::brokenProtocolEndsTheProcess()
{
    QFETCH(QString, how);
    auto pane = makePane();
    showsAGoodPreview(*pane);
    const Footprint before = Footprint::now();

    useFakeFetcher(how);
    pane->navigate(m_server.url());
    // At once, not at the download's deadline.
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\n"_s + reasonOf(how));
    // Every fetcher that broke it is killed and collected; none is left behind, not even as a
    // zombie.
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 5000);

    // The next need starts a fresh one, with nothing done by hand.
    FetchService::instance().useProgram(m_realFetcher);
    showsAGoodPreview(*pane);
    QCOMPARE(childProcesses().size(), 1);
    keepsNothing(before);
}

namespace {
// The program logs them from a thread of its own.
// Threads that are not waited for may log as the test ends: never destroyed.
std::mutex &fetcherLinesMutex = *new std::mutex;
QStringList &fetcherLines = *new QStringList;
void collectFetcherLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const std::lock_guard lock(fetcherLinesMutex);
    if (message.startsWith(u"velquin-fetch: "_s))
        fetcherLines.append(message);
}
QStringList collectedFetcherLines()
{
    const std::lock_guard lock(fetcherLinesMutex);
    return fetcherLines;
}
} // namespace

void TestFetchClient::logsWhatTheFetcherSays()
{
    auto pane = makePane();
    const QtMessageHandler previous = qInstallMessageHandler(collectFetcherLines);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    useFakeFetcher(
        QString::fromLatin1(FakeFetch::of(FakeFetch::How::SaysMuchOnStandardError).name));
    pane->navigate(m_server.url());
    // Its standard error is the program's to read: escapes removed, lines and the whole bounded.
    QStringList lines;
    QTRY_VERIFY_WITH_TIMEOUT((lines = collectedFetcherLines()).size() > 2
                                 && lines.last().contains(u"not shown"_s),
                             10000);
    QCOMPARE(lines.first(), u"velquin-fetch: sandbox: [2J]0;ownedcleared"_s);
    qsizetype total = 0;
    for (const QString &line : lines) {
        QVERIFY2(line.size() <= 15 + 512, qPrintable(QString::number(line.size())));
        total += line.size();
    }
    QVERIFY2(total < 80 * 1024, qPrintable(QString::number(total)));
}

void TestFetchClient::routesThroughTheEnvironmentsProxy_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArrayList>("environment");
    // "host:port" connected to, and the proxy libcurl is told of; "refused" for none.
    QTest::addColumn<QString>("connectsTo");
    QTest::addColumn<QString>("proxy");
    const QString folder = u"http://forum.example/ForumGif/Cell.gif"_s;
    const QString secure = u"https://forum.example/ForumGif/Cell.gif"_s;
    QTest::newRow("none") << folder << QByteArrayList() << u"forum.example:80"_s << QString();
    QTest::newRow("https, its own port")
        << u"https://forum.example:8443/x.gif"_s << QByteArrayList() << u"forum.example:8443"_s
        << QString();
    QTest::newRow("http_proxy") << folder << QByteArrayList {"http_proxy=http://10.0.0.1:3128/"}
                                << u"10.0.0.1:3128"_s << u"http://10.0.0.1:3128/"_s;
    // curl's own default, for a proxy without a scheme or a port.
    QTest::newRow("without scheme or port")
        << folder << QByteArrayList {"http_proxy=proxy"} << u"proxy:1080"_s << u"http://proxy"_s;
    // Not one curl reads: a web server's CGI sets it from a request's header.
    QTest::newRow("upper-case HTTP_PROXY")
        << folder << QByteArrayList {"HTTP_PROXY=http://proxy:3128"} << u"forum.example:80"_s
        << QString();
    QTest::newRow("http_proxy, for https") << secure << QByteArrayList {"http_proxy=proxy:3128"}
                                           << u"forum.example:443"_s << QString();
    QTest::newRow("HTTPS_PROXY") << secure << QByteArrayList {"HTTPS_PROXY=https://proxy"}
                                 << u"proxy:443"_s << u"https://proxy"_s;
    // The proxy resolves the names: the process resolves none.
    QTest::newRow("socks5") << folder << QByteArrayList {"ALL_PROXY=socks5://proxy:1081"}
                            << u"proxy:1081"_s << u"socks5h://proxy:1081"_s;
    QTest::newRow("socks4") << secure << QByteArrayList {"all_proxy=socks4://proxy"}
                            << u"proxy:1080"_s << u"socks4a://proxy"_s;
    QTest::newRow("socks") << secure << QByteArrayList {"all_proxy=socks://proxy"}
                           << u"proxy:1080"_s << u"socks4a://proxy"_s;
    QTest::newRow("no_proxy names the host")
        << folder << QByteArrayList {"http_proxy=proxy:3128", "no_proxy=localhost,forum.example"}
        << u"forum.example:80"_s << QString();
    QTest::newRow("NO_PROXY names its domain")
        << u"http://www.forum.example/x.gif"_s
        << QByteArrayList {"http_proxy=proxy:3128", "NO_PROXY=.forum.example"}
        << u"www.forum.example:80"_s << QString();
    QTest::newRow("no_proxy, another domain")
        << u"http://notforum.example/x.gif"_s
        << QByteArrayList {"http_proxy=proxy:3128", "no_proxy=forum.example"} << u"proxy:3128"_s
        << u"http://proxy:3128"_s;
    QTest::newRow("no_proxy *") << folder << QByteArrayList {"http_proxy=proxy", "no_proxy=*"}
                                << u"forum.example:80"_s << QString();
    // A proxy libcurl would refuse is not gone around.
    QTest::newRow("unknown proxy scheme")
        << folder << QByteArrayList {"http_proxy=gopher://proxy"} << u"refused"_s << QString();
    QTest::newRow("not a web address")
        << u"file:///etc/passwd"_s << QByteArrayList() << u"refused"_s << QString();
}

void TestFetchClient::routesThroughTheEnvironmentsProxy()
{
    QFETCH(QString, address);
    QFETCH(QByteArrayList, environment);
    QFETCH(QString, connectsTo);
    QFETCH(QString, proxy);
    const Route route = Route::to(QUrl(address), environment);
    QCOMPARE(route.valid ? QString::fromLatin1(route.host) + u':' + QString::number(route.port)
                         : u"refused"_s,
             connectsTo);
    QCOMPARE(QString::fromLatin1(route.proxy), proxy);
}

void TestFetchClient::stoppedFetcherUnderManySelections()
{
    auto pane = makePane();
    showsAGoodPreview(*pane);
    const Footprint before = Footprint::now();
    const pid_t fetcher = FetchService::instance().processId();
    QVERIFY(fetcher > 0);

    // Stopped, as by a debugger or the system under pressure, while the user holds an arrow
    // key: no selection may leave a thread waiting on it.
    kill(fetcher, SIGSTOP);
    int mostThreads = 0;
    for (int i = 0; i < 3000; ++i) {
        pane->navigate(m_server.url());
        if (i % 10 == 0) {
            QCoreApplication::processEvents();
            mostThreads = std::max(mostThreads, threads());
        }
    }
    const Footprint wedged = Footprint::now();
    qInfo("after 3000 selections: %d threads (most %d), %d descriptors, %lld KiB; before %d, %d, "
          "%lld KiB",
          wedged.threads, mostThreads, wedged.descriptors, wedged.residentKb, before.threads,
          before.descriptors, before.residentKb);
    QVERIFY2(mostThreads <= before.threads + int(PreviewPane::MaxLoads),
             qPrintable(QString::number(mostThreads)));

    // The last selection recovers on its own: the stopped fetcher is replaced.
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0 || pane->state() == State::Message, 9000);
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    QVERIFY(FetchService::instance().processId() != fetcher);
    QVERIFY(isGone(fetcher));
    keepsNothing(before);

    // And the fresh fetcher sits idle.
    const pid_t fresh = FetchService::instance().processId();
    const qint64 ticks = processorTicks(fresh);
    QTest::qWait(1000);
    const qint64 idleTicks = processorTicks(fresh) - ticks;
    qInfo("the fetcher used %lld ticks of %ld in the second after", idleTicks,
          sysconf(_SC_CLK_TCK));
    QVERIFY2(idleTicks < sysconf(_SC_CLK_TCK) / 10, qPrintable(QString::number(idleTicks)));
}

void TestFetchClient::closesAtOnceWhateverTheFetcherDoes()
{
    auto pane = makePane();
    showsAGoodPreview(*pane);
    const pid_t fetcher = FetchService::instance().processId();
    kill(fetcher, SIGSTOP);
    for (int i = 0; i < 50; ++i)
        pane->navigate(m_server.url());
    QElapsedTimer clock;
    clock.start();
    pane.reset();
    qInfo("the pane went in %lld ms with its fetcher stopped", clock.elapsed());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    kill(fetcher, SIGCONT);
}

void TestFetchClient::idleAfterCancelledDownloadsAndAGoneServer()
{
    // Takes connections and requests, and never answers.
    auto silent = std::make_unique<QTcpServer>();
    silent->listen(QHostAddress::LocalHost, 0);
    int requests = 0;
    connect(silent.get(), &QTcpServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket *socket = silent->nextPendingConnection()) {
            connect(socket, &QIODevice::readyRead, socket,
                    [&requests, socket] { requests += int(socket->readAll().count("\r\n\r\n")); });
        }
    });
    const QString folder = u"http://127.0.0.1:%1/"_s.arg(silent->serverPort());
    auto pane = makePane();
    pane->keepConnectionFor(folder + u"Angel.gif"_s);
    QTRY_COMPARE_WITH_TIMEOUT(requests, 1, 5000);
    // Selections, each cancelling the last, then the server goes away altogether.
    for (int i = 1; i <= 5; ++i) {
        pane->navigate(folder + u"Cell.gif"_s);
        QTRY_COMPARE_WITH_TIMEOUT(requests, 1 + i, 5000);
    }
    pane->navigate(QString());
    silent.reset();

    const pid_t fetcher = FetchService::instance().processId();
    QVERIFY(fetcher > 0);
    // Whatever it still has to close, it closes at once; then it sits idle.
    QTest::qWait(200);
    const qint64 ticks = processorTicks(fetcher);
    QTest::qWait(1000);
    const qint64 idleTicks = processorTicks(fetcher) - ticks;
    qInfo("the fetcher used %lld ticks of %ld in a second", idleTicks, sysconf(_SC_CLK_TCK));
    QVERIFY2(idleTicks < sysconf(_SC_CLK_TCK) / 10, qPrintable(QString::number(idleTicks)));
}

QTEST_MAIN(TestFetchClient)
#include "tst_fetchclient.moc"
