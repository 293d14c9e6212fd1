// SPDX-License-Identifier: MIT
// The walk that every GIF from the server passes before any decoder sees it.
#include "gifdecode.h"
#include "giffixtures.h"

#include <QTest>

using namespace GifFixtures;
using GifDecode::Error;

Q_DECLARE_METATYPE(GifDecode::Error)

namespace {

// One frame of the given size whose data expands to exactly `pixels` pixels.
QByteArray frameExpandingTo(QSize canvas, QRect frame, qsizetype pixels)
{
    return header(canvas) + frameHeader(frame, 5) + lzwPixels(1, pixels) + ';';
}

} // namespace

class TestGifDecode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scan_data();
    void scan();
    void partsOfAFile_data();
    void partsOfAFile();
    void everyStartOfAFileIsAccepted();
    void walkInPiecesAgreesWithScan_data();
    void walkInPiecesAgreesWithScan();
    void endsOfDataThatBrowsersShow_data();
    void endsOfDataThatBrowsersShow();
    void aDownloadNotYetEndedIsNotCutShort();
    void firstFrameAloneDecodesAsInTheWhole_data();
    void firstFrameAloneDecodesAsInTheWhole();
    void framesComeScaledToThePane_data();
    void framesComeScaledToThePane();
    void frameDelays_data();
    void frameDelays();
    void everyFrameWithinTheLimits_data();
    void everyFrameWithinTheLimits();
    void extremeShapesShowAtLeastAPixel_data();
    void extremeShapesShowAtLeastAPixel();
    void cancelledDecodeStops();
};

void TestGifDecode::scan_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<Error>("error");
    QTest::addColumn<int>("completeFrames");

    const QSize canvas(40, 30);
    const QRect whole(0, 0, 40, 30);
    QTest::newRow("data that fills its frame")
        << frameExpandingTo(canvas, whole, 1200) << Error::None << 1;
    QTest::newRow("data one pixel past its frame")
        << frameExpandingTo(canvas, whole, 1201) << Error::Invalid << 0;
    QTest::newRow("LZW bomb") << bombGif(canvas, whole, 10000) << Error::Invalid << 0;
    QTest::newRow("long strings that fill a large canvas")
        << solidGif(QSize(1024, 1024), 2, 2) << Error::None << 2;
    QTest::newRow("frame at the canvas's edge")
        << frameExpandingTo(canvas, QRect(30, 20, 10, 10), 100) << Error::None << 1;
    QTest::newRow("frame one pixel past the canvas")
        << frameExpandingTo(canvas, QRect(31, 20, 10, 10), 100) << Error::Invalid << 0;
    QTest::newRow("empty frame") << frameExpandingTo(canvas, QRect(0, 0, 0, 10), 0)
                                 << Error::Invalid << 0;
    QTest::newRow("zero canvas") << frameExpandingTo(QSize(0, 30), whole, 10) << Error::Invalid
                                 << 0;
    QTest::newRow("largest canvas")
        << frameExpandingTo(QSize(1024, 1024), whole, 10) << Error::None << 1;
    QTest::newRow("canvas one pixel too wide")
        << frameExpandingTo(QSize(1025, 1), QRect(0, 0, 1, 1), 1) << Error::TooLarge << 0;
    QTest::newRow("no colour table")
        << makeGif(canvas, {{whole, 1}}, 5, false) << Error::Invalid << 0;
    QByteArray badCodeSize = frameExpandingTo(canvas, whole, 10);
    badCodeSize[badCodeSize.indexOf("\x2c") + 10] = 9;
    QTest::newRow("minimum code size 9") << badCodeSize << Error::Invalid << 0;
    QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1a\n") << Error::NotGif << 0;
    QTest::newRow("header only") << QByteArray("GIF89a\x01") << Error::Invalid << 0;

    const QByteArray three = makeGif(canvas, {{whole, 1}, {whole, 2}, {whole, 3}});
    QTest::newRow("cut inside the third frame")
        << three.left(three.size() - 20) << Error::None << 2;
    QTest::newRow("bytes past the frames") << three.chopped(1) + "junk" << Error::None << 3;
    QTest::newRow("bytes past the trailer") << three + "junk" << Error::None << 3;
    QTest::newRow("no terminator after the last frame") << three.chopped(2) << Error::None << 3;
    QTest::newRow("the trailer in place of the last terminator")
        << three.chopped(2) + ';' << Error::None << 3;
    QTest::newRow("the last frame's codes cut short, no terminator")
        << three.chopped(3) << Error::None << 2;
}

