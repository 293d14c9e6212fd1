// SPDX-License-Identifier: MIT
#include "previewload.h"

#include <malloc.h>

PreviewLoad::PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                         qreal devicePixelRatio, Done done, FirstFrame firstFrame, Ended ended)
    : m_fetch(limits)
{
    m_thread = std::thread([this, url, paneSize, devicePixelRatio, done = std::move(done),
                            firstFrame = std::move(firstFrame), ended = std::move(ended)] {
        run(url, paneSize, devicePixelRatio, done, firstFrame);
        // The body and the decoding's scratch lived in this thread's heap: give it back.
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

void PreviewLoad::stopDownload()
{
    m_stopped = true;
    m_fetch.cancel();
}

void PreviewLoad::run(const QUrl &url, QSize paneSize, qreal devicePixelRatio, const Done &done,
                      const FirstFrame &firstFrame)
{
    // Walked piece by piece as it arrives, each piece once: the first frame goes out as soon as
    // the walk has it, and the decoding of the whole takes the walk's result.
    GifDecode::Walk walk;
    bool lookForFirstFrame = bool(firstFrame);
    bool firstFrameSent = false;

    const auto onBody = [&](const QByteArray &body) {
        if (m_cancelled || walk.isSettled())
            return;
        walk.feed(body);
        // Broken data is refused by the decoding of the whole; a file that is all here is
        // decoded once, whole, as soon as the download ends.
        if (!lookForFirstFrame || walk.isSettled())
            return;
        const GifDecode::Layout &layout = walk.layout();
        if (layout.completeFrames == 0)
            return;
        lookForFirstFrame = false;
        GifDecode::Animation first = GifDecode::decode(body.first(layout.firstFrameBytes), paneSize,
                                                       devicePixelRatio, &m_cancelled);
        if (first.error != GifDecode::Error::None)
            return;
        firstFrameSent = true;
        firstFrame(std::move(first));
    };

    const BoundedFetch::Result fetched = m_fetch.run(url, onBody);
    Result result;
    result.outcome = fetched.outcome;
    result.status = fetched.status;
    if (m_stopped && fetched.outcome == BoundedFetch::Outcome::Cancelled && !m_cancelled)
        result.outcome = BoundedFetch::Outcome::TimedOut;

    using enum BoundedFetch::Outcome;
    // A download that merely stopped does not take away a picture on show: the frames that
    // arrived whole play, as they do for a file that ends early.
    const bool stoppedAfterFirstFrame
        = firstFrameSent && (result.outcome == TimedOut || result.outcome == ConnectionLost);
    if (result.outcome == Ok || stoppedAfterFirstFrame)
        result.animation = GifDecode::decode(fetched.body, walk.result(), paneSize,
                                             devicePixelRatio, &m_cancelled);
    if (!m_cancelled)
        done(std::move(result));
}
