// SPDX-License-Identifier: MIT
// The preview pane: where and how it plays a GIF, the first frame before the rest, what a new
// address does to the one on show, and addresses it refuses. Its downloads come from loopback
// servers through the built fetcher.
#include "catalog/emoticoncatalog.h"
#include "fetch/largebuffers.h"
#include "fixtures/giffixtures.h"
#include "preview/previewpane.h"
#include "support/loopbackservers.h"
#include "support/shownpane.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <ctime>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using namespace GifFixtures;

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
};

void TestPreviewPane::initTestCase()
{
    // As the program does, so that loads run with the program's memory handling.
    returnLargeBuffersToSystem();
    bypassProxies();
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
    pane->setGeometry(100, 40, ShownPane::Width, ShownPane::Height);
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
    // The first frame's blocks end after its data.
    const qsizetype firstEnd = header(canvas).size()
        + frameHeader(QRect(QPoint(), canvas), 5).size()
        + lzwPixels(1, qsizetype(canvas.width()) * canvas.height()).size();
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

QTEST_MAIN(TestPreviewPane)
#include "tst_previewpane.moc"
