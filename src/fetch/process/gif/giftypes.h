// SPDX-License-Identifier: MIT
// What the walk, the stream and the scaler of a GIF share: its bounds, its errors, its sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Gif {

// Largest canvas accepted, in pixels each way.
inline constexpr int MaxCanvasSide = 1024;
// Caps on the work for one GIF; a GIF past one of them is refused whole: frames, and canvas
// pixels decoded over all its frames (some two seconds of a core: 256 frames of 1024 x 1024).
inline constexpr int MaxFrames = 1000;
inline constexpr int64_t MaxDecodedPixels = 256LL * 1024 * 1024;
// Frames meant for less than 20 ms play at the browsers' customary pace of 100 ms; others for
// at least 40 ms, so that an animation costs the processor little whatever its own pace.
inline constexpr int BrowserMinFrameDelayMs = 20;
inline constexpr int ShortFrameDelayMs = 100;
inline constexpr int FastestFrameDelayMs = 40;
// The largest frame made, in device pixels each way.
inline constexpr int MaxFrameSide = 4096;
// The longest delay a GIF can say: 65535 hundredths of a second.
inline constexpr int LongestFrameDelayMs = 0xFFFF * 10;
// The signature and the logical screen: shorter data says nothing yet.
inline constexpr std::size_t HeaderBytes = 13;

enum class Error {
    None,
    NotGif, // does not start as a GIF
    TooLarge, // canvas past the largest accepted
    Invalid, // a zero canvas, a frame outside it, no colour table, overflowing or broken data
    TooLong, // more frames, or more to decode, than the caps above allow
};

struct Size
{
    int width = 0;
    int height = 0;
    bool operator==(const Size &) const = default;
};

} // namespace Gif
