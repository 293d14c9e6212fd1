// SPDX-License-Identifier: MIT
// The preview pane against servers that behave and servers that do not, all on loopback.
#include "emoticoncatalog.h"
#include "fetchservice.h"
#include "giffixtures.h"
#include "previewpane.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <ctime>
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

QByteArray response(const QByteArray &status, const QByteArray &headers, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

enum class Behaviour {
    Serve, // the scripted answer, then close
    Silent, // accepts and never answers
    Drip, // the answer, one byte every half second
    Endless, // the scripted start, then the filler without end
    HugeLength, // declares 10 GB, then stalls
    RedirectLoop, // always redirects to itself
    CloseMidBody, // half the declared body, then hangs up
    Hold, // the scripted answer, in pieces when pieceBytes is set, then rest at sendRest()
};

// A loopback HTTP server that answers every request by a script. Everything it opened goes with
// it, and it writes at most a bounded amount.
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedServer(QTcpServer *server = new QTcpServer,
                            const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
        : m_server(server)
    {
        m_server->setParent(this);
        m_server->listen(address, 0);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                accept(socket);
        });
    }

    QString url(const QString &path = u"/Cell.gif"_s) const
    {
        const QString scheme = qobject_cast<QSslServer *>(m_server) ? u"https"_s : u"http"_s;
        return u"%1://%2:%3%4"_s.arg(scheme, m_server->serverAddress().toString())
            .arg(m_server->serverPort())
            .arg(path);
    }
    bool isListening() const { return m_server->isListening(); }

    Behaviour behaviour = Behaviour::Serve;
    QByteArray answer;
    // What an endless answer repeats after the scripted start.
    QByteArray filler;
    // Answers by path, in place of the one above.
    QHash<QByteArray, QByteArray> answers;
    QList<QByteArray> paths;
    qint64 written = 0;
    int openConnections = 0;
    // For Hold: what follows the go, and the size of the pieces, one a millisecond, that the
    // scripted answer is sent in (all at once when 0).
    QByteArray rest;
    qsizetype pieceBytes = 0;

    // Sends the rest to the held connections, then closes them.
    void sendRest()
    {
        for (QTcpSocket *socket : std::as_const(m_held)) {
            if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                write(socket, rest);
                socket->disconnectFromHost();
            }
        }
        m_held.clear();
    }

Q_SIGNALS:
    void requested(const QByteArray &path);

private:
    static constexpr qint64 WriteCap = 256 * 1024 * 1024;

    void accept(QTcpSocket *socket)
    {
        socket->setParent(this);
        ++openConnections;
        connect(socket, &QAbstractSocket::disconnected, this, [this] { --openConnections; });
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, request] {
            if (request->contains("\r\n\r\n"))
                return;
            *request += socket->readAll();
            if (request->size() > 65536)
                return socket->abort();
            if (request->contains("\r\n\r\n"))
                answerRequest(socket, *request);
        });
    }

    void write(QTcpSocket *socket, const QByteArray &data)
    {
        written += data.size();
        socket->write(data);
    }

    void answerRequest(QTcpSocket *socket, const QByteArray &request)
    {
        const QByteArray path = request.split(' ').value(1);
        paths.append(path);
        Q_EMIT requested(path);
        const QByteArray scripted = answers.value(path, answer);
        switch (behaviour) {
        case Behaviour::Serve:
            write(socket, scripted);
            socket->disconnectFromHost();
            break;
        case Behaviour::Silent:
            break;
        case Behaviour::Drip: {
            auto *timer = new QTimer(socket);
            auto at = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [this, socket, scripted, at] {
                if (*at < scripted.size())
                    write(socket, scripted.mid((*at)++, 1));
            });
            timer->start(500ms);
            break;
        }
        case Behaviour::Endless: {
            write(socket, scripted);
            QByteArray chunk;
            while (chunk.size() < 64 * 1024)
                chunk += filler;
            const auto more = [this, socket, chunk] {
                while (socket->bytesToWrite() < 256 * 1024 && written < WriteCap)
                    write(socket, chunk);
            };
            connect(socket, &QAbstractSocket::bytesWritten, socket, more);
            more();
            break;
        }
        case Behaviour::HugeLength:
            write(
                socket,
                "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 10000000000\r\n\r\n"
                    + goodGif());
            break;
        case Behaviour::RedirectLoop:
            write(socket,
                  response("302 Found", "Location: " + url(u"/loop"_s).toLatin1() + "\r\n", {}));
            socket->disconnectFromHost();
            break;
        case Behaviour::CloseMidBody: {
            const QByteArray body = goodGif() + QByteArray(4000, 'x');
            write(socket,
                  "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(body.size() / 2));
            socket->flush();
            QTimer::singleShot(100ms, socket, [socket] { socket->disconnectFromHost(); });
            break;
        }
        case Behaviour::Hold: {
            m_held.append(socket);
            if (pieceBytes == 0) {
                write(socket, scripted);
                break;
            }
            auto *timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            auto at = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [this, socket, timer, scripted, at] {
                write(socket, scripted.mid(*at, pieceBytes));
                *at += pieceBytes;
                if (*at >= scripted.size())
                    timer->stop();
            });
            timer->start(1ms);
            break;
        }
        }
    }

    QTcpServer *m_server;
    QList<QPointer<QTcpSocket>> m_held;
};

