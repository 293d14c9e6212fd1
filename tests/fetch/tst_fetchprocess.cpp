// SPDX-License-Identifier: MIT
// The download process as a user meets it in the preview pane: servers that do not behave, https,
// redirects between networks, the connection it keeps to the GIF folder, and a fetcher that ended
// or is missing.
#include "catalog/emoticoncatalog.h"
#include "fetch/client/fetchservice.h"
#include "fetch/largebuffers.h"
#include "fixtures/giffixtures.h"
#include "preview/previewpane.h"
#include "support/loopbackservers.h"
#include "support/processstatus.h"
#include "support/shownpane.h"
#include "support/testhosts.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <zlib.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using namespace GifFixtures;
using GifFrame = GifFixtures::Frame;

QByteArray pngBytes()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray gzipOfZeros(qint64 size)
{
    z_stream stream {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char chunk[1 << 16];
    for (qint64 done = 0; done < size; done += zeros.size()) {
        const bool last = done + zeros.size() >= size;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = static_cast<uInt>(zeros.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(chunk, static_cast<qsizetype>(sizeof chunk - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// The largest gap between the ticks of a 20 ms timer: how long the event loop was held up.
class Heartbeat : public QObject
{
public:
    Heartbeat()
    {
        connect(&m_timer, &QTimer::timeout, this,
                [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_clock.start();
        m_timer.start(20ms);
    }
    qint64 longestGapMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Every byte this process receives with recvmsg() while recording, as the program receives what
// its fetcher sends.
std::atomic_bool recording = false;
std::mutex receivedMutex;
QByteArray received;

} // namespace

// In place of the C library's, which it calls.
extern "C" ssize_t recvmsg(int socket, msghdr *message, int flags)
{
    using Real = ssize_t (*)(int, msghdr *, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmsg"));
    const ssize_t bytes = real(socket, message, flags);
    if (bytes > 0 && recording) {
        const std::lock_guard lock(receivedMutex);
        size_t left = size_t(bytes);
        for (size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
            const size_t part = std::min(left, message->msg_iov[i].iov_len);
            received.append(static_cast<const char *>(message->msg_iov[i].iov_base),
                            qsizetype(part));
            left -= part;
        }
    }
    return bytes;
}

using State = PreviewPane::State;

class TestFetchProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hostileServers_data();
    void hostileServers();
    void receivesFramesAndNoByteOfTheFile();
    void https_data();
    void https();
    void redirectsStayInTheirNetwork_data();
    void redirectsStayInTheirNetwork();
    void redirectsFromAPublicServer_data();
    void redirectsFromAPublicServer();
    void rebindingIsRefused_data();
    void rebindingIsRefused();
    void keepsOneConnectionToTheFolder();
    void warmsUpOnceTheWindowIsOnScreen_data();
    void warmsUpOnceTheWindowIsOnScreen();
    void keepsNoConnectionToAnotherServer();
    void survivesABodyAfterHead();
    void leavesAnIdleServerAlone();
    void reopensTheConnectionTheServerClosed();
    void warmsNoServerUpThatClosesEveryConnection();
    void goesThroughTheEnvironmentsProxy();
    void goesThroughAnHttpsProxy_data();
    void goesThroughAnHttpsProxy();
    void replacesTheConnectionOfACancelledLoad();
    void startsTheFetcherAgainWhenItEnded();
    void reportsAMissingFetcher();
};

void TestFetchProcess::initTestCase()
{
    // As the program does, so that the memory a load keeps is measured as it keeps it there.
    returnLargeBuffersToSystem();
    bypassProxies();

    // Whatever is set up once per process (TLS, the decoder, a second thread's heap) is not
    // counted against a server.
    ScriptedServer silent;
    silent.behaviour = Behaviour::Silent;
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    auto pane = makePane();
    pane->navigate(silent.url());
    QTRY_COMPARE_WITH_TIMEOUT(silent.paths.size(), 1, 5000);
    pane->navigate(server.url());
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    // And the first message's text drawn.
    pane->navigate(QString());
    pane->grab();
}
void TestFetchProcess::hostileServers_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("filler");
    // The reason on the error page; empty when the frames that arrived whole must play.
    QTest::addColumn<QString>("reason");

    const QByteArray gifHeaders = "Content-Type: image/gif\r\n";
    const QByteArray good = goodGif();
    const auto ok = [&](const QByteArray &body) { return response("200 OK", gifHeaders, body); };
    const QByteArray none;

    QTest::newRow("never answers") << Behaviour::Silent << none << none << u"Tempo scaduto"_s;
    QTest::newRow("one byte every half second")
        << Behaviour::Drip << ok(good) << none << u"Tempo scaduto"_s;
    QTest::newRow("endless body") << Behaviour::Endless
                                  << "HTTP/1.1 200 OK\r\n" + gifHeaders
            + "Connection: close\r\n\r\n"
                                  << good + QByteArray(64 * 1024, 'x')
                                  << u"Immagine troppo grande"_s;
    // Endless answers that never reach a body: none may hold a connection or the next load.
    QTest::newRow("endless header lines")
        << Behaviour::Endless << QByteArray("HTTP/1.1 200 OK\r\n")
        << QByteArray("X-Padding: aaaaaaaaaaaaaaaa\r\n") << u"Risposta non valida"_s;
    QTest::newRow("endless status line") << Behaviour::Endless << QByteArray("HTTP/1.1 200 ")
                                         << QByteArray("OK OK OK OK ") << u"Risposta non valida"_s;
    QTest::newRow("endless folded line")
        << Behaviour::Endless << QByteArray("HTTP/1.1 200 OK\r\nX-Folded: a\r\n")
        << QByteArray(" and more\r\n") << u"Risposta non valida"_s;
    QTest::newRow("endless chunk size")
        << Behaviour::Endless
        << "HTTP/1.1 200 OK\r\n" + gifHeaders + "Transfer-Encoding: chunked\r\n\r\n"
        << QByteArray("0000000000000000") << u"Risposta non valida|Connessione interrotta"_s;
    QTest::newRow("endless 100 Continue")
        << Behaviour::Endless << none << QByteArray("HTTP/1.1 100 Continue\r\n\r\n")
        << u"Risposta non valida"_s;
    QTest::newRow("5 MB header line")
        << Behaviour::Serve
        << "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(5 << 20, 'a') + "\r\n" + ok(good).mid(17)
        << none << u"Risposta non valida"_s;
    QByteArray manyFields = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100000; ++i)
        manyFields += "X-" + QByteArray::number(i) + ": a\r\n";
    QTest::newRow("100,000 header fields")
        << Behaviour::Serve << manyFields + ok(good).mid(17) << none << u"Risposta non valida"_s;
    // Interim answers come before the real one and are passed over.
    QTest::newRow("103 Early Hints")
        << Behaviour::Serve
        << "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + ok(good) << none
        << QString();
    QTest::newRow("10 GB declared")
        << Behaviour::HugeLength << none << none << u"Immagine troppo grande"_s;
    QTest::newRow("redirect loop")
        << Behaviour::RedirectLoop << none << none << u"Troppi reindirizzamenti"_s;
    // Compression is never asked for: a compressed answer is bytes that are not a GIF.
    QTest::newRow("gzip bomb") << Behaviour::Serve
                               << response("200 OK", gifHeaders + "Content-Encoding: gzip\r\n",
                                           gzipOfZeros(qint64(200) << 20))
                               << none << u"Non è una GIF"_s;
    QTest::newRow("404 with a page") << Behaviour::Serve
                                     << response("404 Not Found", "Content-Type: text/html\r\n",
                                                 "<html><body><h1>Not Found</h1></body></html>")
                                     << none << u"Errore HTTP 404"_s;
    // Statuses that are none: no raw number reaches the pane.
    QTest::newRow("status 999") << Behaviour::Serve << response("999 Beyond", gifHeaders, good)
                                << none << u"Risposta non valida"_s;
    QTest::newRow("status 099") << Behaviour::Serve << response("099 Below", gifHeaders, good)
                                << none << u"Risposta non valida|Errore di rete"_s;
    QTest::newRow("PNG as gif") << Behaviour::Serve << ok(pngBytes()) << none << u"Non è una GIF"_s;
    QTest::newRow("HTML as gif") << Behaviour::Serve
                                 << ok("<!DOCTYPE html><html><body>GIF89a</body></html>") << none
                                 << u"Non è una GIF"_s;

    QList<GifFrame> five;
    for (int i = 0; i < 5; ++i)
        five.append({QRect(0, 0, 40, 30), 1 + i % 3});
    const QByteArray whole = makeGif(QSize(40, 30), five);
    QTest::newRow("truncated GIF")
        << Behaviour::Serve << ok(whole.left(whole.size() / 2)) << none << QString();
    QTest::newRow("6000 x 6000 canvas")
        << Behaviour::Serve << ok(makeGif(QSize(6000, 6000), {{QRect(0, 0, 1, 1), 1}})) << none
        << u"Immagine troppo grande"_s;
    QList<GifFrame> tiny(200, {QRect(0, 0, 1, 1), 2});
    QTest::newRow("5000 x 5000 canvas of 1 x 1 frames")
        << Behaviour::Serve << ok(makeGif(QSize(5000, 5000), tiny)) << none
        << u"Immagine troppo grande"_s;
    // Frames that reach outside their canvas, or have none: Qt would size the picture by them.
    const QByteArray bigFrame = makeGif(QSize(16, 16), {{QRect(0, 0, 3000, 3000), 1}});
    QTest::newRow("3000 x 3000 frame on a small canvas")
        << Behaviour::Serve << ok(bigFrame.left(1000) + "\0;") << none << u"GIF non valida"_s;
    QByteArray noCanvas = bigFrame.left(1000) + "\0;";
    noCanvas[6] = noCanvas[7] = noCanvas[8] = noCanvas[9] = '\0';
    QTest::newRow("3000 x 3000 frame without a canvas")
        << Behaviour::Serve << ok(noCanvas) << none << u"GIF non valida"_s;
    QByteArray wide = header(QSize(0, 0));
    for (int i = 0; i < 6; ++i)
        wide += frameHeader(QRect(0, 0, 16000, 250), 2) + lzwPixels(1, 500);
    wide += ';';
    QTest::newRow("16000 x 250 frames without a canvas")
        << Behaviour::Serve << ok(wide) << none << u"GIF non valida"_s;
    QTest::newRow("no colour table")
        << Behaviour::Serve << ok(makeGif(QSize(40, 30), five, 5, false)) << none
        << u"GIF non valida"_s;
    // Compressed data that expands to far more pixels than its frame holds.
    QTest::newRow("LZW bomb in a 16 x 16 frame")
        << Behaviour::Serve << ok(bombGif(QSize(16, 16), QRect(0, 0, 16, 16), 1400 * 1024)) << none
        << u"GIF non valida"_s;
    QTest::newRow("LZW bomb in a 60000 x 60000 frame")
        << Behaviour::Serve << ok(bombGif(QSize(16, 16), QRect(0, 0, 60000, 60000), 1400 * 1024))
        << none << u"GIF non valida"_s;
    QTest::newRow("closes mid-body")
        << Behaviour::CloseMidBody << none << none << u"Connessione interrotta"_s;
}

void TestFetchProcess::hostileServers()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, filler);
    QFETCH(QString, reason);

    auto server = std::make_unique<ScriptedServer>();
    server->behaviour = behaviour;
    server->answer = answer;
    server->filler = filler;
    ScriptedServer goodServer;
    goodServer.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    auto pane = makePane();
    Heartbeat heartbeat;
    const qint64 rssBefore = statusKb("VmRSS:");
    qint64 rssPeak = rssBefore;
    // The download itself runs in the fetcher: its memory is held to the same bounds.
    const pid_t fetcher = FetchService::instance().processId();
    QVERIFY(fetcher > 0);
    const qint64 fetcherBefore = statusKb("VmRSS:", fetcher);
    qint64 fetcherPeak = fetcherBefore;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        rssPeak = std::max(rssPeak, statusKb("VmRSS:"));
        fetcherPeak = std::max(fetcherPeak, statusKb("VmRSS:", fetcher));
    });
    sampler.start(50ms);

    QElapsedTimer clock;
    clock.start();
    pane->navigate(server->url());
    QCOMPARE(pane->state(), State::Loading);

    if (reason.isEmpty()) {
        // The frames that arrived whole play, past a loop restart.
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 5 || pane->state() == State::Message, 10000);
        QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(pane->state() == State::Message, 10000);
        QVERIFY2(pane->message().startsWith(u"Impossibile caricare l'anteprima.\n"_s),
                 qPrintable(pane->message()));
        QVERIFY2(QRegularExpression(reason).match(pane->message()).hasMatch(),
                 qPrintable(pane->message()));
        QCOMPARE(pane->framesShown(), 0);
        QVERIFY(pane->currentFrame().isNull());
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed < 9000, qPrintable(u"took %1 ms"_s.arg(elapsed)));
    const QString outcome = pane->state() == State::Message
        ? pane->message().section(u'\n', 1)
        : u"%1 frames"_s.arg(pane->framesShown());

    // Whatever the server still does, the next load is not held up by it, and the old load's
    // connection is closed.
    clock.restart();
    pane->navigate(goodServer.url());
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 3000);
    const qint64 nextLoad = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections, 0, 2000);
    rssPeak = std::max(rssPeak, statusKb("VmRSS:"));
    const qint64 fetcherAfter = statusKb("VmRSS:", fetcher);
    fetcherPeak = std::max(fetcherPeak, fetcherAfter);
    sampler.stop();
    QCOMPARE(FetchService::instance().processId(), fetcher);
    if (behaviour == Behaviour::RedirectLoop)
        QVERIFY(server->paths.size() <= PreviewPane::MaxRedirects + 1);
    // The test's own servers buffer what they send: they go before the pane is measured.
    server.reset();
    pane.reset();
    const qint64 rssAfter = statusKb("VmRSS:");

    qInfo("%s: ended in %lld ms as %s; next load %lld ms; memory peak +%lld KiB, after +%lld "
          "KiB; fetcher's peak +%lld KiB, after +%lld KiB; longest event-loop gap %lld ms",
          QTest::currentDataTag(), elapsed, qPrintable(outcome), nextLoad, rssPeak - rssBefore,
          rssAfter - rssBefore, fetcherPeak - fetcherBefore, fetcherAfter - fetcherBefore,
          heartbeat.longestGapMs());
    // Generous: these catch a load that holds the user interface or keeps its memory, not a
    // slow machine; the benchmark keeps the hard figures.
    QVERIFY2(heartbeat.longestGapMs() < 500,
             qPrintable(u"event loop held for %1 ms"_s.arg(heartbeat.longestGapMs())));
