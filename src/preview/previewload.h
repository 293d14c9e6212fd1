// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/boundedfetch.h"
#include "preview/animation.h"

#include <functional>
#include <thread>

// One preview: the download of a GIF, decoded by the fetcher process, on a thread of its own so
// that the user interface never waits for the server. The load keeps the frames as they come;
// cancelling stops it at once.
class PreviewLoad
{
public:
    struct Result
    {
        FetchProtocol::Outcome outcome = FetchProtocol::Outcome::Cancelled;
        long status = 0;
        // Meaningful when the download succeeded, or when it stopped early (out of time, cut)
        // after its first frame: then it holds the frames that arrived whole.
        Animation animation;
    };
    // Called on the load's own thread, unless the load was cancelled first.
    using Done = std::function<void(Result)>;
    // Called on the load's own thread, before Done, each time a frame arrived while the rest may
    // still come: the frames so far.
    using FramesSoFar = std::function<void(Animation)>;
    // Called on the load's own thread as its very last step, cancelled or not.
    using Ended = std::function<void()>;

    PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                qreal devicePixelRatio, Done done, FramesSoFar framesSoFar = {}, Ended ended = {});
    // Cancels, then waits for the thread, which ends within milliseconds: nothing in it waits
    // for the fetcher or the server once cancelled.
    ~PreviewLoad();
    PreviewLoad(const PreviewLoad &) = delete;
    PreviewLoad &operator=(const PreviewLoad &) = delete;

    void cancel();
    bool isFinished() const { return m_finished; }

private:
    void run(const QUrl &url, QSize paneSize, qreal devicePixelRatio, const Done &done,
             const FramesSoFar &framesSoFar);

    BoundedFetch m_fetch;
    std::atomic_bool m_cancelled = false;
    std::atomic_bool m_finished = false;
    std::thread m_thread;
};
