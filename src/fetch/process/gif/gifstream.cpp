// SPDX-License-Identifier: MIT
#include "fetch/process/gif/gifstream.h"

#include "fetch/process/gif/boxscale.h"
#include "fetch/process/gif/gifwalk.h"

#include <algorithm>
#include <array>
#include <gif_lib.h>

namespace Gif {

namespace {

struct Rect
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

int shownDelay(int centiseconds)
{
    const int ms = centiseconds * 10;
    return ms < BrowserMinFrameDelayMs ? ShortFrameDelayMs : std::max(ms, FastestFrameDelayMs);
}

// The row of an interlaced frame that its line'th line fills: the lines come as every eighth
// row from 0, every eighth from 4, every fourth from 2, then every second from 1.
int interlacedRow(int line, int height)
{
    static constexpr std::array<int, 4> starts = {0, 4, 2, 1};
    static constexpr std::array<int, 4> steps = {8, 8, 4, 2};
    for (std::size_t pass = 0; pass < starts.size(); ++pass) {
        const int rows = (height - starts[pass] + steps[pass] - 1) / steps[pass];
        if (line < rows)
            return starts[pass] + line * steps[pass];
        line -= rows;
    }
    return height - 1;
}

} // namespace

struct Stream::State
{
    std::function<Size(Size)> target;
    Walk walk;
    // All that arrived, as last fed.
    std::span<const unsigned char> data;
    bool finished = false;
    bool targetAsked = false;
    Size frameSize;
    // A refusal of the decoding's own; the walk's comes first, whatever the pieces.
    Error refused = Error::None;

    GifFileType *gif = nullptr;
    // Where giflib reads, and the end of the frame it decodes, which it never reads past.
    std::size_t readAt = 0;
    std::size_t readEnd = 0;
    int decoded = 0;

    std::vector<uint32_t> canvas;
    // Under a frame that restores it once shown.
    std::vector<uint32_t> saved;
    std::vector<GifPixelType> line;
    std::vector<uint32_t> scaled;
    BoxScaler scaler;
    Frame frame;
    // What the last frame shown leaves of itself before the next one.
    int disposal = DISPOSAL_UNSPECIFIED;
    Rect area;

