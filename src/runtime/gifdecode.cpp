// SPDX-License-Identifier: MIT
#include "gifdecode.h"

#include <QBuffer>
#include <QImageReader>
#include <array>

namespace GifDecode {

namespace {

// A cursor over a QByteArray held by reference, so the data must outlive the reader; byte, word
// and take do no bounds checks, and every caller checks has() first.
class ByteReader
{
public:
    explicit ByteReader(const QByteArray &data)
        : m_data(data)
    { }
    // Written as a comparison against the remaining bytes, so m_at plus count is never computed
    // and cannot overflow.
    bool has(qsizetype count) const { return count <= m_data.size() - m_at; }
    int byte() { return static_cast<uchar>(m_data[m_at++]); }
    int word()
    {
        const int low = byte();
        // Little-endian: the bytes 0x10 then 0x02 give 0x0210, which is 528. The low byte goes
        // into its own variable so that the two reads happen in that order.
        return low | byte() << 8;
    }
    // Returns a pointer into the held data and moves the cursor past the bytes.
    const uchar *take(qsizetype count)
    {
        const auto *bytes = reinterpret_cast<const uchar *>(m_data.constData()) + m_at;
        m_at += count;
        return bytes;
    }
    qsizetype at() const { return m_at; }

private:
    const QByteArray &m_data;
    qsizetype m_at = 0;
};

// Follows a frame's LZW codes only to count the pixels they expand to, so that data which
// would expand past its frame is refused before any decoder runs it.
class LzwCounter
{
public:
    // The clear code is 1 << minimumCodeSize, so a minimum of 8 gives clear 256, end 257 and a
    // first free code of 258.
    LzwCounter(int minimumCodeSize, qint64 framePixels)
        : m_minimumCodeSize(minimumCodeSize)
        , m_clear(1 << minimumCodeSize)
        , m_pixelLimit(framePixels)
    {
        // Every code below the clear code expands to one pixel. Entries above it are written by
        // take before they can be read.
        m_lengths.fill(1);
        restart();
    }

    // False once the codes break the rules or expand past the frame.
    bool feed(const uchar *bytes, int count)
    {
        // Bits are taken least significant first. At most codeSize - 1 + 8, which is 19 bits, are
        // ever held, so they fit in 32.
        for (int i = 0; i < count && !m_ended; ++i) {
            m_bits |= quint32(bytes[i]) << m_bitCount;
            m_bitCount += 8;
            while (m_bitCount >= m_codeSize && !m_ended) {
                const int code = int(m_bits & ((1u << m_codeSize) - 1));
                m_bits >>= m_codeSize;
                m_bitCount -= m_codeSize;
                if (!take(code))
                    return false;
            }
        }
        return true;
    }

private:
    static constexpr int MaxCodes = 4096;
    static constexpr int MaxCodeSize = 12;

    void restart()
    {
        // A minimum code size of 8 restarts at 9-bit codes.
        m_codeSize = m_minimumCodeSize + 1;
        m_next = m_clear + 2;
        m_previous = -1;
    }

    bool take(int code)
    {
        if (code == m_clear) {
            restart();
            return true;
        }
        if (code == m_clear + 1) {
            // The end code: what follows in the frame's blocks is never decoded.
            m_ended = true;
            return true;
        }
        int length = 1;
        // The first code after a clear has no earlier string to build on, so it must be a plain
        // pixel value below the clear code.
        if (m_previous < 0) {
            if (code > m_clear)
                return false;
        } else {
            // A known code has the length stored for it. The code that is just being defined is
            // the earlier string plus its own first pixel, so it is one longer.
            if (code < m_next)
                length = m_lengths[code];
            else if (code == m_next)
                length = m_lengths[m_previous] + 1;
            else
                return false;
            // Each code after the first defines one new entry. Once all 4096 are used, the table
            // stops growing and codes stay 12 bits until a clear.
            if (m_next < MaxCodes) {
                m_lengths[m_next] = m_lengths[m_previous] + 1;
                // With a minimum of 8, codes widen from 9 to 10 bits when m_next reaches 512.
                if (++m_next == 1 << m_codeSize && m_codeSize < MaxCodeSize)
                    ++m_codeSize;
            }
        }
        m_pixels += length;
        m_previous = code;
        // A running total for the whole frame, checked against width times height after every
        // code.
        return m_pixels <= m_pixelLimit;
    }

