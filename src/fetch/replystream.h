// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/protocol.h"

namespace FetchProtocol {

// The replies of one download, each checked by parseReply() and against those before it:
// Accepted first; the Picture once, before any frame; frames counting up from 0, each in pieces
// that follow each other and add up to exactly the size asked for; Done last, never inside a
// frame, and Ok only after a frame; nothing after it.
class ReplyStream
{
public:
    ReplyStream(PixelSize pane, double devicePixelRatio);
    // The next reply, or nothing when it breaks the rules; once one has, every later one too.
    std::optional<ParsedReply> next(std::span<const char> message, int descriptors);
    // Known once the Picture came.
    PixelSize frameSize() const { return m_frameSize; }
    std::size_t frameBytes() const;
    // The Frame piece that next() just took was the last of its frame.
    bool frameEnded() const { return m_frameEnded; }

private:
    enum class Step { Accepted, Picture, Frames, Ended, Broken };
    std::optional<ParsedReply> take(const ParsedReply &parsed);

    const PixelSize m_pane;
    const double m_devicePixelRatio;
    Step m_step = Step::Accepted;
    PixelSize m_frameSize;
    uint32_t m_framesBegun = 0;
    int32_t m_frameDelayMs = 0;
    std::size_t m_frameReceived = 0; // bytes of the frame under way; 0 between frames
    bool m_frameEnded = false;
};

} // namespace FetchProtocol
