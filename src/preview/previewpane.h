// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/boundedfetch.h"
#include "preview/animation.h"
#include "preview/preview.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <memory>
#include <vector>

class NoticePanel;
class PreviewLoad;

// The preview pane of the program: a white page that shows the GIF found at an address, or a
// short message when the address cannot be shown. No web engine: the download and the decoding
// run in the fetcher process, bounded, and the pane only plays the frames it sends, decoded and
// scaled to the pane.
class PreviewPane : public Preview
{
    Q_OBJECT
public:
    enum class State { Empty, Loading, Showing, Message };
    Q_ENUM(State)

    // A whole load ends within this time, however slowly the server trickles: the fetcher ends
    // it there, keeping the frames that arrived whole.
    static constexpr std::chrono::milliseconds Deadline = FetchProtocol::DownloadDeadline;
    // An emoticon is a few kilobytes; anything past this is not one.
    static constexpr qint64 MaxBodyBytes = 2 * 1024 * 1024;
    static constexpr int MaxRedirects = 5;
    // Loads whose threads may live at once, cancelled ones included: a new one waits for room.
    static constexpr std::size_t MaxLoads = 4;

    explicit PreviewPane(QWidget *parent = nullptr);
    ~PreviewPane() override;

    void navigate(const QString &address) override;
    // The connection opens (and the fetcher starts) once the pane has been painted: when the
    // user moves, or the warm-up delay after that paint, whichever comes first. A navigate()
    // before then opens it at once.
    void keepConnectionFor(const QString &address) override;
    void userActive() override;
    void userMoved() override;

    // Long enough for the window's first frame to reach the screen before the fetcher's start
    // competes with it for the processor, shorter than anyone takes to choose an emoticon.
    static constexpr std::chrono::milliseconds WarmUpDelay {300};
    void setWarmUpDelay(std::chrono::milliseconds delay) { m_warmUpDelay.setInterval(delay); }

    // PEM file of the authorities trusted for https in place of the system's, for a private
    // authority; empty for the system's.
    void setCertificateAuthorities(const QString &pemFile);

    State state() const { return m_state; }
    // The text of the error page, when the state is Message.
    QString message() const { return m_message; }
    // Frames shown since the last navigate, and the index in its GIF of the one on show.
    int framesShown() const { return m_framesShown; }
    int frameIndex() const { return m_frameIndex; }
    // The frame on show (null unless the state is Showing) and where it is drawn in the pane.
    QPixmap currentFrame() const;
    QRect frameRect() const;

Q_SIGNALS:
    void stateChanged(PreviewPane::State state);
    void frameShown(int framesShown);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void cancel();
    void setState(State state);
    void showMessage(const QString &reason);
    void onFramesSoFar(quint64 loadId, const Animation &soFar);
    void onLoaded(quint64 loadId, const Animation &animation, const QString &failure);
    void showFrame(int index);
    void nextFrame();
    bool hasNextFrame() const;
    void placeFrame();
    void openKeptConnection();
    void startLoad(const QUrl &url);
    void onLoadEnded();

    BoundedFetch::Limits m_limits;
    std::unique_ptr<PreviewLoad> m_load;
    // Cancelled loads whose threads are still winding down.
    std::vector<std::unique_ptr<PreviewLoad>> m_retired;
    // The address that waits for room among the loads.
    QUrl m_waiting;
    quint64 m_loadId = 0;
    QTimer m_frameTimer;
    Animation m_animation;
    int m_frameIndex = 0;
    // The frame on show, inflated from the animation's when it became due.
    QImage m_shownFrame;
    // Frames are on show while the rest of the file is still coming; the one on show was due to
    // give way before the next had come.
    bool m_restComing = false;
    bool m_waitingForFrame = false;
    int m_loopsLeft = 0;
    QRect m_frameRect;
    State m_state = State::Empty;
    QString m_message;
    int m_framesShown = 0;
    QUrl m_keptAddress;
    bool m_keptConnectionAsked = false;
    QTimer m_warmUpDelay;
    bool m_painted = false;
    // Shows, unseen, with the message, so that assistive tools announce it without the focus.
    NoticePanel *m_alert = nullptr;
    // When the fetcher last heard that the user is at work.
    QElapsedTimer m_toldActive;
};