void TestGifDecode::scan()
{
    QFETCH(QByteArray, gif);
    QFETCH(Error, error);
    QFETCH(int, completeFrames);
    const GifDecode::Layout layout = GifDecode::scan(gif);
    QCOMPARE(layout.error, error);
    if (error == Error::None)
        QCOMPARE(layout.completeFrames, completeFrames);
}

void TestGifDecode::partsOfAFile_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("completeFrames");
    QTest::addColumn<bool>("firstFrameWhole");
    QTest::addColumn<bool>("ended");

    const QSize canvas(40, 30);
    const QRect whole(QPoint(), canvas);
    const QByteArray first = header(canvas) + frameHeader(whole, 5) + lzwPixels(1, 1200);
    const QByteArray three = makeGif(canvas, {{whole, 1}, {whole, 2}, {whole, 3}});
    QVERIFY(three.startsWith(first));
    QTest::newRow("header only") << header(canvas) << 0 << false << false;
    QTest::newRow("cut inside the first frame") << first.chopped(10) << 0 << false << false;
    QTest::newRow("cut just after the first frame") << first << 1 << true << false;
    QTest::newRow("first frame and a trailer") << first + ';' << 1 << true << true;
    QTest::newRow("cut inside the second frame")
        << three.first(first.size() + 300) << 1 << true << false;
    QTest::newRow("cut before the trailer") << three.chopped(1) << 3 << true << false;
    QTest::newRow("whole") << three << 3 << true << true;
    QTest::newRow("bytes past the frames") << three.chopped(1) + "junk" << 3 << true << true;
}

void TestGifDecode::partsOfAFile()
{
    // What a download has so far: whether its first frame is whole, and whether more matters.
    QFETCH(QByteArray, gif);
    QFETCH(int, completeFrames);
    QFETCH(bool, firstFrameWhole);
    QFETCH(bool, ended);
    const QSize canvas(40, 30);
    const qsizetype firstFrameEnd
        = (header(canvas) + frameHeader(QRect(QPoint(), canvas), 5) + lzwPixels(1, 1200)).size();
    const GifDecode::Layout layout = GifDecode::scan(gif);
    QCOMPARE(layout.error, Error::None);
    QCOMPARE(layout.completeFrames, completeFrames);
    QCOMPARE(layout.firstFrameBytes, firstFrameWhole ? firstFrameEnd : 0);
    QCOMPARE(layout.ended, ended);
}

void TestGifDecode::everyStartOfAFileIsAccepted()
{
    // A download is walked while it arrives: no start of a good file past the header may be
    // refused, and the frames found only grow.
    QList<Frame> frames;
    for (int i = 0; i < 4; ++i)
        frames.append({QRect(i, i, 20, 10), 1 + i % 3});
    const QByteArray gif = makeGif(QSize(40, 30), frames);
    int framesBefore = 0;
    for (qsizetype size = GifDecode::HeaderBytes; size <= gif.size(); ++size) {
        const GifDecode::Layout layout = GifDecode::scan(gif.first(size));
        QCOMPARE(layout.error, Error::None);
        QVERIFY(layout.completeFrames >= framesBefore);
        QVERIFY(layout.completeBytes <= size);
        framesBefore = layout.completeFrames;
    }
    QCOMPARE(framesBefore, 4);
}