#ifndef __SANITIZE_ADDRESS__ // its quarantine keeps freed memory on purpose
    QVERIFY2(rssPeak - rssBefore < 16 * 1024,
             qPrintable(u"memory grew by %1 KiB"_s.arg(rssPeak - rssBefore)));
    QVERIFY2(rssAfter - rssBefore < 2 * 1024,
             qPrintable(u"memory kept %1 KiB"_s.arg(rssAfter - rssBefore)));
    QVERIFY2(fetcherPeak - fetcherBefore < 16 * 1024,
             qPrintable(u"the fetcher grew by %1 KiB"_s.arg(fetcherPeak - fetcherBefore)));
    QVERIFY2(fetcherAfter - fetcherBefore < 2 * 1024,
             qPrintable(u"the fetcher kept %1 KiB"_s.arg(fetcherAfter - fetcherBefore)));
#endif
}
void TestFetchProcess::receivesFramesAndNoByteOfTheFile()
{
    // A comment block that no frame shows, carrying a mark no picture has.
    const QByteArray marker = "velquin-mark-5e1f0c27";
    const QSize canvas(40, 30);
    QByteArray gif = goodGif(canvas);
    gif.insert(header(canvas).size(),
               "\x21\xfe" + QByteArray(1, char(marker.size())) + marker + '\0');
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", gif);
    auto pane = makePane();
    {
        const std::lock_guard lock(receivedMutex);
        received.clear();
    }
    recording = true;
    pane->navigate(server.url());
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 3 || pane->state() == State::Message, 5000);
    recording = false;
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));

    const std::lock_guard lock(receivedMutex);
    // The three frames came, each the whole canvas in pixels.
    QVERIFY(received.size() >= 3 * canvas.width() * canvas.height() * 4);
    QVERIFY(!received.contains(marker));
    QVERIFY(!received.contains("GIF89a"));
}

