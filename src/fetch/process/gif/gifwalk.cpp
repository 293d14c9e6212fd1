// SPDX-License-Identifier: MIT
#include "fetch/process/gif/gifwalk.h"

#include <algorithm>
#include <string_view>

namespace Gif {

LzwCounter::LzwCounter(int minimumCodeSize, int64_t framePixels)
    : m_minimumCodeSize(minimumCodeSize)
    , m_clear(1 << minimumCodeSize)
    , m_pixelLimit(framePixels)
{
    m_lengths.fill(1);
    restart();
}

bool LzwCounter::feed(const unsigned char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count && !m_ended; ++i) {
        m_bits |= uint32_t(bytes[i]) << m_bitCount;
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

void LzwCounter::restart()
{
    m_codeSize = m_minimumCodeSize + 1;
    m_next = m_clear + 2;
    m_previous = -1;
}

bool LzwCounter::take(int code)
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

namespace {

int colourTableBytes(int flags)
{
    return 3 * (1 << ((flags & 7) + 1));
}

} // namespace

// The walk refuses whatever could cost a decoder dearly: a canvas past the largest or of zero
// size, a frame outside its canvas, a frame without a colour table, a code size outside 2 to 8,
// codes that break LZW's rules or expand past their frame. Past that it tolerates, as browsers
// do, what a careless encoder leaves at the end of the data, each time once the data has all
// arrived (during a download, a file that has not arrived yet is never taken for one that
// ends there):
// - No trailer after the last frame, or bytes other than a block where one should start: the
//   frames before are whole and checked, and nothing after them is decoded.
// - Trailing bytes after the trailer: the walk stops at the trailer.
// - No block terminator after the last frame's data, whose codes have ended (or filled the
//   frame): the frame's codes were all checked, the byte read as the size of another block of
//   data and all after it are dropped, and the decoder is given the terminator and the trailer.
//   A frame whose codes stop short is not whole, and is left out as if cut by the network.
void Walk::feed(std::span<const unsigned char> data)
{
    const unsigned char *bytes = data.data();
    const auto has = [&](std::size_t count) { return count <= data.size() - m_at; };
    const auto byte = [&] { return int(bytes[m_at++]); };
    const auto word = [&] {
        const int low = byte();
        return low | byte() << 8;
    };

    // Each step waits, where it is, for the bytes it needs: data that ends early keeps the
    // frames that arrived whole, as a browser shows them.
    while (!m_finished) {
        switch (m_step) {
        case Step::Signature: {
            const std::string_view start(reinterpret_cast<const char *>(bytes),
                                         std::min<std::size_t>(data.size(), 6));
            if (!std::string_view("GIF87a").starts_with(start)
                && !std::string_view("GIF89a").starts_with(start))
                return refuse(Error::NotGif);
            if (!has(6))
                return;
            m_at = 6;
            m_step = Step::Screen;
            break;
        }
        case Step::Screen: {
            if (!has(HeaderBytes - 6))
                return;
            m_canvas.width = word();
            m_canvas.height = word();
            if (m_canvas.width > MaxCanvasSide || m_canvas.height > MaxCanvasSide)
                return refuse(Error::TooLarge);
            // A decoder would size a canvas of none from the frames, unbounded.
            if (m_canvas.width == 0 || m_canvas.height == 0)
                return refuse(Error::Invalid);
            m_canvasKnown = true;
            const int flags = byte();
            m_at += 2;
            m_globalTable = flags & 0x80;
            m_tableBytes = colourTableBytes(flags);
            m_step = m_globalTable ? Step::GlobalTable : Step::Block;
            break;
        }
        case Step::GlobalTable:
        case Step::LocalTable:
            if (!has(std::size_t(m_tableBytes)))
                return;
            m_at += std::size_t(m_tableBytes);
            m_step = m_step == Step::GlobalTable ? Step::Block : Step::CodeSize;
            break;
        case Step::Block:
            if (!has(1))
                return;
            switch (byte()) {
            case 0x21: // extension: a label, then sub-blocks
                m_step = Step::ExtensionLabel;
                break;
            case 0x2c: // image
                m_step = Step::ImageDescriptor;
                break;
            default: // the trailer, or bytes past the frames that a browser ignores too
                m_step = Step::Settled;
                return;
            }
            break;
        case Step::ExtensionLabel:
            if (!has(1))
                return;
            m_label = byte();
            m_subBlocks = 0;
            m_loopExtension = false;
            m_codes.reset();
            m_step = Step::SubBlockSize;
            break;
        case Step::ImageDescriptor: {
            if (!has(9))
                return;
            m_frame.left = word();
            m_frame.top = word();
            m_frame.width = word();
            m_frame.height = word();
            const int flags = byte();
            if (m_frame.width == 0 || m_frame.height == 0
                || m_frame.left + m_frame.width > m_canvas.width
                || m_frame.top + m_frame.height > m_canvas.height)
                return refuse(Error::Invalid);
            if (flags & 0x80) {
                m_tableBytes = colourTableBytes(flags);
                m_step = Step::LocalTable;
            } else if (!m_globalTable) {
                return refuse(Error::Invalid);
            } else {
                m_step = Step::CodeSize;
            }
            break;
        }
        case Step::CodeSize: {
            if (!has(1))
                return;
            const int minimumCodeSize = byte();
            if (minimumCodeSize < 2 || minimumCodeSize > 8)
                return refuse(Error::Invalid);
            m_codes.emplace(minimumCodeSize, int64_t(m_frame.width) * m_frame.height);
            m_step = Step::SubBlockSize;
            break;
        }
        case Step::SubBlockSize:
            if (!has(1))
                return;
            m_subBlockStart = m_at;
            m_subBlockBytes = byte();
            if (m_subBlockBytes > 0) {
                m_step = Step::SubBlockData;
            } else {
                if (m_codes && !addWholeFrame(m_at))
                    return;
                m_step = Step::Block;
            }
            break;
        case Step::SubBlockData: {
            // Whole sub-blocks only, as the codes of a frame cut short are never decoded.
            const auto count = std::size_t(m_subBlockBytes);
            if (!has(count))
                return;
            if (m_codes && !m_codes->feed(bytes + m_at, count))
                return refuse(Error::Invalid);
            if (!m_codes && m_label == 0xff)
                readApplicationBlock(bytes + m_at, m_subBlockBytes);
            ++m_subBlocks;
            m_at += count;
            m_step = Step::SubBlockSize;
            break;
        }
        case Step::Settled:
            return;
        }
    }
}

void Walk::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_error != Error::None)
        return;
    if (m_step == Step::Signature)
        return refuse(Error::NotGif);
    if (m_step == Step::Screen)
        return refuse(Error::Invalid);
    std::size_t accepted = m_frames.empty() ? 0 : m_frames.back().end;
    if (m_codes && m_codes->isDone()
        && (m_step == Step::SubBlockData || m_step == Step::SubBlockSize)) {
        // The last frame's data, without its terminator: whole up to its last whole sub-block.
        accepted = m_step == Step::SubBlockData ? m_subBlockStart : m_at;
        m_terminatorMissing = true;
        if (!addWholeFrame(accepted + 1))
            return;
    }
    m_tailAt = accepted;
    // Nothing to show.
    if (m_frames.empty())
        refuse(Error::Invalid);
}