    const int m_minimumCodeSize;
    const int m_clear;
    const qint64 m_pixelLimit;
    std::array<int, MaxCodes> m_lengths;
    int m_codeSize = 0;
    int m_next = 0;
    int m_previous = -1;
    quint32 m_bits = 0;
    int m_bitCount = 0;
    qint64 m_pixels = 0;
    bool m_ended = false;
};

// The low three bits n give 2^(n+1) entries of three bytes each, so flags 0x87 mean 256 entries,
// which is 768 bytes.
int colourTableBytes(int flags)
{
    return 3 * (1 << ((flags & 7) + 1));
}

} // namespace

// Walks the block structure without decoding any pixels and records how many whole frames there
// are and where they end, so that decode can hand Qt only that prefix.
Layout scan(const QByteArray &data)
{
    Layout layout;
    if (!data.startsWith("GIF87a") && !data.startsWith("GIF89a")) {
        layout.error = Error::NotGif;
        return layout;
    }
    ByteReader in(data);
    if (!in.has(HeaderBytes)) {
        layout.error = Error::Invalid;
        return layout;
    }
    // Skips the six-byte signature checked above.
    in.take(6);
    const int canvasWidth = in.word();
    const int canvasHeight = in.word();
    layout.canvas = QSize(canvasWidth, canvasHeight);
    // The canvas is recorded before the size checks, so a refused file still reports the size it
    // claimed.
    if (canvasWidth > MaxCanvasSide || canvasHeight > MaxCanvasSide) {
        layout.error = Error::TooLarge;
        return layout;
    }
    // Without a canvas Qt would size one from the frames, unbounded.
    if (layout.canvas.isEmpty()) {
        layout.error = Error::Invalid;
        return layout;
    }
    const int screenFlags = in.byte();
    // Skips the background colour index and the pixel aspect byte.
    in.take(2);
    const bool globalTable = screenFlags & 0x80;
    if (globalTable) {
        // A truncated colour table is not an error: the layout returns with no frames.
        if (!in.has(colourTableBytes(screenFlags)))
            return layout;
        in.take(colourTableBytes(screenFlags));
    }

    // Skips sub-blocks up to their terminator, each handed to the sink; false when the data
    // ends first or the sink refuses.
    const auto subBlocks = [&in](auto &&sink) {
        while (in.has(1)) {
            const int size = in.byte();
            if (size == 0)
                return true;
            if (!in.has(size) || !sink(in.take(size), size))
                return false;
        }
        // The data ran out before the zero-size terminator.
        return false;
    };
    const auto invalid = [&layout] {
        layout.error = Error::Invalid;
        return layout;
    };

    // Data that ends early keeps the frames that arrived whole, as a browser shows them.
    while (in.has(1)) {
        switch (in.byte()) {
        case 0x21: // extension: a label, then sub-blocks
            if (!in.has(1))
                return layout;
            // The label is skipped, and every extension's content is ignored.
            in.byte();
            if (!subBlocks([](const uchar *, int) { return true; }))
                return layout;
            break;
        case 0x2c: { // image
            if (!in.has(9))
                return layout;
            const int left = in.word();
            const int top = in.word();
            const int width = in.word();
            const int height = in.word();
            const QRect frame(left, top, width, height);
            const int imageFlags = in.byte();
            // right() is left + width - 1, so a frame at left 0 with width 100 on a 100-wide
            // canvas ends at 99 and is accepted.
            if (frame.isEmpty() || frame.right() >= canvasWidth || frame.bottom() >= canvasHeight)
                return invalid();
            // A frame without its own colour table needs the global one.
            if (imageFlags & 0x80) {
                if (!in.has(colourTableBytes(imageFlags)))
                    return layout;
                in.take(colourTableBytes(imageFlags));
            } else if (!globalTable) {
                return invalid();
            }
            if (!in.has(1))
                return layout;
            const int minimumCodeSize = in.byte();
            if (minimumCodeSize < 2 || minimumCodeSize > 8)
                return invalid();
            // The pixel limit is computed in 64 bits, because 65535 by 65535 would overflow an
            // int.
            LzwCounter codes(minimumCodeSize, qint64(frame.width()) * frame.height());
            bool refused = false;
            const bool whole = subBlocks([&](const uchar *bytes, int size) {
                refused = !codes.feed(bytes, size);
                return !refused;
            });
            // Codes that break the rules make the whole file invalid, whereas data that merely
            // ends early keeps the frames before it.
            if (refused)
                return invalid();
            if (!whole)
                return layout;
            // firstFrameBytes ends after the first whole frame's terminator; completeBytes moves
            // on after each whole frame.
            if (++layout.completeFrames == 1)
                layout.firstFrameBytes = in.at();
            layout.completeBytes = in.at();
            break;
        }
        default: // the trailer, or bytes past the frames that a browser ignores too
            layout.ended = true;
            return layout;
        }
    }
    return layout;
}

// Only shrinks: a 400x200 canvas in a 200x200 pane is shown at 200x100, while a 100x100 canvas
// stays as it is.
QSize shownSize(QSize canvas, QSize pane)
{
    if (canvas.width() <= pane.width() && canvas.height() <= pane.height())
        return canvas;
    return canvas.scaled(pane, Qt::KeepAspectRatio);
}

Animation decode(const QByteArray &data, QSize paneSize, qreal devicePixelRatio,
                 const std::atomic_bool *cancelled)
{
    Animation animation;
    const Layout layout = scan(data);
    animation.error = layout.error;
    animation.canvas = layout.canvas;
    if (layout.error != Error::None)
        return animation;

    // Qt's decoder sees only the frames the walk accepted, and a trailer after them.
    QByteArray accepted = data.left(layout.completeBytes);
    // ';' is the GIF trailer byte.
    accepted.append(';');
    QBuffer buffer(&accepted);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    animation.loopCount = reader.loopCount();

    // The size in device pixels, at least 1x1: 200x100 at a ratio of 1.5 gives 300x150.
    const QSize shown = (QSizeF(shownSize(layout.canvas, paneSize)) * devicePixelRatio)
                            .toSize()
                            .expandedTo(QSize(1, 1));
    const qint64 canvasPixels = qint64(layout.canvas.width()) * layout.canvas.height();
    qint64 decodedPixels = 0;
    qint64 keptBytes = 0;
    // No more than MaxFrames frames are read, however many the walk counted.
    for (int i = 0; i < std::min(layout.completeFrames, MaxFrames); ++i) {
        // Cancellation is checked between frames; frames already decoded are dropped so that no
        // partial result is returned.
        if (cancelled && cancelled->load()) {
            animation.error = Error::Cancelled;
            animation.frames.clear();
            animation.delaysMs.clear();
            return animation;
        }
        // The whole canvas is counted for each frame before it is read, so the budget stops
        // decoding before it is exceeded.
        decodedPixels += canvasPixels;
        if (decodedPixels > MaxDecodedPixels)
            break;
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        const int delay = reader.nextImageDelay();
        frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (frame.size() != shown)
            frame = frame.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        keptBytes += frame.sizeInBytes();
        // The frame that overflows the budget is not kept; the frames before it stay.
        if (keptBytes > MaxKeptBytes)
            break;
        frame.setDevicePixelRatio(devicePixelRatio);
        animation.frames.append(frame);
        // Delays below BrowserMinFrameDelayMs become ShortFrameDelayMs; every other delay is held
        // to at least FastestFrameDelayMs.
        animation.delaysMs.append(delay < BrowserMinFrameDelayMs
                                      ? ShortFrameDelayMs
                                      : std::max(delay, FastestFrameDelayMs));
    }
    // A file whose scan passed but which gave no frame is reported as invalid.
    if (animation.frames.isEmpty())
        animation.error = Error::Invalid;
    return animation;
}

} // namespace GifDecode