// A loopback HTTP/1.1 server that keeps its connections open between requests, as a forum's web
// server does, and tells which connection each request came on.
class KeepAliveServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        int connection; // 1 for the first connection accepted
        QByteArray method;
        QByteArray path;
        bool operator==(const Request &) const = default;
    };

    explicit KeepAliveServer(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
    {
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    QString url(const QString &path) const
    {
        return u"http://%1:%2%3"_s.arg(m_server.serverAddress().toString())
            .arg(m_server.serverPort())
            .arg(path);
    }
    quint16 port() const { return m_server.serverPort(); }
    bool isListening() const { return m_server.isListening(); }

    // As a server whose keep-alive time ran out.
    void closeConnections()
    {
        for (QTcpSocket *socket : findChildren<QTcpSocket *>())
            socket->disconnectFromHost();
    }

    // Paths answered with nothing.
    QSet<QByteArray> stalled;
    // Paths answered with a redirect to the given address.
    QHash<QByteArray, QByteArray> redirects;
    // A broken server: the answer to HEAD carries the body too, a moment after its headers.
    bool bodyAfterHead = false;
    QList<Request> requests;
    int accepted = 0;
    int openConnections = 0;
    int mostOpenAtOnce = 0;

private:
    void accept(QTcpSocket *socket)
    {
        socket->setParent(this);
        const int connection = ++accepted;
        mostOpenAtOnce = std::max(mostOpenAtOnce, ++openConnections);
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            --openConnections;
            socket->deleteLater();
        });
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, connection] {
            *buffer += socket->readAll();
            for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                const QList<QByteArray> words = buffer->left(end).split(' ');
                buffer->remove(0, end + 4);
                const Request request {connection, words.value(0), words.value(1)};
                requests.append(request);
                if (stalled.contains(request.path))
                    continue;
                if (redirects.contains(request.path)) {
                    socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirects[request.path]
                                  + "\r\nContent-Length: 0\r\n\r\n");
                    continue;
                }
                const QByteArray gif = goodGif();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
                              + QByteArray::number(gif.size()) + "\r\n\r\n");
                if (request.method == "GET") {
                    socket->write(gif);
                } else if (bodyAfterHead) {
                    // More than a client reads with the headers, part of it a moment later.
                    const QByteArray body = gif + QByteArray(100 * 1024, 'x');
                    socket->write(body.left(body.size() / 2));
                    QTimer::singleShot(
                        20ms, socket, [socket, body] { socket->write(body.mid(body.size() / 2)); });
                }
            }
        });
    }

    QTcpServer m_server;
};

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

