// SPDX-License-Identifier: MIT
#include "gifdecode.h"

#include <QBuffer>
#include <QImageReader>
#include <array>
#include <optional>

namespace GifDecode {

namespace {

// Follows a frame's LZW codes only to count the pixels they expand to, so that data which
// would expand past its frame is refused before any decoder runs it.
class LzwCounter
{
public:
    LzwCounter(int minimumCodeSize, qint64 framePixels)
        : m_minimumCodeSize(minimumCodeSize)
        , m_clear(1 << minimumCodeSize)
        , m_pixelLimit(framePixels)
    {
        m_lengths.fill(1);
        restart();
    }

    // False once the codes break the rules or expand past the frame.
    bool feed(const uchar *bytes, int count)
    {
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

    // The codes met their end code or filled the frame: nothing more of them is decoded.
    bool isDone() const { return m_ended || m_pixels == m_pixelLimit; }

private:
    static constexpr int MaxCodes = 4096;
    static constexpr int MaxCodeSize = 12;

    void restart()
    {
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
        if (m_previous < 0) {
            if (code > m_clear)
                return false;
        } else {
            if (code < m_next)
                length = m_lengths[code];
            else if (code == m_next)
                length = m_lengths[m_previous] + 1;
            else
                return false;
            if (m_next < MaxCodes) {
                m_lengths[m_next] = m_lengths[m_previous] + 1;
                if (++m_next == 1 << m_codeSize && m_codeSize < MaxCodeSize)
                    ++m_codeSize;
            }
        }
        m_pixels += length;
        m_previous = code;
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

int colourTableBytes(int flags)
{
    return 3 * (1 << ((flags & 7) + 1));
}

// A frame whose data ends just before end.
void addWholeFrame(Layout &layout, qsizetype end)
{
    layout.completeBytes = end;
    if (++layout.completeFrames == 1)
        layout.firstFrameBytes = end;
}

} // namespace

// The walk refuses whatever could cost a decoder dearly: a canvas past the largest or of zero
// size, a frame outside its canvas, a frame without a colour table, a code size past 8, codes
// that break LZW's rules or expand past their frame. Past that it tolerates, as browsers do,
// what a careless encoder leaves at the end of the data, each time once the data has all
// arrived (during a download, a file that has not arrived yet is never taken for one that
// ends there):
// - No trailer after the last frame, or bytes other than a block where one should start: the
//   frames before are whole and checked, and nothing after them is decoded.
// - Trailing bytes after the trailer: the walk stops at the trailer.
// - No block terminator after the last frame's data, whose codes have ended (or filled the
//   frame): the frame's codes were all checked, the byte read as the size of another block of
//   data and all after it are dropped, and the decoder is given the terminator and the trailer.
//   A frame whose codes stop short is not whole, and is left out as if cut by the network.
struct Walk::State
{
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

    Layout layout;
    Step step = Step::Signature;
    qsizetype at = 0;
    bool globalTable = false;
    int tableBytes = 0;
    QRect frame;
    int subBlockBytes = 0;
    // Where the size of the sub-block being read stands.
    qsizetype subBlockStart = 0;
    // The codes of the frame whose sub-blocks are being walked; none in an extension's.
    std::optional<LzwCounter> codes;

    void refuse(Error error)
    {
        layout.error = error;
        step = Step::Settled;
    }
};

Walk::Walk()
    : m_state(std::make_unique<State>())
{ }

Walk::~Walk() = default;

void Walk::feed(const QByteArray &data)
{
    using Step = State::Step;
    State &walk = *m_state;
    Layout &layout = walk.layout;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const auto has = [&](qsizetype count) { return count <= data.size() - walk.at; };
    const auto byte = [&] { return int(bytes[walk.at++]); };
    const auto word = [&] {
        const int low = byte();
        return low | byte() << 8;
    };

    // Each step waits, where it is, for the bytes it needs: data that ends early keeps the
    // frames that arrived whole, as a browser shows them.
    for (;;) {
        switch (walk.step) {
        case Step::Signature: {
            const QByteArrayView start
                = QByteArrayView(data).first(std::min<qsizetype>(data.size(), 6));
            if (!QByteArrayView("GIF87a").startsWith(start)
                && !QByteArrayView("GIF89a").startsWith(start))
                return walk.refuse(Error::NotGif);
            if (!has(6))
                return;
            walk.at = 6;
            walk.step = Step::Screen;
            break;
        }
        case Step::Screen: {
            if (!has(HeaderBytes - 6))
                return;
            const int width = word();
            const int height = word();
            layout.canvas = QSize(width, height);
            if (width > MaxCanvasSide || height > MaxCanvasSide)
                return walk.refuse(Error::TooLarge);
            // Without a canvas Qt would size one from the frames, unbounded.
            if (layout.canvas.isEmpty())
                return walk.refuse(Error::Invalid);
            const int flags = byte();
            walk.at += 2;
            walk.globalTable = flags & 0x80;
            walk.tableBytes = colourTableBytes(flags);
            walk.step = walk.globalTable ? Step::GlobalTable : Step::Block;
            break;
        }
        case Step::GlobalTable:
        case Step::LocalTable:
            if (!has(walk.tableBytes))
                return;
            walk.at += walk.tableBytes;
            walk.step = walk.step == Step::GlobalTable ? Step::Block : Step::CodeSize;
            break;
        case Step::Block:
            if (!has(1))
                return;
            switch (byte()) {
            case 0x21: // extension: a label, then sub-blocks
                walk.step = Step::ExtensionLabel;
                break;
            case 0x2c: // image
                walk.step = Step::ImageDescriptor;
                break;
            default: // the trailer, or bytes past the frames that a browser ignores too
                layout.ended = true;
                walk.step = Step::Settled;
                return;
            }
            break;
        case Step::ExtensionLabel:
            if (!has(1))
                return;
            ++walk.at;
            walk.codes.reset();
            walk.step = Step::SubBlockSize;
            break;
        case Step::ImageDescriptor: {
            if (!has(9))
                return;
            const int left = word();
            const int top = word();
            const int width = word();
            const int height = word();
            walk.frame = QRect(left, top, width, height);
            const int flags = byte();
            if (walk.frame.isEmpty() || walk.frame.right() >= layout.canvas.width()
                || walk.frame.bottom() >= layout.canvas.height())
                return walk.refuse(Error::Invalid);
            if (flags & 0x80) {
                walk.tableBytes = colourTableBytes(flags);
                walk.step = Step::LocalTable;
            } else if (!walk.globalTable) {
                return walk.refuse(Error::Invalid);
            } else {
                walk.step = Step::CodeSize;
            }
            break;
        }
        case Step::CodeSize: {
            if (!has(1))
                return;
            const int minimumCodeSize = byte();
            if (minimumCodeSize < 2 || minimumCodeSize > 8)
                return walk.refuse(Error::Invalid);
            walk.codes.emplace(minimumCodeSize, qint64(walk.frame.width()) * walk.frame.height());
            walk.step = Step::SubBlockSize;
            break;
        }
        case Step::SubBlockSize:
            if (!has(1))
                return;
            walk.subBlockStart = walk.at;
            walk.subBlockBytes = byte();
            if (walk.subBlockBytes > 0) {
                walk.step = Step::SubBlockData;
            } else {
                if (walk.codes)
                    addWholeFrame(layout, walk.at);
                walk.step = Step::Block;
            }
            break;
        case Step::SubBlockData:
            // Whole sub-blocks only, as the codes of a frame cut short are never decoded.
            if (!has(walk.subBlockBytes))
                return;
            if (walk.codes && !walk.codes->feed(bytes + walk.at, walk.subBlockBytes))
                return walk.refuse(Error::Invalid);
            walk.at += walk.subBlockBytes;
            walk.step = Step::SubBlockSize;
            break;
        case Step::Settled:
            return;
        }
    }
}

const Layout &Walk::layout() const
{
    return m_state->layout;
}

bool Walk::isSettled() const
{
    return m_state->step == State::Step::Settled;
}

Layout Walk::result() const
{
    using Step = State::Step;
    const State &walk = *m_state;
    Layout layout = walk.layout;
    if (walk.step == Step::Signature) {
        layout.error = Error::NotGif;
    } else if (walk.step == Step::Screen) {
        layout.error = Error::Invalid;
    } else if (walk.codes && walk.codes->isDone()) {
        // The last frame's data, without its terminator: whole up to its last whole sub-block.
        const bool inSubBlock = walk.step == Step::SubBlockData;
        if (inSubBlock || walk.step == Step::SubBlockSize) {
            addWholeFrame(layout, inSubBlock ? walk.subBlockStart : walk.at);
            layout.terminatorMissing = true;
        }
    }
    return layout;
}

Layout scan(const QByteArray &data)
{
    Walk walk;
    walk.feed(data);
    return walk.result();
}

QSize shownSize(QSize canvas, QSize pane)
{
    if (canvas.width() <= pane.width() && canvas.height() <= pane.height())
        return canvas;
    return canvas.scaled(pane, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage Animation::frame(qsizetype index) const
{
    // The image reads the inflated bytes in place, and frees them with itself.
    auto *pixels = new QByteArray(qUncompress(packedFrames.at(index)));
    const int bytesPerLine = frameSize.width() * 4;
    if (pixels->size() != qsizetype(bytesPerLine) * frameSize.height()) {
        delete pixels;
        return {};
    }
    QImage image(
        reinterpret_cast<const uchar *>(pixels->constData()), frameSize.width(), frameSize.height(),
        bytesPerLine, QImage::Format_ARGB32_Premultiplied,
        [](void *bytes) { delete static_cast<QByteArray *>(bytes); }, pixels);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

Animation decode(const QByteArray &data, QSize paneSize, qreal devicePixelRatio,
                 const std::atomic_bool *cancelled)
{
    return decode(data, scan(data), paneSize, devicePixelRatio, cancelled);
}

Animation decode(const QByteArray &data, const Layout &layout, QSize paneSize,
                 qreal devicePixelRatio, const std::atomic_bool *cancelled)
{
    Animation animation;
    animation.error = layout.error;
    animation.canvas = layout.canvas;
    if (layout.error != Error::None)
        return animation;

    const qint64 canvasPixels = qint64(layout.canvas.width()) * layout.canvas.height();
    if (layout.completeFrames > MaxFrames
        || layout.completeFrames * canvasPixels > MaxDecodedPixels) {
        animation.error = Error::TooLong;
        return animation;
    }

    // Qt's decoder sees only the frames the walk accepted, and a trailer after them.
    QByteArray accepted = data.left(layout.completeBytes);
    if (layout.terminatorMissing)
        accepted.append('\0');
    accepted.append(';');
    QBuffer buffer(&accepted);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    animation.loopCount = reader.loopCount();
    animation.frameSize = (QSizeF(shownSize(layout.canvas, paneSize)) * devicePixelRatio)
                              .toSize()
                              .expandedTo(QSize(1, 1));
    animation.devicePixelRatio = devicePixelRatio;

    const auto refuse = [&](Error error) {
        animation.error = error;
        animation.packedFrames.clear();
        animation.delaysMs.clear();
        return animation;
    };
    qint64 keptBytes = 0;
    for (int i = 0; i < layout.completeFrames; ++i) {
        if (cancelled && cancelled->load())
            return refuse(Error::Cancelled);
        QImage frame = reader.read();
        // Every frame the walk accepted plays, or none.
        if (frame.isNull())
            return refuse(Error::Invalid);
        const int delay = reader.nextImageDelay();
        frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (frame.size() != animation.frameSize)
            frame = frame.scaled(animation.frameSize, Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
        // The fastest level: frames of a picture compress well even so.
        QByteArray packed = qCompress(frame.constBits(), frame.sizeInBytes(), 1);
        // qCompress leaves room for data that would not compress: the frame keeps only its own.
        packed.squeeze();
        keptBytes += packed.capacity();
        if (keptBytes > MaxKeptBytes)
            return refuse(Error::TooLong);
        animation.packedFrames.append(std::move(packed));
        animation.delaysMs.append(delay < BrowserMinFrameDelayMs
                                      ? ShortFrameDelayMs
                                      : std::max(delay, FastestFrameDelayMs));
    }
    if (animation.packedFrames.isEmpty())
        animation.error = Error::Invalid;
    return animation;
}

} // namespace GifDecode
