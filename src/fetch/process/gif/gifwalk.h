// SPDX-License-Identifier: MIT
// The walk of a GIF's blocks, apart from the decoding that follows it.
#pragma once

#include "fetch/process/gif/giftypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Gif {

// Follows a frame's LZW codes only to count the pixels they expand to, so that data which
// would expand past its frame is refused before any decoder runs it.
class LzwCounter
{
public:
    LzwCounter(int minimumCodeSize, int64_t framePixels);

    // False once the codes break the rules or expand past the frame.
    bool feed(const unsigned char *bytes, std::size_t count);
    // The codes met their end code or filled the frame: nothing more of them is decoded.
    bool isDone() const { return m_ended || m_pixels == m_pixelLimit; }
    int64_t pixels() const { return m_pixels; }

private:
    static constexpr int MaxCodes = 4096;
    static constexpr int MaxCodeSize = 12;

    void restart();
    bool take(int code);

    int m_minimumCodeSize;
    int m_clear;
    int64_t m_pixelLimit;
    std::array<int, MaxCodes> m_lengths;
    int m_codeSize = 0;
    int m_next = 0;
    int m_previous = -1;
    uint32_t m_bits = 0;
    int m_bitCount = 0;
    int64_t m_pixels = 0;
    bool m_ended = false;
};

// A frame whose data arrived whole.
struct WalkedFrame
{
    // Just past its terminator, in the bytes giflib reads (see Walk::tail()).
    std::size_t end = 0;
    // What its codes expand to: the frame's pixels, or fewer when they stop short.
    int64_t pixels = 0;
};

// The walk of data that arrives piece by piece: each feed goes on from where the last one
// stopped, so a download costs one walk in all however small its pieces.
class Walk
{
public:
    // data is all that arrived so far; what an earlier feed saw of it must be unchanged.
    void feed(std::span<const unsigned char> data);
    // The data has all arrived: a header cut short is refused, a last frame that lacks only its
    // terminator counts, and a GIF without a whole frame is refused.
    void finish();

    Error error() const { return m_error; }
    // Refused, or past the last frame: whatever arrives next changes nothing.
    bool isSettled() const { return m_step == Step::Settled; }
    bool canvasKnown() const { return m_canvasKnown; }
    Size canvas() const { return m_canvas; }
    int loopCount() const { return m_loopCount; }
    const std::vector<WalkedFrame> &frames() const { return m_frames; }
    // Once finished, what giflib reads past the data's first tailAt() bytes: the terminator
    // that the last frame lacks, if it does, then the trailer.
    std::size_t tailAt() const { return m_tailAt; }
    std::span<const unsigned char> tail() const;

private:
    enum class Step {
        Signature,
        Screen,
        GlobalTable,
        Block,
        ExtensionLabel,
        ImageDescriptor,
        LocalTable,
        CodeSize,
        SubBlockSize,
        SubBlockData,
        Settled, // refused, or past the last frame: nothing later matters
    };
    struct Rect
    {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
    };

    void refuse(Error error);
    bool addWholeFrame(std::size_t end);
    void readApplicationBlock(const unsigned char *bytes, int count);

    Error m_error = Error::None;
    Step m_step = Step::Signature;
    std::size_t m_at = 0;
    Size m_canvas;
    bool m_canvasKnown = false;
    bool m_globalTable = false;
    int m_tableBytes = 0;
    Rect m_frame;
    int m_subBlockBytes = 0;
    // Where the size of the sub-block being read stands.
    std::size_t m_subBlockStart = 0;
    // The codes of the frame whose sub-blocks are being walked; none in an extension's.
    std::optional<LzwCounter> m_codes;
    std::vector<WalkedFrame> m_frames;
    // The extension being walked, and its sub-blocks so far.
    int m_label = 0;
    int m_subBlocks = 0;
    bool m_loopExtension = false;
    // The loop count of the last loop extension, which counts once a whole frame follows it.
    std::optional<int> m_loopsSeen;
    int m_loopCount = 0;
    bool m_finished = false;
    bool m_terminatorMissing = false;
    std::size_t m_tailAt = SIZE_MAX;
};

} // namespace Gif
