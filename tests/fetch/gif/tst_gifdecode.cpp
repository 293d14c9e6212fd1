// SPDX-License-Identifier: MIT
// The fetcher's GIF decoder: the walk that every GIF from the server passes before giflib sees
// it, and the frames made of what the walk accepted.
#include "fetch/process/gif/gifstream.h"
#include "fixtures/giffixtures.h"
#include "support/gifdecoding.h"
#include "support/panesize.h"

#include <QTest>

using namespace GifFixtures;
using Gif::Error;
using GifDecoding::bytes;
using GifDecoding::Decoded;
using GifDecoding::paneTarget;

Q_DECLARE_METATYPE(Gif::Error)

namespace {

const QSize Pane(ShownPane::Width, ShownPane::Height);

// One frame of the given size whose data expands to exactly `pixels` pixels.
QByteArray frameExpandingTo(QSize canvas, QRect frame, qsizetype pixels)
{
    return header(canvas) + frameHeader(frame, 5) + lzwPixels(1, pixels) + ';';
}

// Where goodGif()'s first frame ends.
qsizetype firstFrameEnd(QSize canvas)
{
    return (header(canvas) + frameHeader(QRect(QPoint(), canvas), 5)
            + lzwPixels(1, qsizetype(canvas.width()) * canvas.height()))
        .size();
}

// Codes for count pixels of a colour that stop without the end code: the frame's terminator
// ends them. Three bits or more left over in their last byte would read as one more code.
QByteArray codesWithoutEnd(int colour, qsizetype count)
{
    CodeWriter codes;
    for (qsizetype i = 0; i < count; ++i) {
        if (i % 2 == 0)
            codes.put(4, 3);
        codes.put(colour, 3);
    }
    return codes.blocks();
}

// A frame's pixels as the decoder makes them, premultiplied.
QRgb rawPixel(const QImage &image, int x, int y)
{
    return reinterpret_cast<const QRgb *>(image.constScanLine(y))[x];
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
    void framesAsTheyArriveAreTheWholeFilesFrames_data();
    void framesAsTheyArriveAreTheWholeFilesFrames();
    void endsOfDataThatBrowsersShow_data();
    void endsOfDataThatBrowsersShow();
    void aDownloadNotYetEndedIsNotCutShort();
    void firstFrameAloneDecodesAsInTheWhole_data();
    void firstFrameAloneDecodesAsInTheWhole();
    void framesComeScaledToThePane_data();
    void framesComeScaledToThePane();
    void scalingTakesTheMeanOfTheAreaCovered();
    void targetsPastTheBoundsAreRefused_data();
    void targetsPastTheBoundsAreRefused();
    void framesPutTogetherAsBrowsersDo();
    void codesThatStopShortKeepWhatTheyHold();
    void loopCounts_data();
    void loopCounts();
    void frameDelays_data();
    void frameDelays();
    void everyFrameWithinTheLimits_data();
    void everyFrameWithinTheLimits();
    void refusedAsSoonAsPastALimit();
    void extremeShapesShowAtLeastAPixel_data();
    void extremeShapesShowAtLeastAPixel();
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
    const Decoded decoded = GifDecoding::decode(gif);
    QCOMPARE(decoded.error, error);
    if (error == Error::None) {
        QCOMPARE(decoded.framesWalked, completeFrames);
        // Every frame the walk accepted plays.
        QCOMPARE(decoded.frameCount, completeFrames);
    } else {
        QCOMPARE(decoded.frameCount, 0);
    }
    QVERIFY(decoded.done);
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
    // What a download has so far: whether its first frame can be shown, and whether more
    // matters.
    QFETCH(QByteArray, gif);
    QFETCH(int, completeFrames);
    QFETCH(bool, firstFrameWhole);
    QFETCH(bool, ended);
    Gif::Stream stream(nullptr);
    stream.feed(bytes(gif, gif.size()));
    QCOMPARE(stream.error(), Error::None);
    QCOMPARE(stream.framesWalked(), completeFrames);
    QCOMPARE(stream.decodeNext(), firstFrameWhole);
    if (firstFrameWhole)
        QCOMPARE(stream.frame().index, 0);
    if (ended) {
        // Past the walk's end, not even a whole frame more counts.
        const QByteArray more = gif + frameHeader(QRect(0, 0, 40, 30), 5) + lzwPixels(2, 1200);
        stream.feed(bytes(more, more.size()));
        QCOMPARE(stream.error(), Error::None);
        QCOMPARE(stream.framesWalked(), completeFrames);
    }
}

void TestGifDecode::everyStartOfAFileIsAccepted()
{
    // A download is walked while it arrives: no start of a good file past the header may be
    // refused, the frames found only grow, and each of them decodes.
    QList<Frame> frames;
    for (int i = 0; i < 4; ++i)
        frames.append({QRect(i, i, 20, 10), 1 + i % 3});
    const QByteArray gif = makeGif(QSize(40, 30), frames);
    int framesBefore = 0;
    for (qsizetype size = qsizetype(Gif::HeaderBytes); size <= gif.size(); ++size) {
        const Decoded decoded = GifDecoding::decode(gif.first(size), {.arrived = false});
        QCOMPARE(decoded.error, Error::None);
        QVERIFY(decoded.framesWalked >= framesBefore);
        QCOMPARE(decoded.frameCount, decoded.framesWalked);
        framesBefore = decoded.framesWalked;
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
    const auto compare = [](const Gif::Stream &pieces, const Gif::Stream &whole) {
        QCOMPARE(pieces.error(), whole.error());
        QCOMPARE(pieces.canvasKnown(), whole.canvasKnown());
        QVERIFY(pieces.canvas() == whole.canvas());
        QVERIFY(pieces.frameSize() == whole.frameSize());
        QCOMPARE(pieces.framesWalked(), whole.framesWalked());
        QCOMPARE(pieces.loopCount(), whole.loopCount());
    };
    const auto target = [](Gif::Size canvas) { return Gif::Size {canvas.width, 7}; };
    Gif::Stream walk(target);
    for (qsizetype size = 1; size <= gif.size(); ++size) {
        walk.feed(bytes(gif, size));
        Gif::Stream whole(target);
        whole.feed(bytes(gif, size));
        // Short of a whole header, the start of a download says nothing yet.
        if (size < qsizetype(Gif::HeaderBytes))
            continue;
        // While it arrives, and once the download ended there, in two pieces or one.
        compare(walk, whole);
        Gif::Stream ended(target);
        ended.feed(bytes(gif, size / 2));
        ended.feed(bytes(gif, size));
        ended.finish();
        whole.finish();
        compare(ended, whole);
        if (QTest::currentTestFailed())
            return qWarning("after %lld bytes", qint64(size));
    }
}

void TestGifDecode::framesAsTheyArriveAreTheWholeFilesFrames_data()
{
    QTest::addColumn<QByteArray>("gif");
    QList<Frame> frames;
    for (int i = 0; i < 4; ++i)
        frames.append({QRect(i, i, 20, 10), 1 + i % 3});
    QTest::newRow("frames at offsets") << makeGif(QSize(40, 30), frames);
    QTest::newRow("put together") << composedGif();
    QTest::newRow("noise") << noiseGif(QSize(30, 20), 4);
    QTest::newRow("no terminator after the last frame") << goodGif().chopped(2);
    QTest::newRow("a frame outside the canvas after a good one")
        << goodGif().chopped(1) + frameHeader(QRect(30, 20, 20, 20), 5) + lzwPixels(1, 400) + ';';
}

void TestGifDecode::framesAsTheyArriveAreTheWholeFilesFrames()
{
    // Frames decoded while the rest still arrives are those of the whole file, in its order.
    QFETCH(QByteArray, gif);
    const GifDecoding::Options options {.target = paneTarget(Pane, 2.0)};
    const Decoded whole = GifDecoding::decode(gif, options);
    for (const qsizetype piece : {1, 7, 100}) {
        GifDecoding::Options inPieces = options;
        inPieces.pieceBytes = piece;
        const Decoded pieces = GifDecoding::decode(gif, inPieces);
        QCOMPARE(pieces.error, whole.error);
        QCOMPARE(pieces.framesWalked, whole.framesWalked);
        QCOMPARE(pieces.loopCount, whole.loopCount);
        if (whole.error == Error::None) {
            QCOMPARE(pieces.frames, whole.frames);
            QCOMPARE(pieces.delaysMs, whole.delaysMs);
        }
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
    const GifDecoding::Options options {.target = paneTarget(Pane, 1.0)};
    const Decoded whole = GifDecoding::decode(goodGif(QSize(40, 30)), options);
    const Decoded decoded = GifDecoding::decode(gif, options);
    QCOMPARE(decoded.error, Error::None);
    QCOMPARE(decoded.frameCount, whole.frameCount);
    QCOMPARE(decoded.frames, whole.frames);
    QCOMPARE(decoded.delaysMs, whole.delaysMs);
}

void TestGifDecode::aDownloadNotYetEndedIsNotCutShort()
{
    // A download that stands just before a frame's terminator has not ended there: the frame
    // counts only once the download has ended, or once the terminator has come.
    const QByteArray three = goodGif(QSize(40, 30));
    const qsizetype firstEnd = firstFrameEnd(QSize(40, 30));
    const Decoded whole = GifDecoding::decode(three);
    Gif::Stream ended(nullptr);
    ended.feed(bytes(three, firstEnd - 1));
    QCOMPARE(ended.framesWalked(), 0);
    QVERIFY(!ended.decodeNext());
    QVERIFY(!ended.isDone());
    ended.finish();
    QCOMPARE(ended.framesWalked(), 1);
    QVERIFY(ended.decodeNext());
    QCOMPARE(GifDecoding::image(ended.frame()), whole.frames.at(0));
    QVERIFY(!ended.decodeNext());
    QVERIFY(ended.isDone());

    Gif::Stream arriving(nullptr);
    arriving.feed(bytes(three, firstEnd - 1));
    arriving.feed(bytes(three, firstEnd));
    QCOMPARE(arriving.framesWalked(), 1);
    arriving.feed(bytes(three, three.size()));
    QCOMPARE(arriving.framesWalked(), 3);
    arriving.finish();
    for (qsizetype i = 0; i < whole.frames.size(); ++i) {
        QVERIFY(arriving.decodeNext());
        QCOMPARE(GifDecoding::image(arriving.frame()), whole.frames.at(i));
    }
    QVERIFY(!arriving.decodeNext());
    QVERIFY(arriving.isDone());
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
    const Decoded whole = GifDecoding::decode(gif, {.target = paneTarget(Pane, ratio)});
    // The file as far as its first frame: the rest cut off mid-frame.
    const QByteArray start = gif.first(firstFrameEnd(canvas) + 40);
    const Decoded first = GifDecoding::decode(start, {.target = paneTarget(Pane, ratio)});
    QCOMPARE(first.error, Error::None);
    QCOMPARE(first.canvas, whole.canvas);
    QCOMPARE(first.frameCount, 1);
    QCOMPARE(first.frames.at(0), whole.frames.at(0));
    QCOMPARE(first.delaysMs.at(0), whole.delaysMs.at(0));
    // And while the rest has yet to come.
    const Decoded arriving
        = GifDecoding::decode(start, {.target = paneTarget(Pane, ratio), .arrived = false});
    QCOMPARE(arriving.error, Error::None);
    QCOMPARE(arriving.frameCount, 1);
    QCOMPARE(arriving.frames.at(0), whole.frames.at(0));
    QCOMPARE(arriving.delaysMs.at(0), whole.delaysMs.at(0));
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
    const Decoded decoded
        = GifDecoding::decode(goodGif(canvas), {.target = paneTarget(Pane, ratio)});
    QCOMPARE(decoded.error, Error::None);
    QCOMPARE(decoded.frameCount, 3);
    QCOMPARE(decoded.loopCount, -1);
    QCOMPARE(decoded.frameSize, device);
    for (const QImage &frame : decoded.frames)
        QCOMPARE(frame.size(), device);
    // Solid red, green, blue, whatever the scaling.
    QCOMPARE(decoded.frames.at(1).pixel(device.width() / 2, device.height() / 2), qRgb(0, 255, 0));
}

void TestGifDecode::scalingTakesTheMeanOfTheAreaCovered()
{
    // Each pixel made is the mean of the canvas's pixels it covers, weighted by how much of each
    // it covers, rounded; the colours of the header's table: white, red, green, blue.
    const auto frameOf
        = [](QSize canvas, const QList<int> &indices, int transparent = -1) -> QByteArray {
        return header(canvas) + graphicControl(0, 5, transparent)
            + imageDescriptor(QRect(QPoint(), canvas)) + lzwIndices(indices) + ';';
    };
    const auto scaled = [](const QByteArray &gif, QSize size) {
        const Decoded decoded
            = GifDecoding::decode(gif, {.target = [size](QSize) { return size; }});
        return decoded.frames.value(0);
    };
    // Four pixels into one.
    const QImage square = scaled(frameOf(QSize(2, 2), {1, 2, 3, 0}), QSize(1, 1));
    QCOMPARE(rawPixel(square, 0, 0), qRgb(128, 128, 128));
    // Three into two: two thirds of one, a third of the next.
    const QImage thirds = scaled(frameOf(QSize(3, 1), {1, 2, 3}), QSize(2, 1));
    QCOMPARE(rawPixel(thirds, 0, 0), qRgb(170, 85, 0));
    QCOMPARE(rawPixel(thirds, 1, 0), qRgb(0, 85, 170));
    // Two into three: the middle one half of each.
    const QImage wider = scaled(frameOf(QSize(2, 1), {1, 2}), QSize(3, 1));
    QCOMPARE(rawPixel(wider, 0, 0), qRgb(255, 0, 0));
    QCOMPARE(rawPixel(wider, 1, 0), qRgb(128, 128, 0));
    QCOMPARE(rawPixel(wider, 2, 0), qRgb(0, 255, 0));
    // Twice as large: each pixel twice each way.
    const QImage twice = scaled(frameOf(QSize(2, 1), {1, 2}), QSize(4, 2));
    for (int y = 0; y < 2; ++y) {
        QCOMPARE(rawPixel(twice, 0, y), qRgb(255, 0, 0));
        QCOMPARE(rawPixel(twice, 1, y), qRgb(255, 0, 0));
        QCOMPARE(rawPixel(twice, 2, y), qRgb(0, 255, 0));
        QCOMPARE(rawPixel(twice, 3, y), qRgb(0, 255, 0));
    }
    // Half covered by a transparent pixel: half as opaque, premultiplied.
    const QImage half = scaled(frameOf(QSize(2, 1), {1, 0}, 0), QSize(1, 1));
    QCOMPARE(rawPixel(half, 0, 0), 0x80800000u);
}

void TestGifDecode::targetsPastTheBoundsAreRefused_data()
{
    QTest::addColumn<QSize>("target");
    QTest::addColumn<Error>("error");
    QTest::newRow("no width") << QSize(0, 10) << Error::Invalid;
    QTest::newRow("no height") << QSize(10, 0) << Error::Invalid;
    QTest::newRow("too wide") << QSize(4097, 10) << Error::Invalid;
    QTest::newRow("too tall") << QSize(10, 4097) << Error::Invalid;
    QTest::newRow("widest") << QSize(4096, 1) << Error::None;
    QTest::newRow("tallest") << QSize(1, 4096) << Error::None;
}

void TestGifDecode::targetsPastTheBoundsAreRefused()
{
    QFETCH(QSize, target);
    QFETCH(Error, error);
    int asked = 0;
    const Decoded decoded = GifDecoding::decode(goodGif(QSize(4, 4)), {.target = [&](QSize) {
                                                    ++asked;
                                                    return target;
                                                }});
    QCOMPARE(asked, 1);
    QCOMPARE(decoded.error, error);
    QCOMPARE(decoded.frameCount, error == Error::None ? 3 : 0);
    if (error == Error::None)
        QCOMPARE(decoded.frames.at(0).size(), target);
}

void TestGifDecode::framesPutTogetherAsBrowsersDo()
{
    // composedGif(): each frame the whole canvas as it stands once the frame is drawn, before
    // the frame's disposal readies it for the next.
    const QRgb red = qRgb(255, 0, 0);
    const QRgb green = qRgb(0, 255, 0);
    const QRgb blue = qRgb(0, 0, 255);
    QImage canvas(8, 8, QImage::Format_ARGB32_Premultiplied);
    QList<QImage> expected;
    // All red.
    canvas.fill(red);
    expected.append(canvas);
    // The checkerboard, red where its index is the transparent one.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            if ((x + y) % 2 == 0)
                canvas.setPixel(2 + x, 2 + y, green);
        }
    }
    expected.append(canvas);
    // Its area cleared; the corner from the local table.
    for (int y = 2; y < 6; ++y) {
        for (int x = 2; x < 6; ++x)
            canvas.setPixel(x, y, 0);
    }
    canvas.setPixel(0, 0, qRgb(255, 255, 0));
    canvas.setPixel(1, 0, qRgb(0, 255, 255));
    canvas.setPixel(0, 1, qRgb(255, 0, 255));
    canvas.setPixel(1, 1, qRgb(255, 255, 0));
    expected.append(canvas);
    // The corner as it was; the interlaced lines in their rows.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x)
            canvas.setPixel(x, y, red);
    }
    const QList<int> rows = {0, 4, 2, 6, 1, 3, 5, 7};
    const QList<QRgb> colours = {red, green, blue};
    for (int n = 0; n < 8; ++n) {
        canvas.setPixel(6, rows.at(n), colours.at(n % 3));
        if (n != 5)
            canvas.setPixel(7, rows.at(n), colours.at(n % 3));
    }
    expected.append(canvas);
    // Black and white; the indices past the two-colour table leave the canvas as it was.
    canvas.setPixel(0, 0, qRgb(0, 0, 0));
    canvas.setPixel(1, 0, qRgb(255, 255, 255));
    expected.append(canvas);