void TestFetchProcess::https_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("toHttp");
    QTest::newRow("trusted certificate") << true << false;
    // Peers are checked: an unknown certificate is refused.
    QTest::newRow("unknown certificate") << false << false;
    // Never from https down to http.
    QTest::newRow("redirect to http") << true << true;
}

void TestFetchProcess::https()
{
    QFETCH(bool, trusted);
    QFETCH(bool, toHttp);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    LoopbackCertificate certificate;
    if (!certificate.make())
        QSKIP("openssl could not make a test certificate");
    QVERIFY(!certificate.isNull());
    ScriptedServer server(certificate.newServer());
    ScriptedServer plain;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    plain.answer = server.answer;
    if (toHttp)
        server.answer = response("302 Found", "Location: " + plain.url().toLatin1() + "\r\n", {});

    auto pane = makePane();
    // The test's own authority, as a system with a private one would have.
    if (trusted)
        pane->setCertificateAuthorities(certificate.fileName());
    pane->navigate(server.url());
    if (toHttp) {
        QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
        QCOMPARE(pane->message(),
                 u"Impossibile caricare l'anteprima.\nReindirizzamento non sicuro"_s);
        QCOMPARE(server.paths.size(), 1);
        QVERIFY(plain.paths.isEmpty());
    } else if (trusted) {
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 1, 5000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
        QCOMPARE(pane->message(),
                 u"Impossibile caricare l'anteprima.\nConnessione sicura non riuscita"_s);
        QVERIFY(server.paths.isEmpty());
    }
}

