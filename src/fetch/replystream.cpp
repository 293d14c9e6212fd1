// SPDX-License-Identifier: MIT
#include "fetch/replystream.h"

namespace FetchProtocol {

ReplyStream::ReplyStream(PixelSize pane, double devicePixelRatio)
    : m_pane(pane)
    , m_devicePixelRatio(devicePixelRatio)
{ }

std::size_t ReplyStream::frameBytes() const
{
    return std::size_t(m_frameSize.width) * std::size_t(m_frameSize.height) * 4;
}

std::optional<ParsedReply> ReplyStream::next(std::span<const char> message, int descriptors)
{
    m_frameEnded = false;
    const auto parsed = m_step == Step::Broken ? std::nullopt : parseReply(message, descriptors);
    const auto taken = parsed ? take(*parsed) : std::nullopt;
    if (!taken)
        m_step = Step::Broken;
    return taken;
}

std::optional<ParsedReply> ReplyStream::take(const ParsedReply &parsed)
{
    const Reply &reply = parsed.reply;
    using Kind = Reply::Kind;
    switch (m_step) {
    case Step::Accepted:
        if (reply.kind != Kind::Accepted)
            return {};
        m_step = Step::Picture;
        return parsed;
    case Step::Picture:
        if (reply.kind == Kind::Picture) {
            m_frameSize = FetchProtocol::frameSize(reply.canvas, m_pane, m_devicePixelRatio);
            m_step = Step::Frames;
            return parsed;
        }
        // Without a picture, a download ends in a failure.
        if (reply.kind != Kind::Done || reply.outcome == Outcome::Ok)
            return {};
        m_step = Step::Ended;
        return parsed;
    case Step::Frames:
        if (reply.kind == Kind::Done) {
            if (m_frameReceived != 0 || (reply.outcome == Outcome::Ok && m_framesBegun == 0))
                return {};
            m_step = Step::Ended;
            return parsed;
        }
        if (reply.kind != Kind::Frame)
            return {};
        if (m_frameReceived == 0) {
            if (reply.frame != m_framesBegun || reply.offset != 0)
                return {};
            ++m_framesBegun;
            m_frameDelayMs = reply.delayMs;
        } else if (reply.frame + 1 != m_framesBegun || reply.offset != m_frameReceived
                   || reply.delayMs != m_frameDelayMs) {
            return {};
        }
        m_frameReceived += parsed.pixels.size();
        if (m_frameReceived > frameBytes())
            return {};
        if (m_frameReceived == frameBytes()) {
            m_frameReceived = 0;
            m_frameEnded = true;
        }
        return parsed;
    case Step::Ended:
    case Step::Broken:
        break;
    }
    return {};
}

} // namespace FetchProtocol