    const Decoded decoded = GifDecoding::decode(composedGif());
    QCOMPARE(decoded.error, Error::None);
    QCOMPARE(decoded.frameCount, expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QVERIFY2(decoded.frames.at(i) == expected.at(i), qPrintable(QString::number(i)));
        QCOMPARE(decoded.delaysMs.at(i), 80);
    }
    // At twice the size: each pixel twice each way.
    const Decoded doubled
        = GifDecoding::decode(composedGif(), {.target = [](QSize canvas) { return canvas * 2; }});
    QCOMPARE(doubled.frameCount, expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QImage twice = expected.at(i).scaled(16, 16);
        QVERIFY2(doubled.frames.at(i) == twice, qPrintable(QString::number(i)));
    }
}

void TestGifDecode::codesThatStopShortKeepWhatTheyHold()
{
    // A frame whose codes end before filling it: what they hold is drawn, the rest of the
    // frame shows the canvas as it was, and the next frame plays.
    const QSize canvas(8, 4);
    const QRect whole(QPoint(), canvas);
    for (const bool endCode : {true, false}) {
        const QByteArray gif = header(canvas) + frameHeader(whole, 5) + lzwPixels(1, 32)
            + frameHeader(whole, 5) + (endCode ? lzwPixels(2, 12) : codesWithoutEnd(2, 12))
            + frameHeader(QRect(0, 3, 8, 1), 5) + lzwPixels(3, 8) + ';';
        const Decoded decoded = GifDecoding::decode(gif);
        QCOMPARE(decoded.error, Error::None);
        QCOMPARE(decoded.frameCount, 3);
        QImage expected(canvas, QImage::Format_ARGB32_Premultiplied);
        expected.fill(qRgb(255, 0, 0));
        for (int i = 0; i < 12; ++i)
            expected.setPixel(i % 8, i / 8, qRgb(0, 255, 0));
        QCOMPARE(decoded.frames.at(1), expected);
        for (int x = 0; x < 8; ++x)
            expected.setPixel(x, 3, qRgb(0, 0, 255));
        QCOMPARE(decoded.frames.at(2), expected);
    }
}

