// SPDX-License-Identifier: MIT
// Any bytes through the path a server's answer takes to frames in the fetcher: the walk, giflib
// on what the walk accepted, the compositing and the scaling to the pane; and the same bytes
// arriving in two pieces, decoded as they come, which must give what the whole gives, both
// while they arrive and once they have all arrived.
#include "fetch/process/gif/gifstream.h"
#include "support/panesize.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// Canvas pixels an input decodes at most, in each of its two decodings: two frames of the
// largest canvas. Under the sanitizers such a frame costs some 50 ms, and an input must stay
// within libFuzzer's second; the walk still goes over every byte.
constexpr int64_t DecodedPixels = 2LL * Gif::MaxCanvasSide * Gif::MaxCanvasSide;

// The size a canvas is shown at in the pane at its size in the picker window, as the program asks
// for it, at a device pixel ratio of 1 or 2.
Gif::Size shownSize(Gif::Size canvas, int ratio)
{
    constexpr Gif::Size pane {ShownPane::Width, ShownPane::Height};
    Gif::Size shown = canvas;
    if (canvas.width > pane.width || canvas.height > pane.height) {
        const int64_t width = int64_t(pane.height) * canvas.width / canvas.height;
        shown = width <= pane.width
            ? Gif::Size {int(width), pane.height}
            : Gif::Size {pane.width, int(int64_t(pane.width) * canvas.height / canvas.width)};
    }
    return {std::max(shown.width, 1) * ratio, std::max(shown.height, 1) * ratio};
}

struct Outcome
{
    Gif::Error error = Gif::Error::None;
    int framesWalked = 0;
    int loopCount = 0;
    std::vector<std::size_t> frameHashes;
    std::vector<int> delaysMs;

    // The same, frames and all, or refused alike: frames already given out before a refusal
    // are dropped with the GIF.
    bool agrees(const Outcome &other) const
    {
        return error == other.error && framesWalked == other.framesWalked
            && loopCount == other.loopCount
            && (error != Gif::Error::None
                || (frameHashes == other.frameHashes && delaysMs == other.delaysMs));
    }
};

class Decoding
{
public:
    explicit Decoding(int ratio)
        : m_stream([ratio](Gif::Size canvas) { return shownSize(canvas, ratio); })
    { }

    void feed(std::span<const unsigned char> data)
    {
        m_stream.feed(data);
        take();
    }
    void finish()
    {
        m_stream.finish();
        take();
        if (!m_stream.isDone() && !stopped())
            __builtin_trap();
    }
    // Stopped short of the frames left, past the pixels an input decodes.
    bool stopped() const { return m_decodedPixels >= DecodedPixels; }
    Outcome outcome() const
    {
        Outcome outcome = m_outcome;
        outcome.error = m_stream.error();
        outcome.framesWalked = m_stream.framesWalked();
        outcome.loopCount = m_stream.loopCount();
        return outcome;
    }

private:
    void take()
    {
        while (!stopped() && m_stream.decodeNext()) {
            m_decodedPixels += int64_t(m_stream.canvas().width) * m_stream.canvas().height;
            const Gif::Frame &frame = m_stream.frame();
            const Gif::Size size = m_stream.frameSize();
            if (!(frame.size == size) || frame.index != int(m_outcome.delaysMs.size())
                || frame.pixels.size() != std::size_t(size.width) * std::size_t(size.height))
                __builtin_trap();
            // Premultiplied: no colour brighter than its opacity.
            for (const uint32_t pixel : frame.pixels) {
                const uint32_t alpha = pixel >> 24;
                if ((pixel >> 16 & 0xff) > alpha || (pixel >> 8 & 0xff) > alpha
                    || (pixel & 0xff) > alpha)
                    __builtin_trap();
            }
            const std::string_view bytes(reinterpret_cast<const char *>(frame.pixels.data()),
                                         frame.pixels.size_bytes());
            m_outcome.frameHashes.push_back(std::hash<std::string_view>()(bytes));
            m_outcome.delaysMs.push_back(frame.delayMs);
        }
        // Nothing is decoded past a refusal.
        if (m_stream.error() != Gif::Error::None && m_stream.decodeNext())
            __builtin_trap();
    }

    Gif::Stream m_stream;
    Outcome m_outcome;
    int64_t m_decodedPixels = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const unsigned char> bytes(data, size);
    // Where the first piece ends, and the device pixel ratio, taken from the bytes themselves.
    const std::size_t split = size > 0 ? std::size_t(data[size - 1]) * size / 256 : 0;
    const int ratio = size > 1 && (data[size - 2] & 1) != 0 ? 2 : 1;

    Decoding whole(ratio);
    whole.feed(bytes);
    const int walkedWhileArriving = whole.outcome().framesWalked;
    Decoding pieces(ratio);
    pieces.feed(bytes.first(split));
    pieces.feed(bytes);
    if (!pieces.outcome().agrees(whole.outcome()))
        __builtin_trap();

    whole.finish();
    pieces.finish();
    const Outcome ended = whole.outcome();
    // A frame counted while the bytes arrive is never taken back once they have all arrived,
    // unless the GIF is refused whole.
    if (!pieces.outcome().agrees(ended))
        __builtin_trap();
    if (ended.error == Gif::Error::None
        && (ended.framesWalked < walkedWhileArriving
            || (!whole.stopped() && ended.delaysMs.size() != std::size_t(ended.framesWalked))))
        __builtin_trap();
    return 0;
}
