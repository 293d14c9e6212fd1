// SPDX-License-Identifier: MIT
#include "fetch/process/fetcher.h"
#include "fetch/process/transfer.h"

using FetchProtocol::Reply;

// What the decoder gives, the program checks by the same bounds.
static_assert(Gif::MaxCanvasSide == FetchProtocol::MaxCanvasSide);
static_assert(Gif::MaxFrames == FetchProtocol::MaxFrames);
static_assert(Gif::FastestFrameDelayMs == FetchProtocol::FastestFrameDelayMs);

bool Fetcher::decodePictures()
{
    // One frame of each picture a round, so that a large picture holds up neither the other
    // downloads nor a cancel for more than a frame's decoding.
    std::vector<Transfer *> finished;
    bool moreReady = false;
    for (const auto &owned : m_transfers) {
        Transfer *transfer = owned.get();
        if (!transfer->decodable)
            continue;
        // A picture all here shows once its download ends well: one whose body goes on past it
        // (and so ends too large, or cut) is refused whole, never shown in part.
        if (!transfer->done && transfer->picture->isSettled()) {
            transfer->decodable = false;
            continue;
        }
        if (transfer->picture->decodeNext()) {
            if (!sendFrame(transfer))
                finished.push_back(transfer);
            moreReady = true;
            continue;
        }
        transfer->decodable = false;
        if (transfer->done && transfer->picture->isDone())
            finished.push_back(transfer);
    }
    for (Transfer *transfer : finished) {
        if (transfer->programGone)
            remove(transfer);
        else
            sendDone(transfer);
    }
    return moreReady;
}

bool Fetcher::sendFrame(Transfer *transfer)
{
    const Gif::Stream &picture = *transfer->picture;
    // The picture's size comes before its first frame.
    if (transfer->framesSent == 0) {
        Reply reply;
        reply.kind = Reply::Kind::Picture;
        reply.canvas = {picture.canvas().width, picture.canvas().height};
        reply.loopCount = picture.loopCount();
        if (!FetchProtocol::send(transfer->replySocket, &reply, sizeof reply))
            return !(transfer->programGone = true);
    }
    const Gif::Frame &frame = picture.frame();
    Reply piece;
    piece.kind = Reply::Kind::Frame;
    piece.frame = uint32_t(frame.index);
    piece.delayMs = frame.delayMs;
    const auto pixels = std::as_bytes(frame.pixels);
    // Whole pixels in each piece.
    constexpr size_t pieceBytes = (FetchProtocol::MaxMessageBytes - sizeof(Reply)) / 4 * 4;
    for (size_t at = 0; at < pixels.size(); at += pieceBytes) {
        piece.offset = uint32_t(at);
        const auto part = pixels.subspan(at, std::min(pieceBytes, pixels.size() - at));
        if (!FetchProtocol::send(transfer->replySocket, &piece, sizeof piece,
                                 {reinterpret_cast<const char *>(part.data()), part.size()}))
            return !(transfer->programGone = true);
    }
    ++transfer->framesSent;
    return true;
}