void TestFetchProcess::redirectsStayInTheirNetwork_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("allowed");
    // Addresses that the test's own network namespace gives to its loopback interface.
    const QString publicAddress = u"203.0.113.7"_s;
    const QString privateAddress = u"10.77.0.1"_s;
    const QString loopback = u"127.0.0.1"_s;
    QTest::newRow("public to loopback") << publicAddress << loopback << false;
    QTest::newRow("public to private") << publicAddress << privateAddress << false;
    QTest::newRow("private to loopback") << privateAddress << loopback << false;
    QTest::newRow("public to public") << publicAddress << publicAddress << true;
    QTest::newRow("private to public") << privateAddress << publicAddress << true;
    QTest::newRow("loopback to private") << loopback << privateAddress << true;
}

void TestFetchProcess::redirectsStayInTheirNetwork()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, allowed);
    ScriptedServer target(new QTcpServer, QHostAddress(to));
    ScriptedServer origin(new QTcpServer, QHostAddress(from));
    if (!origin.isListening() || !target.isListening())
        QSKIP("needs the addresses of its own network namespace (the ctest entry sets them up)");
    target.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    origin.answer
        = response("302 Found", "Location: " + target.url().toLatin1() + "\r\n", QByteArray());

    auto pane = makePane();
    pane->navigate(origin.url());
    if (allowed) {
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
        QCOMPARE(pane->message(),
                 u"Impossibile caricare l'anteprima.\nReindirizzamento non sicuro"_s);
        QCOMPARE(target.paths.size(), 0);
    }
}

