// SPDX-License-Identifier: MIT
#include "preview/loadqueue.h"

#include <QWidget>
#include <utility>

LoadQueue::LoadQueue(const QWidget &pane, const BoundedFetch::Limits &limits)
    : m_pane(pane)
    , m_limits(limits)
{ }

// Each load's thread ends within moments of its cancelling, and is waited for here.
LoadQueue::~LoadQueue() = default;

void LoadQueue::load(const QUrl &url)
{
    cancel();
    // However fast the selections come, a handful of threads at most: the cancelled ones end
    // within moments, and this load starts then.
    if (m_retired.size() >= MaxLoads - 1)
        m_waiting = url;
    else
        start(url);
}

void LoadQueue::cancel()
{
    m_waiting.clear();
    dropFinished();
    m_currentId = 0;
    if (m_current) {
        // Its thread stops within moments; nobody waits for it.
        m_current->cancel();
        m_retired.push_back(std::move(m_current));
    }
}

void LoadQueue::start(const QUrl &url)
{
    const quint64 id = m_currentId = ++m_lastId;
    // All three from the load's thread: the queue takes what they bring on its own.
    const auto done = [this, id](PreviewLoad::Result result) {
        QMetaObject::invokeMethod(
            this,
            [this, id, result = std::move(result)] {
                if (id != m_currentId)
                    return;
                // Its thread is as good as ended: nothing cancels it any more.
                m_currentId = 0;
                m_retired.push_back(std::move(m_current));
                Q_EMIT loaded(result);
            },
            Qt::QueuedConnection);
    };
    const auto framesSoFar = [this, id](Animation soFar) {
        QMetaObject::invokeMethod(
            this,
            [this, id, soFar = std::move(soFar)] {
                if (id == m_currentId)
                    Q_EMIT framesArrived(soFar);
            },
            Qt::QueuedConnection);
    };
    const auto ended
        = [this] { QMetaObject::invokeMethod(this, &LoadQueue::onEnded, Qt::QueuedConnection); };
    m_current = std::make_unique<PreviewLoad>(url, m_limits, m_pane.size(),
                                              m_pane.devicePixelRatioF(), done, framesSoFar, ended);
}

void LoadQueue::onEnded()
{
    dropFinished();
    if (!m_waiting.isEmpty() && m_retired.size() < MaxLoads - 1)
        start(std::exchange(m_waiting, QUrl()));
}

void LoadQueue::dropFinished()
{
    std::erase_if(m_retired, [](const auto &load) { return load->isFinished(); });
}
