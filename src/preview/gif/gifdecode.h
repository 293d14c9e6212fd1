// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <atomic>
#include <memory>

// Bytes from an untrusted server become frames only through here. A walk of the GIF's blocks
// checks every bound before Qt's decoder sees a byte, and the decoding itself is capped, so
// whatever the bytes, the work and the memory stay small.
namespace GifDecode {

// Largest canvas accepted, in pixels each way.
inline constexpr int MaxCanvasSide = 1024;
// Caps on the work for one GIF; a GIF past one of them is refused whole, never played in part:
// frames; canvas pixels decoded over all its frames (some two seconds of a core: 256 frames of
// 1024 x 1024); bytes that its frames hold as kept, compressed.
inline constexpr int MaxFrames = 1000;
inline constexpr qint64 MaxDecodedPixels = 256 * 1024 * 1024;
inline constexpr qint64 MaxKeptBytes = 4 * 1024 * 1024;
// Frames meant for less than 20 ms play at the browsers' customary pace of 100 ms; others for
// at least 40 ms, so that an animation costs the processor little whatever its own pace (the
// bundled emoticons' frames last 80 ms or more).
inline constexpr int BrowserMinFrameDelayMs = 20;
inline constexpr int ShortFrameDelayMs = 100;
inline constexpr int FastestFrameDelayMs = 40;
// The signature and the logical screen: shorter data is refused, so a shorter start of a
// download says nothing yet.
inline constexpr qsizetype HeaderBytes = 13;

enum class Error {
    None,
    NotGif, // does not start as a GIF
    TooLarge, // canvas past the largest accepted
    Invalid, // a zero canvas, a frame outside it, no colour table, overflowing or broken data
    TooLong, // more frames, or more to decode or keep, than the caps above allow
    Cancelled,
};

// What the walk learns without decoding anything.
struct Layout
{
    Error error = Error::None;
    QSize canvas;
    // Frames whose data arrived whole, and the byte just past the last of them.
    int completeFrames = 0;
    qsizetype completeBytes = 0;
    // The byte just past the first frame, once it arrived whole: with a trailer added, the
    // start of the data up to there is a GIF of that frame alone.
    qsizetype firstFrameBytes = 0;
    // The walk met the trailer, or bytes past the frames that it ignores: whatever follows
    // adds nothing to the picture.
    bool ended = false;
    // The data ended inside the last whole frame's blocks, before their terminator, which the
    // decoding adds (see the walk's tolerances).
    bool terminatorMissing = false;
};

struct Animation
{
    Error error = Error::None;
    QSize canvas;
    // Each frame the whole canvas, at the size it is shown (frameSize device pixels), kept
    // compressed: hundreds of frames then take little memory, and inflating one when it is due
    // costs a fraction of decoding it again.
    QList<QByteArray> packedFrames;
    QSize frameSize;
    qreal devicePixelRatio = 1;
    QList<int> delaysMs;
    // -1 plays forever, 0 once; otherwise the number of repeats after the first play.
    int loopCount = 0;

    qsizetype frameCount() const { return packedFrames.size(); }
    // The frame, inflated; premultiplied ARGB at the animation's device pixel ratio.
    QImage frame(qsizetype index) const;
};

// The walk of data that arrives piece by piece: each feed goes on from where the last one
// stopped, so a download costs one walk in all however small its pieces.
class Walk
{
public:
    Walk();
    ~Walk();
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // data is all that arrived so far; what an earlier feed saw of it must be unchanged.
    void feed(const QByteArray &data);
    // What the data so far holds; a header still incomplete is no error yet.
    const Layout &layout() const;
    // Refused, or past the last frame: whatever arrives next changes nothing.
    bool isSettled() const;
    // What the data holds once it has all arrived: a header cut short is refused then, and a
    // last frame that lacks only its terminator counts.
    Layout result() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The walk of data that is all there.
Layout scan(const QByteArray &data);

// The size a canvas is shown at in a pane: its own, or scaled down to fit keeping its shape, and
// never less than a pixel either way, so that a 1024 x 1 canvas shows as a line.
QSize shownSize(QSize canvas, QSize pane);

// Decodes every frame that the walk accepts, each scaled to the size shown in a pane of
// paneSize device-independent pixels at devicePixelRatio, or none with an error. Stops early,
// with Cancelled, once cancelled is set.
Animation decode(const QByteArray &data, QSize paneSize, qreal devicePixelRatio,
                 const std::atomic_bool *cancelled = nullptr);
// The same, for data already walked whole: layout is its walk's result.
Animation decode(const QByteArray &data, const Layout &layout, QSize paneSize,
                 qreal devicePixelRatio, const std::atomic_bool *cancelled = nullptr);

} // namespace GifDecode