void TestFetchProcess::redirectsFromAPublicServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("kept");
    // Every way of writing this machine that the address parser understands.
    const QStringList hosts {u"127.0.0.1"_s,          u"127.1"_s,   u"2130706433"_s, u"0x7f.1"_s,
                             u"[::ffff:127.0.0.1]"_s, u"0.0.0.0"_s, u"localhost"_s,  u"[::1]"_s,
                             u"10.77.0.1"_s};
    for (const bool kept : {false, true}) {
        for (const QString &host : hosts) {
            QTest::addRow("%s, %s connection", qPrintable(host), kept ? "kept" : "new")
                << host << kept;
        }
    }
}

void TestFetchProcess::redirectsFromAPublicServer()
{
    QFETCH(QString, host);
    QFETCH(bool, kept);
    // Would answer on every loopback address, and on the private one.
    KeepAliveServer target(QHostAddress::Any);
    KeepAliveServer origin(QHostAddress(u"203.0.113.7"_s));
    if (!origin.isListening() || !target.isListening())
        QSKIP("needs the addresses of its own network namespace (the ctest entry sets them up)");
    origin.redirects.insert("/Cell.gif",
                            u"http://%1:%2/Cell.gif"_s.arg(host).arg(target.port()).toLatin1());

    auto pane = makePane();
    using Request = KeepAliveServer::Request;
    if (kept) {
        pane->keepConnectionFor(origin.url(u"/Angel.gif"_s));
        QTRY_COMPARE_WITH_TIMEOUT(origin.requests, (QList<Request> {{1, "HEAD", "/Angel.gif"}}),
                                  5000);
    }
    pane->navigate(origin.url(u"/Cell.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nReindirizzamento non sicuro"_s);
    QCOMPARE(origin.requests.last(), (Request {1, "GET", "/Cell.gif"}));
    QCOMPARE(target.accepted, 0);
}

namespace {
// What the broker logs, from the threads it logs on.
// Threads that are not waited for may log as the test ends: never destroyed.
std::mutex &brokerLinesMutex = *new std::mutex;
QStringList &brokerLines = *new QStringList;
void collectBrokerLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const std::lock_guard lock(brokerLinesMutex);
    if (context.category && QByteArrayView(context.category) == "velquin.broker")
        brokerLines.append(message);
}
bool brokerSaid(const QString &part)
{
    const std::lock_guard lock(brokerLinesMutex);
    return std::any_of(brokerLines.begin(), brokerLines.end(),
                       [&part](const QString &line) { return line.contains(part); });
}
} // namespace

void TestFetchProcess::rebindingIsRefused_data()
{
    QTest::addColumn<QString>("movesTo");
    QTest::newRow("this machine") << u"127.0.0.1"_s;
    QTest::newRow("a private network") << u"10.77.0.1"_s;
}

void TestFetchProcess::rebindingIsRefused()
{
    QFETCH(QString, movesTo);
    if (TestHosts::file().isEmpty())
        QSKIP("needs a hosts file of its own (the ctest entry sets it up)");
    // Answers on every address of the namespace.
    KeepAliveServer server(QHostAddress::Any);
    QVERIFY(TestHosts::name({{u"forum.example"_s, u"203.0.113.7"_s}}));
    const QString folder = u"http://forum.example:%1/ForumGif/"_s.arg(server.port());
    const QtMessageHandler previous = qInstallMessageHandler(collectBrokerLines);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

    auto pane = makePane();
    pane->keepConnectionFor(folder + u"Angel.gif"_s);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);
    pane->navigate(folder + u"Cell.gif"_s);
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);

    // The forum's name moves, and its server closes the kept connection: the reopening, and then
    // a click's own connection, find the name elsewhere.
    QVERIFY(TestHosts::name({{u"forum.example"_s, movesTo}}));
    server.closeConnections();
    QTRY_VERIFY_WITH_TIMEOUT(
        brokerSaid(u"for the kept server"_s) && brokerSaid(u"more private network"_s), 5000);
    pane->navigate(folder + u"Bacio.gif"_s);
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nReindirizzamento non sicuro"_s);
    // Nor did it lower the forum's network: the address itself stays out of reach.
    pane->navigate(u"http://%1:%2/ForumGif/Cell.gif"_s.arg(movesTo).arg(server.port()));
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nReindirizzamento non sicuro"_s);
    QCOMPARE(server.acceptedOn,
             QList<QHostAddress>(server.accepted, QHostAddress(u"203.0.113.7"_s)));
}

