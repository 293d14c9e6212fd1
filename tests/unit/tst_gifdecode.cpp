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
    void firstFrameAloneDecodesAsInTheWhole_data();
    void firstFrameAloneDecodesAsInTheWhole();
    void framesComeScaledToThePane_data();
    void framesComeScaledToThePane();
    void frameDelays_data();
    void frameDelays();
    void keptFramesAreCapped();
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
    GifDecode::Walk walk;
    for (qsizetype size = 1; size <= gif.size(); ++size) {
        const QByteArray arrived = gif.first(size);
        walk.feed(arrived);
        const GifDecode::Layout &pieces = walk.layout();
        const GifDecode::Layout whole = GifDecode::scan(arrived);
        // Short of a whole header, the start of a download says nothing yet.
        if (size < GifDecode::HeaderBytes)
            continue;
        QCOMPARE(pieces.error, whole.error);
        QCOMPARE(pieces.canvas, whole.canvas);
        QCOMPARE(pieces.completeFrames, whole.completeFrames);
        QCOMPARE(pieces.completeBytes, whole.completeBytes);
        QCOMPARE(pieces.firstFrameBytes, whole.firstFrameBytes);
        QCOMPARE(pieces.ended, whole.ended);
        QCOMPARE(walk.isSettled(), whole.error != Error::None || whole.ended);
    }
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
    QCOMPARE(first.frames.size(), 1);
    QCOMPARE(first.frames.at(0), whole.frames.at(0));
    QCOMPARE(first.frames.at(0).devicePixelRatio(), ratio);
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
    QCOMPARE(animation.frames.size(), 3);
    QCOMPARE(animation.loopCount, -1);
    for (const QImage &frame : animation.frames) {
        QCOMPARE(frame.size(), device);
        QCOMPARE(frame.devicePixelRatio(), ratio);
    }
    // Solid red, green, blue, whatever the scaling.
    QCOMPARE(animation.frames.at(1).pixel(device.width() / 2, device.height() / 2),
             qRgb(0, 255, 0));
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

void TestGifDecode::keptFramesAreCapped()
{
    // Pane-sized frames at scale 2 are 66 kB each: far fewer than the GIF's 300 are kept.
    QList<Frame> frames;
    for (int i = 0; i < 300; ++i)
        frames.append({QRect(0, 0, 137, 121), 1 + i % 3});
    const GifDecode::Animation animation
        = GifDecode::decode(makeGif(QSize(137, 121), frames), QSize(137, 121), 2.0);
    QCOMPARE(animation.error, Error::None);
    qint64 bytes = 0;
    for (const QImage &frame : animation.frames)
        bytes += frame.sizeInBytes();
    QVERIFY(bytes <= GifDecode::MaxKeptBytes);
    QVERIFY(animation.frames.size() > 10);
    QVERIFY(animation.frames.size() < 300);
}

void TestGifDecode::cancelledDecodeStops()
{
    const std::atomic_bool cancelled = true;
    const GifDecode::Animation animation
        = GifDecode::decode(goodGif(), QSize(137, 121), 1.0, &cancelled);
    QCOMPARE(animation.error, Error::Cancelled);
    QVERIFY(animation.frames.isEmpty());
}

QTEST_MAIN(TestGifDecode)
#include "tst_gifdecode.moc"
