// SPDX-License-Identifier: MIT
#include "preview/previewload.h"

#include <malloc.h>

PreviewLoad::PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                         qreal devicePixelRatio, Done done, FramesSoFar framesSoFar, Ended ended)
    : m_fetch(limits)
{
    m_thread = std::thread([this, url, paneSize, devicePixelRatio, done = std::move(done),
                            framesSoFar = std::move(framesSoFar), ended = std::move(ended)] {
        run(url, paneSize, devicePixelRatio, done, framesSoFar);
        // The frames on their way lived in this thread's heap: give it back.
        malloc_trim(0);
        m_finished = true;
        if (ended)
            ended();
    });
}

PreviewLoad::~PreviewLoad()
{
    cancel();
    m_thread.join();
}

void PreviewLoad::cancel()
{
    m_cancelled = true;
    m_fetch.cancel();
}

void PreviewLoad::run(const QUrl &url, QSize paneSize, qreal devicePixelRatio, const Done &done,
                      const FramesSoFar &framesSoFar)
{
    Animation animation;
    animation.devicePixelRatio = devicePixelRatio;
    qint64 keptBytes = 0;
    bool tooLong = false;
    const auto onFrame = [&](const BoundedFetch::Frame &frame) {
        if (m_cancelled || tooLong)
            return;
        animation.canvas = frame.canvas;
        animation.frameSize = frame.size;
        animation.loopCount = frame.loopCount;
        // The fastest level: frames of a picture compress well even so.
        QByteArray packed = qCompress(reinterpret_cast<const uchar *>(frame.pixels.data()),
                                      frame.pixels.size(), 1);
        // qCompress leaves room for data that would not compress: the frame keeps only its own.
        packed.squeeze();
        keptBytes += packed.capacity();
        if (keptBytes > Animation::MaxKeptBytes) {
            tooLong = true;
            m_fetch.cancel();
            return;
        }
        animation.packedFrames.append(std::move(packed));
        animation.delaysMs.append(frame.delayMs);
        if (framesSoFar)
            framesSoFar(animation);
    };

    const BoundedFetch::Result fetched = m_fetch.run(url, paneSize, devicePixelRatio, onFrame);
    Result result;
    result.outcome = fetched.outcome;
    result.status = fetched.status;
    if (tooLong)
        result.outcome = FetchProtocol::Outcome::TooLong;
    if (result.outcome == FetchProtocol::Outcome::Ok)
        animation.loopCount = fetched.loopCount;
    // A download that merely stopped does not take away a picture on show: the frames that
    // arrived whole play, as they do for a file that ends early.
    if (FetchProtocol::framesKept(result.outcome, int(animation.frameCount())))
        result.animation = std::move(animation);
    if (!m_cancelled)
        done(std::move(result));
}