// Of this process, or of another one.
qint64 statusKb(const QByteArray &field, pid_t process = 0)
{
    QFile status(process ? u"/proc/%1/status"_s.arg(process) : u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

QRgb colourOf(int index)
{
    static const QRgb colours[]
        = {qRgb(255, 255, 255), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    return colours[index];
}

} // namespace

using State = PreviewPane::State;

class TestPreviewPane : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hostileServers_data();
    void hostileServers();
    void playsGoodGifAtNaturalSizeCentred();
    void scalesDownLargerGifKeepingAspect();
    void showsEveryLegalShape_data();
    void showsEveryLegalShape();
    void playsEveryFrameOfALongAnimationInOrder();
    void playsEveryEmoticon_data();
    void playsEveryEmoticon();
    void animationRepaintsOnlyThePane();
    void newNavigateClearsTheShownGif();
    void firstFrameBeforeTheRest_data();
    void firstFrameBeforeTheRest();
    void slowFirstFrameCostsLittleProcessor();
    void newNavigateDropsAShownFirstFrame();
    void secondNavigateShowsOnlyTheSecond();
    void refusesAddressesThatAreNotWeb_data();
    void refusesAddressesThatAreNotWeb();
    void https_data();
    void https();
    void redirectsStayInTheirNetwork_data();
    void redirectsStayInTheirNetwork();
    void redirectsFromAPublicServer_data();
    void redirectsFromAPublicServer();
    void keepsOneConnectionToTheFolder();
    void keepsNoConnectionToAnotherServer();
    void survivesABodyAfterHead();
    void leavesAnIdleServerAlone();
    void reopensTheConnectionTheServerClosed();
    void replacesTheConnectionOfACancelledLoad();
    void startsTheFetcherAgainWhenItEnded();
    void reportsAMissingFetcher();

private:
    // The pane at the size it has in the picker window, shown.
    std::unique_ptr<PreviewPane> makePane()
    {
        auto pane = std::make_unique<PreviewPane>();
        pane->resize(137, 121);
        pane->show();
        return pane;
    }
};

void TestPreviewPane::initTestCase()
{
    // As the program does, so that the memory a load keeps is measured as it keeps it there.
    PreviewPane::returnLargeBuffersToSystem();
    // The servers are on loopback: no proxy of the environment may stand in between.
    for (const char *variable :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(variable);
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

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

void TestPreviewPane::hostileServers_data()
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

void TestPreviewPane::hostileServers()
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

void TestPreviewPane::playsGoodGifAtNaturalSizeCentred()
{
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif(QSize(40, 30)));
    auto pane = makePane();
    QList<QRgb> colours;
    connect(pane.get(), &PreviewPane::frameShown, this,
            [&] { colours.append(pane->currentFrame().toImage().pixel(20, 15)); });

    pane->navigate(server.url());
    // More frames than the GIF holds: it loops, from the downloaded copy, without a reload.
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 4, 5000);
    QCOMPARE(pane->state(), State::Showing);
    QCOMPARE(server.paths, QList<QByteArray> {"/Cell.gif"});
    QCOMPARE(pane->frameRect(), QRect(48, 45, 40, 30));
    QCOMPARE(colours.mid(0, 4), (QList<QRgb> {colourOf(1), colourOf(2), colourOf(3), colourOf(1)}));

    const QImage page = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(page.pixel(2, 2), qRgb(255, 255, 255));
    QCOMPARE(page.pixel(47, 60), qRgb(255, 255, 255));
    QVERIFY(page.pixel(48 + 20, 45 + 15) != qRgb(255, 255, 255));

    // The same address again is fetched again, as a click on the selected cell reloads it.
    pane->navigate(server.url());
    QCOMPARE(pane->framesShown(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 1, 5000);
    QCOMPARE(server.paths.size(), 2);
}

void TestPreviewPane::playsEveryEmoticon_data()
{
    QTest::addColumn<qint16>("index");
    for (qint16 i = 0; i < EmoticonCatalog::Count; ++i)
        QTest::newRow(qPrintable(EmoticonCatalog::fileName(i))) << i;
}

void TestPreviewPane::playsEveryEmoticon()
{
    // The bundled pictures are what the web folder serves; each is within the pane's limits.
    QFETCH(qint16, index);
    QFile picture(EmoticonCatalog::picturePath(index));
    QVERIFY(picture.open(QIODevice::ReadOnly));
    const QSize natural = QImage::fromData(picture.peek(1 << 20), "GIF").size();
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", picture.readAll());
    auto pane = makePane();
    pane->navigate(server.url(u"/ForumGif/%1.gif"_s.arg(EmoticonCatalog::fileName(index))));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 1, 5000);
    const QPoint centred((pane->width() - natural.width()) / 2,
                         (pane->height() - natural.height()) / 2);
    QCOMPARE(pane->frameRect(), QRect(centred, natural));
}

void TestPreviewPane::animationRepaintsOnlyThePane()
{
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    QWidget window;
    window.resize(300, 200);
    auto *pane = new PreviewPane(&window);
    pane->setGeometry(100, 40, 137, 121);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    struct PaintCounter : QObject
    {
        int window = 0;
        int pane = 0;
        QObject *paneObject = nullptr;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++(watched == paneObject ? pane : window);
            return false;
        }
    } paints;
    paints.paneObject = pane;
    pane->navigate(server.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Showing, 5000);
    QTRY_VERIFY(pane->framesShown() > 1);
    window.installEventFilter(&paints);
    pane->installEventFilter(&paints);
    const int from = pane->framesShown();
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > from + 4 && paints.pane > 3, 5000);
    QCOMPARE(paints.window, 0);
}

