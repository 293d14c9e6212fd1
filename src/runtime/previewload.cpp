// SPDX-License-Identifier: MIT
#include "previewload.h"

#include <malloc.h>

PreviewLoad::PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                         qreal devicePixelRatio, Done done, FirstFrame firstFrame)
    : m_fetch(limits)
{
    m_thread = std::thread([this, url, paneSize, devicePixelRatio, done = std::move(done),
                            firstFrame = std::move(firstFrame)] {
        run(url, paneSize, devicePixelRatio, done, firstFrame);
        // The body and the decoding's scratch lived in this thread's heap: give it back.
        malloc_trim(0);
        m_finished = true;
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

void PreviewLoad::stopDownload()
{
    m_stopped = true;
    m_fetch.cancel();
}

void PreviewLoad::run(const QUrl &url, QSize paneSize, qreal devicePixelRatio, const Done &done,
                      const FirstFrame &firstFrame)
{
    // Walked piece by piece as it arrives, each piece once, until the first frame is out.
    GifDecode::Walk walk;
    bool lookForFirstFrame = bool(firstFrame);
    bool firstFrameSent = false;
    // The download hands its body over only when it succeeds; once a frame is on show, what
    // arrived is kept here too, piece by piece, in case the rest never comes.
    QByteArray arrived;

    const auto onBody = [&](const QByteArray &body) {
        if (m_cancelled)
            return;
        if (firstFrameSent) {
            arrived.append(QByteArrayView(body).sliced(arrived.size()));
            return;
        }
        if (!lookForFirstFrame)
            return;
        walk.feed(body);
        // Broken data is refused by the decoding of the whole; a file that is all here is
        // decoded once, whole, as soon as the download ends.
        if (walk.isSettled()) {
            lookForFirstFrame = false;
            return;
        }
        const GifDecode::Layout &layout = walk.layout();
        if (layout.completeFrames == 0)
            return;
        lookForFirstFrame = false;
        GifDecode::Animation first = GifDecode::decode(body.first(layout.firstFrameBytes), paneSize,
                                                       devicePixelRatio, &m_cancelled);
        if (first.error != GifDecode::Error::None)
            return;
        arrived = body;
        firstFrameSent = true;
        firstFrame(std::move(first));
    };

    BoundedFetch::Result fetched = m_fetch.run(url, onBody);
    Result result;
    result.outcome = fetched.outcome;
    result.status = fetched.status;
    if (m_stopped && fetched.outcome == BoundedFetch::Outcome::Cancelled && !m_cancelled)
        result.outcome = BoundedFetch::Outcome::TimedOut;

    using enum BoundedFetch::Outcome;
    if (result.outcome == Ok) {
        arrived = {};
        result.animation
            = GifDecode::decode(fetched.body, paneSize, devicePixelRatio, &m_cancelled);
    } else if (firstFrameSent && (result.outcome == TimedOut || result.outcome == ConnectionLost)) {
        // A download that merely stopped does not take away a picture on show: the frames that
        // arrived whole play, as they do for a file that ends early.
        result.animation = GifDecode::decode(arrived, paneSize, devicePixelRatio, &m_cancelled);
    }
    if (!m_cancelled)
        done(std::move(result));
}