void TestGifDecode::walkInPiecesAgreesWithScan_data()
{
    QTest::addColumn<QByteArray>("gif");
    const QSize canvas(40, 30);
    const QRect whole(QPoint(), canvas);
    QList<Frame> frames;
    for (int i = 0; i < 4; ++i)
        frames.append({QRect(i, i, 20, 10), 1 + i % 3});
    const QByteArray good = makeGif(canvas, frames);
    QTest::newRow("good frames") << good;
    QTest::newRow("bytes past the frames") << good.chopped(1) + "junk";
    QTest::newRow("LZW bomb") << bombGif(canvas, whole, 2000);
    QTest::newRow("a frame outside the canvas after a good one")
        << good.chopped(1) + frameHeader(QRect(30, 20, 20, 20), 5) + lzwPixels(1, 400) + ';';
    QTest::newRow("no colour table") << makeGif(canvas, {{whole, 1}}, 5, false);
    QTest::newRow("canvas too large") << makeGif(QSize(2000, 10), {{QRect(0, 0, 1, 1), 1}});
    QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1");
}

void TestGifDecode::walkInPiecesAgreesWithScan()
{
    // A download is walked a piece at a time, each feed going on from the last: wherever the
    // pieces end, the walk must find what a walk of all that arrived finds.
    QFETCH(QByteArray, gif);
    const auto compare = [](const GifDecode::Layout &pieces, const GifDecode::Layout &whole) {
        QCOMPARE(pieces.error, whole.error);
        QCOMPARE(pieces.canvas, whole.canvas);
        QCOMPARE(pieces.completeFrames, whole.completeFrames);
        QCOMPARE(pieces.completeBytes, whole.completeBytes);
        QCOMPARE(pieces.firstFrameBytes, whole.firstFrameBytes);
        QCOMPARE(pieces.ended, whole.ended);
        QCOMPARE(pieces.terminatorMissing, whole.terminatorMissing);
    };
    GifDecode::Walk walk;
    for (qsizetype size = 1; size <= gif.size(); ++size) {
        const QByteArray arrived = gif.first(size);
        walk.feed(arrived);
        GifDecode::Walk whole;
        whole.feed(arrived);
        // Short of a whole header, the start of a download says nothing yet.
        if (size < GifDecode::HeaderBytes)
            continue;
        // While it arrives, and once the download ended there.
        compare(walk.layout(), whole.layout());
        compare(walk.result(), GifDecode::scan(arrived));
        if (QTest::currentTestFailed())
            return qWarning("after %lld bytes", qint64(size));
        QCOMPARE(walk.isSettled(), whole.layout().error != Error::None || whole.layout().ended);
    }
}

void TestGifDecode::endsOfDataThatBrowsersShow_data()
{
    QTest::addColumn<QByteArray>("gif");
    const QByteArray three = goodGif(QSize(40, 30));
    QTest::newRow("no trailer") << three.chopped(1);
    QTest::newRow("no terminator after the last frame") << three.chopped(2);
    QTest::newRow("the trailer in place of the last terminator") << three.chopped(2) + ';';
    QTest::newRow("junk in place of the last terminator") << three.chopped(2) + "\x7fjunk";
    QTest::newRow("bytes past the trailer") << three + QByteArray(5000, '\xee');
    QTest::newRow("a comment past the trailer") << three
            + QByteArray("\x21\xfe\x03"
                         "abc\0;",
                         9);
}

void TestGifDecode::endsOfDataThatBrowsersShow()
{
    // What careless encoders leave at the end: every frame plays as in the whole file.
    QFETCH(QByteArray, gif);
    const QSize pane(137, 121);
    const GifDecode::Animation whole = GifDecode::decode(goodGif(QSize(40, 30)), pane, 1.0);
    const GifDecode::Animation animation = GifDecode::decode(gif, pane, 1.0);
    QCOMPARE(animation.error, Error::None);
    QCOMPARE(animation.frameCount(), whole.frameCount());
    for (qsizetype i = 0; i < whole.frameCount(); ++i)
        QCOMPARE(animation.frame(i), whole.frame(i));
    QCOMPARE(animation.delaysMs, whole.delaysMs);
}

void TestGifDecode::aDownloadNotYetEndedIsNotCutShort()
{
    // A download that stands just before a frame's terminator has not ended there: the frame
    // counts only once the download has ended, or once the terminator has come.
    const QByteArray three = goodGif(QSize(40, 30));
    const qsizetype firstEnd = GifDecode::scan(three).firstFrameBytes;
    GifDecode::Walk walk;
    walk.feed(three.first(firstEnd - 1));
    QCOMPARE(walk.layout().completeFrames, 0);
    QCOMPARE(walk.layout().firstFrameBytes, 0);
    const GifDecode::Layout ended = walk.result();
    QCOMPARE(ended.completeFrames, 1);
    QVERIFY(ended.terminatorMissing);
    walk.feed(three);
    QCOMPARE(walk.layout().completeFrames, 3);
    QCOMPARE(walk.layout().firstFrameBytes, firstEnd);
    QVERIFY(!walk.result().terminatorMissing);
}