void TestPreviewPane::newNavigateClearsTheShownGif()
{
    ScriptedServer server;
    server.answers["/first.gif"]
        = response("200 OK", "Content-Type: image/gif\r\n", goodGif(QSize(40, 30), 3));
    auto pane = makePane();
    pane->navigate(server.url(u"/first.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 1, 5000);

    // The second address never answers: the page stays white, and no frame of the first comes.
    server.behaviour = Behaviour::Silent;
    QSignalSpy frames(pane.get(), &PreviewPane::frameShown);
    pane->navigate(server.url(u"/second.gif"_s));
    QCOMPARE(pane->state(), State::Loading);
    QTRY_COMPARE_WITH_TIMEOUT(server.paths.size(), 2, 5000);
    QVERIFY(!frames.wait(300));
    QVERIFY(pane->currentFrame().isNull());
    const QImage page = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(page.pixel(48 + 20, 45 + 15), qRgb(255, 255, 255));
}

void TestPreviewPane::firstFrameBeforeTheRest_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<bool>("sendsRest");
    // The reason on the error page once the rest arrived; empty when frames play.
    QTest::addColumn<QString>("reason");
    // What plays after the go: the first frame's colour, then the next ones.
    QTest::addColumn<QList<QRgb>>("colours");

    const QSize canvas(40, 30);
    const QRect whole(QPoint(), canvas);
    const QByteArray first = header(canvas) + frameHeader(whole, 5) + lzwPixels(1, 1200);
    const auto frame
        = [&](int colour) -> QByteArray { return frameHeader(whole, 5) + lzwPixels(colour, 1200); };
    const auto declaring = [](const QByteArray &body) -> QByteArray {
        return "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n";
    };
    const QByteArray good = first + frame(2) + frame(3) + ';';
    const QList<QRgb> none;

    QTest::newRow("the other frames")
        << declaring(good) + first << good.sliced(first.size()) << true << QString()
        << QList<QRgb> {colourOf(1), colourOf(2), colourOf(3), colourOf(1)};
    const QByteArray bomb = first + frameHeader(whole, 5) + lzwBomb(64 * 1024) + ';';
    QTest::newRow("an LZW bomb frame") << declaring(bomb) + first << bomb.sliced(first.size())
                                       << true << u"GIF non valida"_s << none;
    const QByteArray outside
        = first + frameHeader(QRect(30, 20, 20, 20), 5) + lzwPixels(2, 400) + ';';
    QTest::newRow("a frame outside the canvas")
        << declaring(outside) + first << outside.sliced(first.size()) << true << u"GIF non valida"_s
        << none;
    // Past the frames a GIF may have: none of the rest plays, rather than a silent part.
    QByteArray many = first;
    for (int i = 0; i < 20000; ++i)
        many += frameHeader(QRect(i % 16, (i / 16) % 16, 1, 1), 1) + lzwPixels(1 + i % 3, 1);
    many += ';';
    QTest::newRow("20,000 frames") << declaring(many) + first << many.sliced(first.size()) << true
                                   << u"Animazione troppo lunga"_s << none;
    // No declared length: the cap stops the body as it comes.
    QTest::newRow("past the size cap")
        << "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nConnection: close\r\n\r\n" + first
        << frameHeader(whole, 5) + QByteArray(PreviewPane::MaxBodyBytes, '\x10') << true
        << u"Immagine troppo grande"_s << none;
    // A picture on show stays when the download merely stops: the frames that arrived whole
    // play, as for a file that ends early.
    QTest::newRow("cut inside the third frame")
        << declaring(good) + first << frame(2) + frame(3).first(300) << true << QString()
        << QList<QRgb> {colourOf(1), colourOf(2), colourOf(1), colourOf(2)};
    QTest::newRow("stalls until the deadline") << declaring(good) + first << QByteArray() << false
                                               << QString() << QList<QRgb> {colourOf(1)};
}

void TestPreviewPane::firstFrameBeforeTheRest()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, rest);
    QFETCH(bool, sendsRest);
    QFETCH(QString, reason);
    QFETCH(QList<QRgb>, colours);
    ScriptedServer server;
    server.behaviour = Behaviour::Hold;
    server.answer = head;
    server.rest = rest;
    auto pane = makePane();
    QList<QRgb> shown;
    connect(pane.get(), &PreviewPane::frameShown, this,
            [&] { shown.append(pane->currentFrame().toImage().pixel(20, 15)); });
    QSignalSpy states(pane.get(), &PreviewPane::stateChanged);

    // The server holds the rest until the test's go: the first frame shows on its own.
    pane->navigate(server.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Showing, 5000);
    QCOMPARE(shown, QList<QRgb> {colourOf(1)});
    QCOMPARE(pane->frameRect(), QRect(48, 45, 40, 30));
    const QImage page = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(page.pixel(48 + 20, 45 + 15), colourOf(1));
    QCOMPARE(server.openConnections, 1);

    if (sendsRest) {
        server.sendRest();
    } else {
        // The deadline ends the download; the picture stays, and no message replaces it.
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections, 0,
                                  int(PreviewPane::Deadline.count()) + 2000);
        QVERIFY(!states.wait(500));
    }
    if (reason.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= colours.size(), 5000);
        QCOMPARE(shown.first(colours.size()), colours);
        QCOMPARE(pane->state(), State::Showing);
        QVERIFY(pane->message().isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
        QVERIFY2(pane->message().endsWith(u'\n' + reason), qPrintable(pane->message()));
        QVERIFY(pane->currentFrame().isNull());
        QCOMPARE(shown, QList<QRgb> {colourOf(1)});
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections, 0, 2000);
}

