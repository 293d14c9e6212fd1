// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/gif/giftypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

// A server's bytes become frames only through here. A walk of the GIF's blocks checks every
// bound before giflib sees a byte, and giflib is driven only over frames the walk accepted
// whole, so whatever the bytes, the work and the memory stay small; frames come out one by one
// as the body arrives.
namespace Gif {

// One decoded frame: the whole canvas composited, scaled to the target size.
struct Frame
{
    int index = 0;
    int delayMs = 0; // after the delay rules of giftypes.h
    Size size; // the target size for the canvas
    // Premultiplied ARGB32, 0xAARRGGBB in native order (QImage::Format_ARGB32_Premultiplied),
    // row-major, size.width * size.height; valid until the next decodeNext().
    std::span<const uint32_t> pixels;
};

class Stream
{
public:
    // target: the size, in device pixels, each frame is scaled to for a canvas; called once,
    // when the canvas is known. A size outside 1 x 1 to MaxFrameSide each way refuses the GIF as
    // Invalid. An empty function keeps the canvas's own size.
    explicit Stream(std::function<Size(Size canvas)> target);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // All the body that arrived so far: it only grows, earlier bytes unchanged. Walks the new
    // bytes only. decodeNext() reads the bytes where they lie: they must stay valid until the
    // next feed(), and after finish() for as long as frames are decoded.
    void feed(std::span<const unsigned char> dataSoFar);
    // The data has all arrived, or the download stopped: the tolerances of a GIF's end apply,
    // and a header cut short is refused.
    void finish();
    // Decodes the next frame that the walk accepted whole, if there is one: true then, and
    // frame() holds it. Never waits for bytes. False after an error.
    bool decodeNext();
    const Frame &frame() const;

    Error error() const; // None so far, or why the GIF is refused (whole)
    bool canvasKnown() const; // the logical screen was read and accepted
    Size canvas() const;
    Size frameSize() const; // target(canvas)
    // As Qt's QImageReader has it: -1 forever, 0 without a NETSCAPE2.0 or ANIMEXTS1.0
    // extension, otherwise the repeats after the first play; as far as the frames walked.
    int loopCount() const;
    // Finished, and every frame walked decoded, or an error: nothing more will come.
    bool isDone() const;
    int framesWalked() const; // whole frames the walk accepted so far
    // Refused, or past the last frame: whatever arrives next changes nothing.
    bool isSettled() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Gif
