// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/boundedfetch.h"
#include "preview/animationplayer.h"
#include "preview/loadqueue.h"
#include "preview/preview.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <chrono>

class NoticePanel;

// The preview pane of the program: a white page that shows the GIF found at an address, or a
// short message when the address cannot be shown. No web engine: the download and the decoding
// run in the fetcher process, bounded, and the pane only shows the frames it sends, decoded and
// scaled to the pane. Its loads queue up in a LoadQueue, and an AnimationPlayer plays their
// frames; the pane says what is on show, in words when it is no picture.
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
    static constexpr std::size_t MaxLoads = LoadQueue::MaxLoads;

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
    int frameIndex() const { return m_player.frameIndex(); }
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
    void onLoaded(const PreviewLoad::Result &result);
    void onFrameShown();
    void placeFrame();
    void openKeptConnection();

    BoundedFetch::Limits m_limits;
    LoadQueue m_loads {*this, m_limits};
    AnimationPlayer m_player;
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