void TestPreviewPane::slowFirstFrameCostsLittleProcessor()
{
    // A large first frame trickled in small pieces: each piece may not cost a walk of all that
    // came before it.
    const QSize canvas(1024, 1024);
    const QByteArray first
        = header(canvas) + frameHeader(QRect(QPoint(), canvas), 5) + lzwPixels(1, 1024 * 1024);
    const QByteArray second = frameHeader(QRect(0, 0, 1, 1), 5) + lzwPixels(2, 1) + ';';
    ScriptedServer server;
    server.behaviour = Behaviour::Hold;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
        + QByteArray::number(first.size() + second.size()) + "\r\n\r\n" + first;
    server.rest = second;
    server.pieceBytes = 2048;
    auto pane = makePane();

    QElapsedTimer clock;
    clock.start();
    const std::clock_t processorBefore = std::clock();
    pane->navigate(server.url());
    QTRY_VERIFY_WITH_TIMEOUT(pane->state() != State::Loading, 7000);
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    const qint64 processorMs = (std::clock() - processorBefore) * 1000 / CLOCKS_PER_SEC;
    const qint64 elapsed = clock.elapsed();
    qInfo("first frame of %lld bytes in %lld ms, %lld ms of processor", qint64(first.size()),
          elapsed, processorMs);
    QCOMPARE(pane->framesShown(), 1);
    // Generous: a walk of all that arrived, a piece at a time, keeps a core busy most of the
    // time.
    QVERIFY2(processorMs < elapsed / 4, qPrintable(u"%1 ms of processor"_s.arg(processorMs)));

    server.sendRest();
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 2, 5000);
}

void TestPreviewPane::newNavigateDropsAShownFirstFrame()
{
    const QSize canvas(40, 30);
    const QByteArray gif = goodGif(canvas);
    const qsizetype firstEnd = GifDecode::scan(gif).firstFrameBytes;
    ScriptedServer held;
    held.behaviour = Behaviour::Hold;
    held.answer = response("200 OK", "Content-Type: image/gif\r\n", gif).chopped(gif.size())
        + gif.first(firstEnd);
    held.rest = gif.sliced(firstEnd);
    ScriptedServer silent;
    silent.behaviour = Behaviour::Silent;
    auto pane = makePane();
    pane->navigate(held.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Showing, 5000);

    // The first load's download ends with the new navigate, and nothing of it comes later.
    QSignalSpy frames(pane.get(), &PreviewPane::frameShown);
    pane->navigate(silent.url());
    QCOMPARE(pane->state(), State::Loading);
    QVERIFY(pane->currentFrame().isNull());
    QTRY_COMPARE_WITH_TIMEOUT(held.openConnections, 0, 2000);
    held.sendRest();
    QVERIFY(!frames.wait(300));
    QCOMPARE(pane->state(), State::Loading);
    const QImage page = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(page.pixel(48 + 20, 45 + 15), qRgb(255, 255, 255));
}