void TestGifDecode::loopCounts_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("loopCount");
    const QByteArray forever = goodGif();
    // The loop extension stands after the header and the colour table.
    const qsizetype at = 13 + 12;
    const QByteArray extension = forever.mid(at, 19);
    QVERIFY(extension.startsWith("\x21\xff\x0bNETSCAPE2.0\x03\x01"));
    QByteArray none = forever;
    none.remove(at, extension.size());
    QByteArray three = forever;
    three[at + 16] = 3;
    QByteArray animexts = forever;
    animexts.replace(at + 3, 11, "ANIMEXTS1.0");
    animexts[at + 16] = 2;
    QByteArray otherApplication = forever;
    otherApplication.replace(at + 3, 11, "OTHERAPP1.0");
    otherApplication[at + 16] = 2;
    QTest::newRow("loop 0: forever") << forever << -1;
    QTest::newRow("no loop extension: once") << none << 0;
    QTest::newRow("three repeats") << three << 3;
    QTest::newRow("ANIMEXTS") << animexts << 2;
    QTest::newRow("another application's extension") << otherApplication << 0;
    // Only what comes before a whole frame counts.
    QByteArray last = extension;
    last[16] = 5;
    QTest::newRow("after the last frame") << none.chopped(1) + last + ';' << 0;
}