    Error error() const { return walk.error() != Error::None ? walk.error() : refused; }
    static int read(GifFileType *file, GifByteType *into, int count);
    bool open();
    void dispose();
    bool decode();
};

int Stream::State::read(GifFileType *file, GifByteType *into, int count)
{
    State &state = *static_cast<State *>(file->UserData);
    // Never past the frame the walk accepted whole: giflib asking for more is broken data,
    // never something to wait for.
    const std::size_t end = std::min(state.readEnd, state.readAt + std::size_t(std::max(count, 0)));
    const std::size_t tailAt = state.walk.tailAt();
    const std::span<const unsigned char> tail = state.walk.tail();
    const std::size_t start = state.readAt;
    while (state.readAt < end) {
        const std::size_t at = state.readAt;
        if (at < tailAt && at < state.data.size()) {
            const std::size_t stop = std::min({end, tailAt, state.data.size()});
            into = std::copy(state.data.begin() + std::ptrdiff_t(at),
                             state.data.begin() + std::ptrdiff_t(stop), into);
            state.readAt = stop;
        } else if (at >= tailAt && at - tailAt < tail.size()) {
            *into++ = tail[at - tailAt];
            ++state.readAt;
        } else {
            break;
        }
    }
    return int(state.readAt - start);
}

bool Stream::State::open()
{
    int error = D_GIF_SUCCEEDED;
    gif = DGifOpen(this, &State::read, &error);
    if (!gif || gif->SWidth != walk.canvas().width || gif->SHeight != walk.canvas().height)
        return false;
    canvas.assign(std::size_t(gif->SWidth) * std::size_t(gif->SHeight), 0);
    return true;
}

void Stream::State::dispose()
{
    if (disposal != DISPOSE_BACKGROUND && disposal != DISPOSE_PREVIOUS)
        return;
    const auto width = std::size_t(walk.canvas().width);
    for (int y = 0; y < area.height; ++y) {
        const auto row = canvas.begin()
            + std::ptrdiff_t(std::size_t(area.top + y) * width + std::size_t(area.left));
        // As browsers do, the area is cleared to transparency, not painted the background.
        if (disposal == DISPOSE_BACKGROUND)
            std::fill_n(row, area.width, 0);
        else if (disposal == DISPOSE_PREVIOUS)
            std::copy_n(saved.begin() + std::ptrdiff_t(y) * area.width, area.width, row);
    }
    disposal = DISPOSAL_UNSPECIFIED;
}

bool Stream::State::decode()
{
    const WalkedFrame &walked = walk.frames()[std::size_t(decoded)];
    readEnd = walked.end;
    if (!gif && !open())
        return false;
    dispose();

    // The graphic control that comes last before the image is the image's.
    GraphicsControlBlock control {DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return false;
        if (type == IMAGE_DESC_RECORD_TYPE)
            break;
        if (type != EXTENSION_RECORD_TYPE)
            return false;
        int label = 0;
        GifByteType *block = nullptr;
        if (DGifGetExtension(gif, &label, &block) == GIF_ERROR)
            return false;
        // Too short to hold one, it is ignored; longer, its first four bytes are read.
        if (label == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
            DGifExtensionToGCB(4, block + 1, &control);
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                return false;
        }
    }
    // The header alone: DGifGetImageDesc would keep a copy of each one for the file's life.
    if (DGifGetImageHeader(gif) == GIF_ERROR)
        return false;
    const GifImageDesc &image = gif->Image;
    const ColorMapObject *colours = image.ColorMap ? image.ColorMap : gif->SColorMap;
    const Size canvasSize = walk.canvas();
    // What the walk checked, read again by giflib: it must agree.
    if (!colours || image.Width < 1 || image.Height < 1
        || image.Left + image.Width > canvasSize.width
        || image.Top + image.Height > canvasSize.height
        || walked.pixels > int64_t(image.Width) * image.Height)
        return false;

    // Zero leaves the canvas as it is: the transparent index, and any index past the table,
    // which has no colour.
    std::array<uint32_t, 256> palette {};
    for (int i = 0; i < std::min(colours->ColorCount, 256); ++i) {
        const GifColorType &colour = colours->Colors[i];
        palette[std::size_t(i)] = 0xff000000u | uint32_t(colour.Red) << 16
            | uint32_t(colour.Green) << 8 | uint32_t(colour.Blue);
    }
    if (control.TransparentColor >= 0 && control.TransparentColor < 256)
        palette[std::size_t(control.TransparentColor)] = 0;

    const Rect rect {image.Left, image.Top, image.Width, image.Height};
    const auto canvasWidth = std::size_t(canvasSize.width);
    if (control.DisposalMode == DISPOSE_PREVIOUS) {
        saved.resize(std::size_t(rect.width) * std::size_t(rect.height));
        for (int y = 0; y < rect.height; ++y) {
            const auto row = canvas.begin()
                + std::ptrdiff_t(std::size_t(rect.top + y) * canvasWidth + std::size_t(rect.left));
            std::copy_n(row, rect.width, saved.begin() + std::ptrdiff_t(y) * rect.width);
        }
    }

    // As many pixels as the walk counted in the codes: a frame whose codes stop short keeps
    // what they hold, and the rest of it shows the canvas as it was, as browsers show it.
    line.resize(std::size_t(rect.width));
    const int64_t lines = walked.pixels / rect.width;
    const auto rest = int(walked.pixels % rect.width);
    for (int64_t n = 0; n < lines || (n == lines && rest > 0); ++n) {
        const int count = n < lines ? rect.width : rest;
        if (DGifGetLine(gif, line.data(), count) == GIF_ERROR)
            return false;
        const int row = image.Interlace ? interlacedRow(int(n), rect.height) : int(n);
        uint32_t *out
            = canvas.data() + std::size_t(rect.top + row) * canvasWidth + std::size_t(rect.left);
        for (int x = 0; x < count; ++x) {
            if (const uint32_t colour = palette[line[std::size_t(x)]])
                out[x] = colour;
        }
    }
    // Whatever giflib left unread of the frame's codes.
    readAt = walked.end;

    frame.index = decoded++;
    frame.delayMs = shownDelay(control.DelayTime);
    frame.size = frameSize;
    if (frameSize == canvasSize) {
        frame.pixels = canvas;
    } else {
        scaled.resize(std::size_t(frameSize.width) * std::size_t(frameSize.height));
        scaler.scale(canvas, canvasSize, scaled, frameSize);
        frame.pixels = scaled;
    }
    disposal = control.DisposalMode;
    area = rect;
    return true;
}

Stream::Stream(std::function<Size(Size canvas)> target)
    : m_state(std::make_unique<State>())
{
    m_state->target = std::move(target);
}

Stream::~Stream()
{
    if (m_state->gif)
        DGifCloseFile(m_state->gif, nullptr);
}

void Stream::feed(std::span<const unsigned char> dataSoFar)
{
    State &state = *m_state;
    if (state.finished)
        return;
    state.data = dataSoFar;
    state.walk.feed(dataSoFar);
    if (state.targetAsked || !state.walk.canvasKnown())
        return;
    state.targetAsked = true;
    const Size canvas = state.walk.canvas();
    state.frameSize = state.target ? state.target(canvas) : canvas;
    if (state.frameSize.width < 1 || state.frameSize.height < 1
        || state.frameSize.width > MaxFrameSide || state.frameSize.height > MaxFrameSide)
        state.refused = Error::Invalid;
}

void Stream::finish()
{
    m_state->finished = true;
    m_state->walk.finish();
}

bool Stream::decodeNext()
{
    State &state = *m_state;
    if (state.error() != Error::None || std::size_t(state.decoded) >= state.walk.frames().size())
        return false;
    if (state.decode())
        return true;
    // Every frame the walk accepted plays, or none.
    state.refused = Error::Invalid;
    return false;
}

const Frame &Stream::frame() const
{
    return m_state->frame;
}

Error Stream::error() const
{
    return m_state->error();
}

bool Stream::canvasKnown() const
{
    return m_state->walk.canvasKnown();
}

Size Stream::canvas() const
{
    return m_state->walk.canvas();
}

Size Stream::frameSize() const
{
    return m_state->frameSize;
}

int Stream::loopCount() const
{
    return m_state->walk.loopCount();
}

bool Stream::isDone() const
{
    const State &state = *m_state;
    return state.finished
        && (state.error() != Error::None
            || std::size_t(state.decoded) == state.walk.frames().size());
}

bool Stream::isSettled() const
{
    return m_state->walk.isSettled();
}

int Stream::framesWalked() const
{
    return int(m_state->walk.frames().size());
}

} // namespace Gif
