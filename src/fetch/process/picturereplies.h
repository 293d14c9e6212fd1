// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/gif/gifstream.h"
#include "fetch/protocol.h"

#include <cstddef>
#include <vector>

// A download's picture and what the program hears of it on the download's own socket: the body
// as it arrives, walked at once and decoded frame by frame between the loop's other work, each
// frame sent as soon as it is decoded, then the outcome. The program reads no byte of the body.
class PictureReplies
{
public:
    // Takes the socket; the program has its Accepted already.
    PictureReplies(int replySocket, FetchProtocol::PixelSize pane, double devicePixelRatio);
    ~PictureReplies();
    PictureReplies(const PictureReplies &) = delete;
    PictureReplies &operator=(const PictureReplies &) = delete;

    int socket() const { return m_socket; }
    // A send failed: the program no longer reads.
    bool programGone() const { return m_programGone; }

    // The next bytes of the picture's body. Once the picture is refused they are not kept.
    void feed(const char *data, std::size_t bytes);
    // The download ended so: true when the frames that arrived whole are shown, and so decoded
    // before the outcome goes.
    bool keepFrames(FetchProtocol::Outcome outcome);

    enum class Step {
        Idle, // no frame ready
        Sent, // a frame went out; more may be ready
        Lost, // a frame could not go out
        Ended, // the download ended and every frame is out
    };
    // Decodes and sends one frame, if one is ready; ended: the download itself has ended.
    Step decodeOne(bool ended);
    // The outcome, with the picture's own reason once it has one.
    void sendDone(FetchProtocol::Reply done);

private:
    bool sendFrame();

    const int m_socket;
    bool m_programGone = false;
    std::vector<unsigned char> m_body;
    Gif::Stream m_picture;
    // A frame may be ready to decode.
    bool m_decodable = false;
    int m_framesSent = 0;
};
