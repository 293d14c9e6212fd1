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
        // Meaningful when the download succeeded.
        GifDecode::Animation animation;
    };
    // Called on the load's own thread, unless the load was cancelled first.
    using Done = std::function<void(Result)>;

    PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                qreal devicePixelRatio, Done done);
    // Cancels, then waits for the thread, which ends within milliseconds.
    ~PreviewLoad();
    PreviewLoad(const PreviewLoad &) = delete;
    PreviewLoad &operator=(const PreviewLoad &) = delete;

    void cancel();
    bool isFinished() const { return m_finished; }

private:
    BoundedFetch m_fetch;
    std::atomic_bool m_cancelled = false;
    std::atomic_bool m_finished = false;
    std::thread m_thread;
};