void TestPreviewPane::scalesDownLargerGifKeepingAspect()
{
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif(QSize(400, 200)));
    auto pane = makePane();
    pane->navigate(server.url());
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Showing, 5000);
    QCOMPARE(pane->frameRect(), QRect(0, 26, 137, 68));

    pane->resize(300, 300);
    QCOMPARE(pane->frameRect(), QRect(0, 75, 300, 150));
}

void TestPreviewPane::showsEveryLegalShape_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QRect>("frameRect");
    const QByteArray three = goodGif(QSize(40, 30));
    // As old emoticon sets have them: browsers show them whole.
    QTest::newRow("the trailer in place of the last terminator")
        << three.chopped(2) + ';' << QRect(48, 45, 40, 30);
    QTest::newRow("no trailer") << three.chopped(1) << QRect(48, 45, 40, 30);
    // Scaled into the pane, one side would round to nothing.
    QTest::newRow("1024 x 1") << goodGif(QSize(1024, 1)) << QRect(0, 60, 137, 1);
    QTest::newRow("1 x 1024") << goodGif(QSize(1, 1024)) << QRect(68, 0, 1, 121);
}

void TestPreviewPane::showsEveryLegalShape()
{
    QFETCH(QByteArray, gif);
    QFETCH(QRect, frameRect);
    ScriptedServer server;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", gif);
    auto pane = makePane();
    pane->navigate(server.url());
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 3 || pane->state() == State::Message, 5000);
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    QCOMPARE(pane->frameRect(), frameRect);
    const QImage page = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(page.pixel(frameRect.center()) != qRgb(255, 255, 255));
}

void TestPreviewPane::playsEveryFrameOfALongAnimationInOrder()
{
    // Far more frames of the largest canvas than once fitted the decoding's budget: every one
    // plays, in order, for its delay (20 ms in the file, played at 40).
    const int frames = 100;
    ScriptedServer server;
    server.answer
        = response("200 OK", "Content-Type: image/gif\r\n", solidGif(QSize(1024, 1024), frames, 2));
    auto pane = makePane();
    QList<int> indices;
    QElapsedTimer clock;
    qint64 secondShown = 0;
    qint64 loopEnded = 0;
    connect(pane.get(), &PreviewPane::frameShown, this, [&] {
        indices.append(pane->frameIndex());
        if (indices.size() == 2)
            secondShown = clock.elapsed();
        else if (indices.size() == frames + 1)
            loopEnded = clock.elapsed();
    });
    clock.start();
    pane->navigate(server.url());
    QTRY_VERIFY_WITH_TIMEOUT(indices.size() > frames + 1 || pane->state() == State::Message, 20000);
    QVERIFY2(pane->state() == State::Showing, qPrintable(pane->message()));
    QList<int> expected;
    for (int i = 0; i <= frames + 1; ++i)
        expected.append(i % frames);
    QCOMPARE(indices.first(frames + 2), expected);
    // A timer may fire a little early, never much.
    const qint64 loop = loopEnded - secondShown;
    QVERIFY2(loop >= (frames - 1) * 40 * 9 / 10, qPrintable(u"a loop of %1 ms"_s.arg(loop)));
}

