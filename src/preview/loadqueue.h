// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/boundedfetch.h"
#include "preview/previewload.h"

#include <QObject>
#include <QUrl>
#include <memory>
#include <vector>

class QWidget;

// The pane's downloads: the current one, whose frames and outcome it passes on, the cancelled
// ones whose threads are still winding down, and the one that waits for room among them.
// A memory cache of finished previews would live here too: load() would answer from it at once,
// and a load that ends whole would leave its animation in it.
class LoadQueue : public QObject
{
    Q_OBJECT
public:
    // Loads whose threads may live at once, cancelled ones included: a new one waits for room.
    static constexpr std::size_t MaxLoads = 4;

    // Each load makes its frames for the pane's size and scale, and runs within the limits, as
    // they are when it starts.
    LoadQueue(const QWidget &pane, const BoundedFetch::Limits &limits);
    ~LoadQueue() override;

    // Cancels the current load and starts loading url in its place, or, when the cancelled ones
    // leave no room, once they do.
    void load(const QUrl &url);
    // Cancels the current load and the one waiting; nothing more comes of either.
    void cancel();

Q_SIGNALS:
    // Of the current load only: the frames that arrived whole while the rest is still coming,
    // then how it ended, with the frames it keeps.
    void framesArrived(const Animation &soFar);
    void loaded(const PreviewLoad::Result &result);

private:
    void start(const QUrl &url);
    void onEnded();
    void dropFinished();

    const QWidget &m_pane;
    const BoundedFetch::Limits &m_limits;
    std::unique_ptr<PreviewLoad> m_current;
    // The current load's number; 0 when there is none, so that what a cancelled one still sends
    // is dropped.
    quint64 m_currentId = 0;
    quint64 m_lastId = 0;
    std::vector<std::unique_ptr<PreviewLoad>> m_retired;
    QUrl m_waiting;
};