void TestFetchProcess::keepsOneConnectionToTheFolder()
{
    KeepAliveServer server;
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    // Opened on its own, with a request that brings no body.
    using Request = KeepAliveServer::Request;
    QTRY_COMPARE_WITH_TIMEOUT(server.requests, (QList<Request> {{1, "HEAD", "/Angel.gif"}}), 5000);

    // Every load then goes over it.
    for (const QByteArray path : {"/Cell.gif", "/Bacio.gif", "/Cell.gif"}) {
        pane->navigate(server.url(QString::fromLatin1(path)));
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
        QCOMPARE(server.requests.last(), (Request {1, "GET", path}));
    }
    QCOMPARE(server.accepted, 1);
    QCOMPARE(server.openConnections, 1);
}

void TestFetchProcess::warmsUpOnceTheWindowIsOnScreen_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("the user moves") << u"move"_s;
    QTest::newRow("a click") << u"click"_s;
    QTest::newRow("nobody, for a moment") << u"nothing"_s;
}

void TestFetchProcess::warmsUpOnceTheWindowIsOnScreen()
{
    QFETCH(QString, first);
    KeepAliveServer server;
    auto pane = std::make_unique<PreviewPane>();
    pane->resize(ShownPane::Width, ShownPane::Height);
    // The user, or a click, comes first: nothing may be asked until then.
    if (first != u"nothing"_s)
        pane->setWarmUpDelay(1h);
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    pane->show();
    QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
    if (first != u"nothing"_s)
        QVERIFY(!QTest::qWaitFor([&server] { return server.accepted > 0; }, 1000));

    using Request = KeepAliveServer::Request;
    const auto requestFor = [&server](const QByteArray &path) -> std::optional<Request> {
        const auto found = std::ranges::find(server.requests, path, &Request::path);
        return found == server.requests.end() ? std::nullopt : std::optional(*found);
    };
    if (first == u"click"_s) {
        // Its download and the warm-up may reach the server in either order.
        pane->navigate(server.url(u"/Cell.gif"_s));
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
        QVERIFY(requestFor("/Cell.gif"));
    } else {
        if (first == u"move"_s)
            pane->userMoved();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests, (QList<Request> {{1, "HEAD", "/Angel.gif"}}),
                                  5000);
    }
    // Either way the next preview goes over a connection the folder's server has served before.
    pane->navigate(server.url(u"/Bacio.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    QTRY_VERIFY(requestFor("/Bacio.gif"));
    const int connection = requestFor("/Bacio.gif")->connection;
    QVERIFY(std::ranges::any_of(server.requests, [connection](const Request &request) {
        return request.connection == connection && request.path != "/Bacio.gif";
    }));
}

void TestFetchProcess::keepsNoConnectionToAnotherServer()
{
    KeepAliveServer folder;
    KeepAliveServer other;
    folder.redirects.insert("/Moved.gif", other.url(u"/Cell.gif"_s).toLatin1());
    auto pane = makePane();
    pane->keepConnectionFor(folder.url(u"/Angel.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(folder.requests.size(), 1, 5000);

    // Over the kept connection, to another server: that one's connection closes after it, and
    // the folder's stays.
    pane->navigate(folder.url(u"/Moved.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    using Request = KeepAliveServer::Request;
    QCOMPARE(folder.requests.last(), (Request {1, "GET", "/Moved.gif"}));
    QCOMPARE(other.requests, (QList<Request> {{1, "GET", "/Cell.gif"}}));
    QTRY_COMPARE_WITH_TIMEOUT(other.openConnections, 0, 5000);
    QCOMPARE(folder.openConnections, 1);

    // And the next redirect there opens a new one.
    pane->navigate(folder.url(u"/Moved.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(other.requests.size(), 2, 5000);
    QCOMPARE(other.requests.last(), (Request {2, "GET", "/Cell.gif"}));
    QTRY_COMPARE_WITH_TIMEOUT(other.openConnections, 0, 5000);
}

void TestFetchProcess::survivesABodyAfterHead()
{
    KeepAliveServer server;
    server.bodyAfterHead = true;
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);

    // The kept connection is out of step: no preview may read the stray body as its answer.
    for (qint16 i = 0; i < 6; ++i) {
        pane->navigate(server.url(u"/"_s + EmoticonCatalog::fileName(i) + u".gif"_s));
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0 || pane->state() == State::Message, 5000);
        QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
        // A server that closes its kept connections makes the fetcher send HEAD again.
        if (i == 2)
            server.closeConnections();
    }
}

void TestFetchProcess::leavesAnIdleServerAlone()
{
    KeepAliveServer server;
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    using Request = KeepAliveServer::Request;
    QTRY_COMPARE_WITH_TIMEOUT(server.requests, (QList<Request> {{1, "HEAD", "/Angel.gif"}}), 5000);
    // One warm-up request per start, however often the pane is told.
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));

    // Nobody at the picker: a closed connection stays closed.
    server.closeConnections();
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections, 0, 5000);
    QVERIFY(!QTest::qWaitFor([&] { return server.requests.size() > 1; }, 1500));
    QCOMPARE(server.accepted, 1);

    // The user comes back: it opens again at once.
    pane->userActive();
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.last(), (Request {2, "HEAD", "/Angel.gif"}), 5000);
    QCOMPARE(server.requests.size(), 2);
}

void TestFetchProcess::reopensTheConnectionTheServerClosed()
{
    KeepAliveServer server;
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);
    pane->navigate(server.url(u"/Cell.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);

    // The server's keep-alive time runs out: a new connection is ready before the next click.
    server.closeConnections();
    using Request = KeepAliveServer::Request;
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.last(), (Request {2, "HEAD", "/Angel.gif"}), 5000);
    QCOMPARE(server.openConnections, 1);
    pane->navigate(server.url(u"/Bacio.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    QCOMPARE(server.requests.last(), (Request {2, "GET", "/Bacio.gif"}));
    QCOMPARE(server.accepted, 2);
}

void TestFetchProcess::warmsNoServerUpThatClosesEveryConnection()
{
    KeepAliveServer server;
    server.closesAfterEachAnswer = true;
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);

    // A session at the picker: the pointer over the emoticons, and three clicks.
    const auto pointing = [&pane] {
        for (int i = 0; i < 5; ++i) {
            pane->userActive();
            QTest::qWait(100);
        }
    };
    for (const QByteArray path : {"/Cell.gif", "/Bacio.gif", "/Angel.gif"}) {
        pointing();
        pane->navigate(server.url(QString::fromLatin1(path)));
        QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0 || pane->state() == State::Message, 5000);
        QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    }
    pointing();
    QTest::qWait(300);
    const auto count = [&server](const QByteArray &method) {
        return std::ranges::count(server.requests, method, &KeepAliveServer::Request::method);
    };
    QCOMPARE(count("GET"), 3);
    QCOMPARE(count("HEAD"), 1);
}

void TestFetchProcess::goesThroughTheEnvironmentsProxy()
{
    // Answers any request it is handed: a forum's server behind it is not needed.
    ScriptedServer proxy;
    proxy.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    FetchService::instance().setProxyEnvironment(
        {"http_proxy=" + QUrl(proxy.url()).adjusted(QUrl::RemovePath).toEncoded()});
    const auto noProxy = qScopeGuard([] { FetchService::instance().setProxyEnvironment({}); });

    // A name that no resolver knows: the program connects to the proxy, and the process asks
    // the proxy for it by name.
    auto pane = makePane();
    pane->navigate(u"http://forum.invalid/ForumGif/Cell.gif"_s);
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0 || pane->state() == State::Message, 5000);
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    QCOMPARE(proxy.paths, QList<QByteArray> {"http://forum.invalid/ForumGif/Cell.gif"});
}