void TestPreviewPane::secondNavigateShowsOnlyTheSecond()
{
    ScriptedServer server;
    server.behaviour = Behaviour::Drip;
    // The first GIF is blue from its first frame, the second red.
    server.answers["/first.gif"]
        = response("200 OK", "Content-Type: image/gif\r\n", goodGif(QSize(40, 30), 3));
    server.answers["/second.gif"]
        = response("200 OK", "Content-Type: image/gif\r\n", goodGif(QSize(40, 30), 1));
    auto pane = makePane();
    QList<QRgb> firstColours;
    connect(pane.get(), &PreviewPane::frameShown, this, [&] {
        if (pane->framesShown() == 1)
            firstColours.append(pane->currentFrame().toImage().pixel(20, 15));
    });
    QList<State> states;
    connect(pane.get(), &PreviewPane::stateChanged, this,
            [&](State state) { states.append(state); });

    pane->navigate(server.url(u"/first.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(server.paths.size(), 1, 5000);
    // The first download is under way; from now on the server answers at full speed.
    server.behaviour = Behaviour::Serve;
    pane->navigate(server.url(u"/second.gif"_s));
    QTRY_VERIFY_WITH_TIMEOUT(pane->framesShown() > 4, 5000);

    QCOMPARE(server.paths, (QList<QByteArray> {"/first.gif", "/second.gif"}));
    QCOMPARE(firstColours, QList<QRgb> {colourOf(1)});
    QCOMPARE(states, (QList<State> {State::Loading, State::Showing}));
}

void TestPreviewPane::refusesAddressesThatAreNotWeb_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("file") << u"file:///etc/passwd"_s;
    QTest::newRow("data") << u"data:image/gif;base64,R0lGODlhAQABAAAAACw="_s;
    QTest::newRow("empty") << QString();
}

void TestPreviewPane::refusesAddressesThatAreNotWeb()
{
    QFETCH(QString, address);
    auto pane = makePane();
    pane->navigate(address);
    QCOMPARE(pane->state(), State::Message);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nIndirizzo non valido"_s);
}

void TestPreviewPane::https_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("toHttp");
    QTest::newRow("trusted certificate") << true << false;
    // Peers are checked: an unknown certificate is refused.
    QTest::newRow("unknown certificate") << false << false;
    // Never from https down to http.
    QTest::newRow("redirect to http") << true << true;
}

void TestPreviewPane::https()
{
    QFETCH(bool, trusted);
    QFETCH(bool, toHttp);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    QTemporaryDir dir;
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    openssl.start(u"openssl"_s,
                  {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                   u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s, u"key.pem"_s,
                   u"-out"_s, u"cert.pem"_s, u"-days"_s, u"1"_s, u"-subj"_s, u"/CN=127.0.0.1"_s,
                   u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        QSKIP("openssl could not make a test certificate");
    QFile certFile(dir.filePath(u"cert.pem"_s));
    QFile keyFile(dir.filePath(u"key.pem"_s));
    QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    const QSslKey key(&keyFile, QSsl::Ec, QSsl::Pem);
    QVERIFY(!certificate.isNull() && !key.isNull());

    auto *tls = new QSslServer;
    QSslConfiguration serverSide = QSslConfiguration::defaultConfiguration();
    serverSide.setLocalCertificate(certificate);
    serverSide.setPrivateKey(key);
    tls->setSslConfiguration(serverSide);
    ScriptedServer server(tls);
    ScriptedServer plain;
    server.answer = response("200 OK", "Content-Type: image/gif\r\n", goodGif());
    plain.answer = server.answer;
    if (toHttp)
        server.answer = response("302 Found", "Location: " + plain.url().toLatin1() + "\r\n", {});

    auto pane = makePane();
    // The test's own authority, as a system with a private one would have.
    if (trusted)
        pane->setCertificateAuthorities(certFile.fileName());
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

void TestPreviewPane::redirectsStayInTheirNetwork_data()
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

void TestPreviewPane::redirectsStayInTheirNetwork()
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

void TestPreviewPane::redirectsFromAPublicServer_data()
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

void TestPreviewPane::redirectsFromAPublicServer()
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

void TestPreviewPane::keepsOneConnectionToTheFolder()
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

void TestPreviewPane::keepsNoConnectionToAnotherServer()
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

void TestPreviewPane::survivesABodyAfterHead()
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

void TestPreviewPane::leavesAnIdleServerAlone()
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

void TestPreviewPane::reopensTheConnectionTheServerClosed()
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

void TestPreviewPane::replacesTheConnectionOfACancelledLoad()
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

void TestPreviewPane::startsTheFetcherAgainWhenItEnded()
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

void TestPreviewPane::reportsAMissingFetcher()
{
    KeepAliveServer server;
    auto pane = makePane();
    const QString program = FetchService::program();
    const pid_t fetcher = FetchService::instance().processId();
    if (fetcher > 0)
        kill(fetcher, SIGKILL);
    FetchService::setProgram(u"/nonexistent/velquin-fetch"_s);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot start"_s));
    pane->navigate(server.url(u"/Cell.gif"_s));
    QTRY_COMPARE_WITH_TIMEOUT(pane->state(), State::Message, 5000);
    FetchService::setProgram(program);
    QCOMPARE(pane->message(), u"Impossibile caricare l'anteprima.\nErrore di rete"_s);
}

QTEST_MAIN(TestPreviewPane)
#include "tst_previewpane.moc"