void TestGifDecode::loopCounts()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, loopCount);
    const Decoded decoded = GifDecoding::decode(gif);
    QCOMPARE(decoded.error, Error::None);
    QCOMPARE(decoded.frameCount, 3);
    QCOMPARE(decoded.loopCount, loopCount);
    // Known once the first frame is.
    Gif::Stream stream(nullptr);
    for (qsizetype size = 1; size <= gif.size() && stream.framesWalked() == 0; ++size)
        stream.feed(bytes(gif, size));
    QCOMPARE(stream.framesWalked(), 1);
    QCOMPARE(stream.loopCount(), loopCount);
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
    const Decoded decoded = GifDecoding::decode(
        makeGif(QSize(4, 4), {{QRect(0, 0, 4, 4), 1}, {QRect(0, 0, 4, 4), 2}}, centiseconds),
        {.target = paneTarget(Pane, 1.0)});
    QCOMPARE(decoded.delaysMs, (QList<int> {shownMs, shownMs}));
}

void TestGifDecode::everyFrameWithinTheLimits_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<qreal>("ratio");
    // The frames that play; 0 when the GIF is refused as too long.
    QTest::addColumn<int>("frames");

    QList<Frame> paneSized;
    for (int i = 0; i < 300; ++i)
        paneSized.append({QRect(QPoint(), Pane), 1 + i % 3});
    QTest::newRow("300 pane-sized frames at scale 2") << makeGif(Pane, paneSized) << 2.0 << 300;
    QTest::newRow("200 frames of 1024 x 1024, 20 ms")
        << solidGif(QSize(1024, 1024), 200, 2) << 1.0 << 200;
    QTest::newRow("most frames") << solidGif(QSize(4, 4), Gif::MaxFrames, 2) << 1.0
                                 << Gif::MaxFrames;
    QTest::newRow("one frame too many") << solidGif(QSize(4, 4), Gif::MaxFrames + 1, 2) << 1.0 << 0;
    QTest::newRow("257 frames of 1024 x 1024") << solidGif(QSize(1024, 1024), 257, 2) << 1.0 << 0;
    // Frames that no compression makes small: what the program keeps of them is its own cap.
    QTest::newRow("8 noise frames") << noiseGif(Pane, 8) << 2.0 << 8;
    QTest::newRow("100 noise frames") << noiseGif(Pane, 100) << 2.0 << 100;
}