void TestFetchProcess::goesThroughAnHttpsProxy_data()
{
    QTest::addColumn<bool>("httpsForum");
    QTest::addColumn<bool>("proxyTrusted");
    // Whether the test's authority is the system's (SSL_CERT_FILE) or the request's own.
    QTest::addColumn<bool>("systemAuthorities");
    QTest::newRow("https forum") << true << true << false;
    QTest::newRow("http forum") << false << true << false;
    QTest::newRow("https forum, system's authorities") << true << true << true;
    QTest::newRow("http forum, system's authorities") << false << true << true;
    // The proxy's certificate is checked as a server's is.
    QTest::newRow("https forum, unknown proxy") << true << false << false;
    QTest::newRow("http forum, unknown proxy") << false << false << false;
    QTest::newRow("http forum, unknown proxy, system's authorities") << false << false << true;
}

void TestFetchProcess::goesThroughAnHttpsProxy()
{
    QFETCH(bool, httpsForum);
    QFETCH(bool, proxyTrusted);
    QFETCH(bool, systemAuthorities);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    LoopbackCertificate certificate;
    LoopbackCertificate stranger;
    if (!certificate.make() || !stranger.make())
        QSKIP("openssl could not make a test certificate");
    const LoopbackCertificate &proxyCertificate = proxyTrusted ? certificate : stranger;
    const QByteArray gif = response("200 OK", "Content-Type: image/gif\r\n", goodGif());

    // An https forum is reached through the proxy's tunnel; an http one is asked of the proxy,
    // which here answers itself.
    ScriptedServer forum(certificate.newServer());
    forum.answer = gif;
    TunnelProxy tunnel(proxyCertificate.newServer());
    ScriptedServer answeringProxy(proxyCertificate.newServer());
    answeringProxy.answer = gif;
    const QByteArray variable = httpsForum
        ? QByteArray("https_proxy=" + tunnel.url())
        : QByteArray("http_proxy="
                     + QUrl(answeringProxy.url()).adjusted(QUrl::RemovePath).toEncoded());
    FetchService::instance().setProxyEnvironment({variable});
    const auto noProxy = qScopeGuard([] { FetchService::instance().setProxyEnvironment({}); });

    // The test's own authority signed the forum's certificate and the trusted proxy's.
    auto pane = makePane();
    const QByteArray systemBundle = qgetenv("SSL_CERT_FILE");
    const auto systemAsItWas = qScopeGuard([systemBundle, systemAuthorities] {
        if (!systemAuthorities)
            return;
        if (systemBundle.isEmpty())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", systemBundle);
        FetchService::instance().restart();
    });
    if (systemAuthorities) {
        // A fetcher started now takes it for the system's bundle.
        qputenv("SSL_CERT_FILE", QFile::encodeName(certificate.fileName()));
        FetchService::instance().restart();
    } else {
        pane->setCertificateAuthorities(certificate.fileName());
    }
    pane->navigate(httpsForum ? forum.url() : u"http://forum.invalid/ForumGif/Cell.gif"_s);
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0 || pane->state() == State::Message, 5000);
    if (proxyTrusted) {
        QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
        // A fetcher started afresh warms up the folder an earlier test kept, through the proxy
        // as well.
        if (httpsForum) {
            QVERIFY(tunnel.targets.contains(forum.hostAndPort().toLatin1()));
            QCOMPARE(forum.paths, QList<QByteArray> {"/Cell.gif"});
        } else {
            QVERIFY(answeringProxy.paths.contains("http://forum.invalid/ForumGif/Cell.gif"));
        }
    } else {
        QCOMPARE(pane->message(),
                 u"Impossibile caricare l'anteprima.\nConnessione sicura non riuscita"_s);
        QVERIFY(tunnel.targets.isEmpty());
        QVERIFY(answeringProxy.paths.isEmpty());
        QVERIFY(forum.paths.isEmpty());
    }
}

