// SPDX-License-Identifier: MIT
#include "previewload.h"

#include <malloc.h>

PreviewLoad::PreviewLoad(const QUrl &url, const BoundedFetch::Limits &limits, QSize paneSize,
                         qreal devicePixelRatio, Done done)
    : m_fetch(limits)
{
    m_thread = std::thread([this, url, paneSize, devicePixelRatio, done = std::move(done)] {
        const BoundedFetch::Result fetched = m_fetch.run(url);
        Result result;
        result.outcome = fetched.outcome;
        result.status = fetched.status;
        if (fetched.outcome == BoundedFetch::Outcome::Ok)
            result.animation
                = GifDecode::decode(fetched.body, paneSize, devicePixelRatio, &m_cancelled);
        if (!m_cancelled)
            done(std::move(result));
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