std::span<const unsigned char> Walk::tail() const
{
    static constexpr unsigned char terminatorAndTrailer[] = {0x00, 0x3b};
    return std::span(terminatorAndTrailer).subspan(m_terminatorMissing ? 0 : 1);
}

void Walk::refuse(Error error)
{
    m_error = error;
    m_step = Step::Settled;
}

bool Walk::addWholeFrame(std::size_t end)
{
    const int64_t canvasPixels = int64_t(m_canvas.width) * m_canvas.height;
    const auto count = int64_t(m_frames.size()) + 1;
    if (count > MaxFrames || count * canvasPixels > MaxDecodedPixels) {
        refuse(Error::TooLong);
        return false;
    }
    m_frames.push_back({end, m_codes->pixels()});
    if (m_loopsSeen)
        m_loopCount = *m_loopsSeen == 0 ? -1 : *m_loopsSeen;
    return true;
}

void Walk::readApplicationBlock(const unsigned char *bytes, int count)
{
    const std::string_view block(reinterpret_cast<const char *>(bytes), std::size_t(count));
    if (m_subBlocks == 0)
        m_loopExtension = block == "NETSCAPE2.0" || block == "ANIMEXTS1.0";
    // The loop sub-block: 1, then the count of repeats; 0 repeats forever.
    else if (m_subBlocks == 1 && m_loopExtension && count >= 3 && bytes[0] == 1)
        m_loopsSeen = bytes[1] | bytes[2] << 8;
}

} // namespace Gif