void TestGifDecode::everyFrameWithinTheLimits()
{
    // A GIF within the limits plays every frame; one past them none, with the reason: never a
    // silent part of it.
    QFETCH(QByteArray, gif);
    QFETCH(qreal, ratio);
    QFETCH(int, frames);
    const Decoded decoded
        = GifDecoding::decode(gif, {.target = paneTarget(Pane, ratio), .keepFrames = false});
    QCOMPARE(decoded.error, frames > 0 ? Error::None : Error::TooLong);
    QCOMPARE(decoded.frameCount, frames);
    QCOMPARE(decoded.delaysMs.size(), frames);
    if (frames > 0) {
        // Solid or not, the last frame is whole and in its place.
        const QImage last = decoded.frames.last();
        QCOMPARE(last.size(), decoded.frameSize);
    }
}

void TestGifDecode::refusedAsSoonAsPastALimit()
{
    // While it arrives, a GIF is refused as soon as the walk passes a cap, the frames already
    // given out notwithstanding; nothing comes after.
    const QByteArray gif = solidGif(QSize(4, 4), Gif::MaxFrames + 1, 2);
    Gif::Stream stream(nullptr);
    int frames = 0;
    qsizetype size = 0;
    while (stream.error() == Error::None && size < gif.size()) {
        size = std::min(size + 500, gif.size());
        stream.feed(bytes(gif, size));
        while (stream.decodeNext())
            ++frames;
    }
    QCOMPARE(stream.error(), Error::TooLong);
    QCOMPARE(stream.framesWalked(), Gif::MaxFrames);
    QVERIFY(frames > 0);
    QVERIFY(frames <= Gif::MaxFrames);
    QVERIFY(!stream.decodeNext());
    stream.finish();
    QVERIFY(stream.isDone());
    QCOMPARE(stream.error(), Error::TooLong);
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
    const FetchProtocol::PixelSize shownInPane = FetchProtocol::shownSize(
        {canvas.width(), canvas.height()}, {Pane.width(), Pane.height()});
    QCOMPARE(QSize(shownInPane.width, shownInPane.height), shown);
    const Decoded decoded
        = GifDecoding::decode(solidGif(canvas, 2, 5), {.target = paneTarget(Pane, ratio)});
    QCOMPARE(decoded.error, Error::None);
    const QImage frame = decoded.frames.at(0);
    QCOMPARE(frame.size(), (QSizeF(shown) * ratio).toSize());
    QCOMPARE(frame.pixel(frame.width() / 2, frame.height() / 2), qRgb(255, 0, 0));
}

QTEST_MAIN(TestGifDecode)
#include "tst_gifdecode.moc"