void TestGifDecode::firstFrameAloneDecodesAsInTheWhole_data()
{
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("small, scale 1") << QSize(40, 30) << 1.0;
    QTest::newRow("wide, scale 2") << QSize(400, 200) << 2.0;
}

void TestGifDecode::firstFrameAloneDecodesAsInTheWhole()
{
    // The first frame shown before the rest arrives is the one the animation then starts with.
    QFETCH(QSize, canvas);
    QFETCH(qreal, ratio);
    const QByteArray gif = goodGif(canvas);
    const QSize pane(137, 121);
    const GifDecode::Animation whole = GifDecode::decode(gif, pane, ratio);
    const GifDecode::Layout layout = GifDecode::scan(gif);
    // The file as far as its first frame: the rest cut off mid-frame.
    const GifDecode::Animation first
        = GifDecode::decode(gif.first(layout.firstFrameBytes + 40), pane, ratio);
    QCOMPARE(first.error, Error::None);
    QCOMPARE(first.canvas, whole.canvas);
    QCOMPARE(first.frameCount(), 1);
    QCOMPARE(first.frame(0), whole.frame(0));
    QCOMPARE(first.frame(0).devicePixelRatio(), ratio);
    QCOMPARE(first.delaysMs.at(0), whole.delaysMs.at(0));
}

void TestGifDecode::framesComeScaledToThePane_data()
{
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("device");
    QTest::newRow("small, scale 1") << QSize(40, 30) << 1.0 << QSize(40, 30);
    QTest::newRow("small, scale 2") << QSize(40, 30) << 2.0 << QSize(80, 60);
    QTest::newRow("wide, scale 1") << QSize(400, 200) << 1.0 << QSize(137, 68);
    QTest::newRow("wide, scale 2") << QSize(400, 200) << 2.0 << QSize(274, 136);
}

void TestGifDecode::framesComeScaledToThePane()
{
    QFETCH(QSize, canvas);
    QFETCH(qreal, ratio);
    QFETCH(QSize, device);
    const GifDecode::Animation animation
        = GifDecode::decode(goodGif(canvas), QSize(137, 121), ratio);
    QCOMPARE(animation.error, Error::None);
    QCOMPARE(animation.frameCount(), 3);
    QCOMPARE(animation.loopCount, -1);
    for (qsizetype i = 0; i < animation.frameCount(); ++i) {
        QCOMPARE(animation.frame(i).size(), device);
        QCOMPARE(animation.frame(i).devicePixelRatio(), ratio);
    }
    // Solid red, green, blue, whatever the scaling.
    QCOMPARE(animation.frame(1).pixel(device.width() / 2, device.height() / 2), qRgb(0, 255, 0));
}

void TestGifDecode::frameDelays_data()
{
    QTest::addColumn<int>("centiseconds");
    QTest::addColumn<int>("shownMs");
    QTest::newRow("none") << 0 << 100;
    QTest::newRow("10 ms") << 1 << 100;
    QTest::newRow("20 ms") << 2 << 40;
    QTest::newRow("40 ms") << 4 << 40;
    QTest::newRow("80 ms") << 8 << 80;
}

void TestGifDecode::frameDelays()
{
    QFETCH(int, centiseconds);
    QFETCH(int, shownMs);
    const GifDecode::Animation animation = GifDecode::decode(
        makeGif(QSize(4, 4), {{QRect(0, 0, 4, 4), 1}, {QRect(0, 0, 4, 4), 2}}, centiseconds),
        QSize(137, 121), 1.0);
    QCOMPARE(animation.delaysMs, (QList<int> {shownMs, shownMs}));
}

