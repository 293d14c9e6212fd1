// SPDX-License-Identifier: MIT
#pragma once

#include "boundedfetch.h"
#include "gifdecode.h"

#include <functional>
#include <thread>

// One preview: the download and the decoding of a GIF, on a thread of its own so that the
// user interface never waits for the server's bytes. Cancelling stops both at once.
class PreviewLoad
{
public:
    struct Result
    {
        BoundedFetch::Outcome outcome = BoundedFetch::Outcome::Cancelled;
        long status = 0;
        // Meaningful when the download succeeded, or when it stopped early (out of time, cut)
        // after the first frame went out: then it holds the frames that arrived whole.
        GifDecode::Animation animation;
    };
    // Called on the load's own thread, unless the load was cancelled first.
    using Done = std::function<void(Result)>;
    // Called on the load's own thread, at most once and before Done, with the first frame alone
    // as soon as it arrived whole while the rest of the file is still coming.
    using FirstFrame = std::function<void(GifDecode::Animation)>;
    // Called on the load's own thread as its very last step, cancelled or not.
    using Ended = std::function<void()>;

    PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                qreal devicePixelRatio, Done done, FirstFrame firstFrame = {}, Ended ended = {});
    // Cancels, then waits for the thread, which ends within milliseconds: nothing in it waits
    // for the fetcher or the server once cancelled.
    ~PreviewLoad();
    PreviewLoad(const PreviewLoad &) = delete;
    PreviewLoad &operator=(const PreviewLoad &) = delete;

    void cancel();
    // Ends the download where it is, as if its time ran out: Done follows.
    void stopDownload();
    bool isFinished() const { return m_finished; }

private:
    void run(const QUrl &url, QSize paneSize, qreal devicePixelRatio, const Done &done,
             const FirstFrame &firstFrame);

    BoundedFetch m_fetch;
    std::atomic_bool m_cancelled = false;
    std::atomic_bool m_stopped = false;
    std::atomic_bool m_finished = false;
    std::thread m_thread;
};
