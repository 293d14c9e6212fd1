// SPDX-License-Identifier: MIT
#include "fetch/process/picturereplies.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;

// What the decoder gives, the program checks by the same bounds.
static_assert(Gif::MaxCanvasSide == FetchProtocol::MaxCanvasSide);
static_assert(Gif::MaxFrames == FetchProtocol::MaxFrames);
static_assert(Gif::FastestFrameDelayMs == FetchProtocol::FastestFrameDelayMs);
static_assert(Gif::LongestFrameDelayMs == FetchProtocol::LongestFrameDelayMs);
// Every frame the program asks for, at a pane's size, the decoder makes.
static_assert(Gif::MaxFrameSide == FetchProtocol::MaxPaneSide);

namespace {

// Whole pixels in each piece of a frame.
constexpr std::size_t PieceBytes = (FetchProtocol::MaxMessageBytes - sizeof(Reply)) / 4 * 4;
static_assert(PieceBytes >= 4);
// A piece's offset into the largest frame fits its field.
static_assert(int64_t(FetchProtocol::MaxPaneSide) * FetchProtocol::MaxPaneSide * 4
              <= int64_t(UINT32_MAX));

// Why the decoder refused a picture, for the program.
Outcome outcomeOf(Gif::Error error)
{
    switch (error) {
    case Gif::Error::NotGif:
        return Outcome::NotGif;
    case Gif::Error::TooLarge:
        return Outcome::TooLarge;
    case Gif::Error::TooLong:
        return Outcome::TooLong;
    case Gif::Error::None:
    case Gif::Error::Invalid:
        break;
    }
    return Outcome::InvalidGif;
}

} // namespace

PictureReplies::PictureReplies(int replySocket, FetchProtocol::PixelSize pane,
                               double devicePixelRatio)
    : m_socket(replySocket)
    , m_picture([pane, devicePixelRatio](Gif::Size canvas) {
        const FetchProtocol::PixelSize frame
            = FetchProtocol::frameSize({canvas.width, canvas.height}, pane, devicePixelRatio);
        return Gif::Size {frame.width, frame.height};
    })
{ }

PictureReplies::~PictureReplies()
{
    close(m_socket);
}

void PictureReplies::feed(const char *data, std::size_t bytes)
{
    // Once the picture is refused, the rest of the body is not kept, and the download still
    // ends within its bounds.
    if (m_picture.error() != Gif::Error::None)
        return;
    m_body.insert(m_body.end(), data, data + bytes);
    m_picture.feed(m_body);
    m_decodable = true;
}

bool PictureReplies::keepFrames(Outcome outcome)
{
    // A download that ended, or stopped early after its first frame went out, still shows the
    // frames that arrived whole: they are decoded first, and the outcome follows them.
    if (!FetchProtocol::framesKept(outcome, m_framesSent))
        return false;
    m_picture.finish();
    m_decodable = true;
    return true;
}

PictureReplies::Step PictureReplies::decodeOne(bool ended)
{
    if (!m_decodable)
        return Step::Idle;
    // A picture all here shows once its download ends well: one whose body goes on past it
    // (and so ends too large, or cut) is refused whole, never shown in part.
    if (!ended && m_picture.isSettled()) {
        m_decodable = false;
        return Step::Idle;
    }
    if (m_picture.decodeNext())
        return sendFrame() ? Step::Sent : Step::Lost;
    m_decodable = false;
    return ended && m_picture.isDone() ? Step::Ended : Step::Idle;
}

bool PictureReplies::sendFrame()
{
    // The picture's size comes before its first frame.
    if (m_framesSent == 0) {
        Reply reply;
        reply.kind = Reply::Kind::Picture;
        reply.canvas = {m_picture.canvas().width, m_picture.canvas().height};
        reply.loopCount = m_picture.loopCount();
        if (!FetchProtocol::send(m_socket, &reply, sizeof reply))
            return !(m_programGone = true);
    }
    const Gif::Frame &frame = m_picture.frame();
    Reply piece;
    piece.kind = Reply::Kind::Frame;
    piece.frame = uint32_t(frame.index);
    piece.delayMs = frame.delayMs;
    const auto pixels = std::as_bytes(frame.pixels);
    for (std::size_t at = 0; at < pixels.size(); at += PieceBytes) {
        piece.offset = uint32_t(at);
        const auto part = pixels.subspan(at, std::min(PieceBytes, pixels.size() - at));
        if (!FetchProtocol::send(m_socket, &piece, sizeof piece,
                                 {reinterpret_cast<const char *>(part.data()), part.size()}))
            return !(m_programGone = true);
    }
    ++m_framesSent;
    return true;
}

void PictureReplies::sendDone(Reply done)
{
    // The picture's own reason, once it has one: for a whole body, or one that stopped after
    // some of its frames went out; a body that stopped before any says why it stopped.
    if (FetchProtocol::framesKept(done.outcome, m_framesSent)) {
        const Gif::Error error = m_picture.error();
        if (error != Gif::Error::None)
            done.outcome = outcomeOf(error);
        else if (m_framesSent == 0)
            done.outcome = Outcome::InvalidGif;
    }
    done.loopCount = m_picture.loopCount();
    if (!m_programGone)
        FetchProtocol::send(m_socket, &done, sizeof done);
}