void TestGifDecode::everyFrameWithinTheLimits_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<qreal>("ratio");
    // The frames that play; 0 when the GIF is refused as too long.
    QTest::addColumn<int>("frames");

    QList<Frame> paneSized;
    for (int i = 0; i < 300; ++i)
        paneSized.append({QRect(0, 0, 137, 121), 1 + i % 3});
    QTest::newRow("300 pane-sized frames at scale 2")
        << makeGif(QSize(137, 121), paneSized) << 2.0 << 300;
    QTest::newRow("200 frames of 1024 x 1024, 20 ms")
        << solidGif(QSize(1024, 1024), 200, 2) << 1.0 << 200;
    QTest::newRow("most frames") << solidGif(QSize(4, 4), GifDecode::MaxFrames, 2) << 1.0
                                 << GifDecode::MaxFrames;
    QTest::newRow("one frame too many")
        << solidGif(QSize(4, 4), GifDecode::MaxFrames + 1, 2) << 1.0 << 0;
    QTest::newRow("257 frames of 1024 x 1024") << solidGif(QSize(1024, 1024), 257, 2) << 1.0 << 0;
    // Frames that no compression makes small, past the bytes kept.
    QTest::newRow("noise frames within the bytes kept") << noiseGif(QSize(137, 121), 8) << 2.0 << 8;
    QTest::newRow("noise frames past the bytes kept") << noiseGif(QSize(137, 121), 100) << 2.0 << 0;
}

void TestGifDecode::everyFrameWithinTheLimits()
{
    // A GIF within the limits plays every frame; one past them none, with the reason: never a
    // silent part of it.
    QFETCH(QByteArray, gif);
    QFETCH(qreal, ratio);
    QFETCH(int, frames);
    const GifDecode::Animation animation = GifDecode::decode(gif, QSize(137, 121), ratio);
    QCOMPARE(animation.error, frames > 0 ? Error::None : Error::TooLong);
    QCOMPARE(animation.frameCount(), frames);
    QCOMPARE(animation.delaysMs.size(), frames);
    // What the frames hold in memory, not merely what they use of it.
    qint64 kept = 0;
    for (const QByteArray &packed : animation.packedFrames)
        kept += packed.capacity();
    QVERIFY(kept <= GifDecode::MaxKeptBytes);
    if (frames > 0) {
        // Solid or not, the last frame is whole and in its place.
        const QImage last = animation.frame(frames - 1);
        QCOMPARE(last.size(), animation.frameSize);
        QCOMPARE(last.devicePixelRatio(), ratio);
    }
}

void TestGifDecode::extremeShapesShowAtLeastAPixel_data()
{
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("1024 x 1") << QSize(1024, 1) << 1.0 << QSize(137, 1);
    QTest::newRow("1 x 1024") << QSize(1, 1024) << 1.0 << QSize(1, 121);
    QTest::newRow("1024 x 1, scale 2") << QSize(1024, 1) << 2.0 << QSize(137, 1);
    QTest::newRow("1024 x 3") << QSize(1024, 3) << 1.0 << QSize(137, 1);
}

void TestGifDecode::extremeShapesShowAtLeastAPixel()
{
    QFETCH(QSize, canvas);
    QFETCH(qreal, ratio);
    QFETCH(QSize, shown);
    const QSize pane(137, 121);
    QCOMPARE(GifDecode::shownSize(canvas, pane), shown);
    const GifDecode::Animation animation = GifDecode::decode(solidGif(canvas, 2, 5), pane, ratio);
    QCOMPARE(animation.error, Error::None);
    const QImage frame = animation.frame(0);
    QCOMPARE(frame.size(), (QSizeF(shown) * ratio).toSize());
    QCOMPARE(frame.pixel(frame.width() / 2, frame.height() / 2), qRgb(255, 0, 0));
}

void TestGifDecode::cancelledDecodeStops()
{
    const std::atomic_bool cancelled = true;
    const GifDecode::Animation animation
        = GifDecode::decode(goodGif(), QSize(137, 121), 1.0, &cancelled);
    QCOMPARE(animation.error, Error::Cancelled);
    QCOMPARE(animation.frameCount(), 0);
}

QTEST_MAIN(TestGifDecode)
#include "tst_gifdecode.moc"