void TestFetchProcess::replacesTheConnectionOfACancelledLoad()
{
    KeepAliveServer server;
    server.stalled = {"/Slow.gif"};
    auto pane = makePane();
    pane->keepConnectionFor(server.url(u"/Angel.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 5000);

    // A quick run of selections, as a held arrow key makes, each cancelling the last.
    const auto downloads = [&] {
        return std::ranges::count(server.requests, "GET", &KeepAliveServer::Request::method);
    };
    for (int i = 1; i <= 5; ++i) {
        pane->navigate(server.url(u"/Slow.gif"_s));
        QTRY_COMPARE_WITH_TIMEOUT(downloads(), i, 5000);
    }
    pane->navigate(server.url(u"/Cell.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    // The cancelled loads' connections closed; one connection stays for the next.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections, 1, 5000);
    QVERIFY2(server.mostOpenAtOnce <= 2, qPrintable(QString::number(server.mostOpenAtOnce)));
}

void TestFetchProcess::startsTheFetcherAgainWhenItEnded()
{
    KeepAliveServer server;
    auto pane = makePane();
    pane->navigate(server.url(u"/Cell.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    const pid_t fetcher = FetchService::instance().processId();
    QVERIFY(fetcher > 0);

    kill(fetcher, SIGKILL);
    pane->navigate(server.url(u"/Bacio.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 0, 5000);
    QVERIFY(FetchService::instance().processId() != fetcher);
}

void TestFetchProcess::reportsAMissingFetcher()
{
    KeepAliveServer server;
    auto pane = makePane();
    const QString program = FetchService::instance().program();
    const pid_t fetcher = FetchService::instance().processId();
    if (fetcher > 0)
        kill(fetcher, SIGKILL);
    FetchService::instance().useProgram(u"/nonexistent/velquin-fetch"_s);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot start"_s));
    pane->navigate(server.url(u"/Cell.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    FetchService::instance().useProgram(program);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nErrore di rete"_s);
}

QTEST_MAIN(TestFetchProcess)
#include "tst_fetchprocess.moc"
