// SPDX-License-Identifier: MIT
#pragma once

#include "webpreview.h"

#include <QByteArray>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <chrono>

class QBuffer;
class QMovie;
class QNetworkAccessManager;
class QNetworkReply;

// The preview pane of the program: a white page that shows the GIF found at an address, or a
// short message when the address cannot be shown. No web engine: a download and a GIF player.
class PreviewPane : public WebPreview
{
    Q_OBJECT
public:
    enum class State { Empty, Loading, Showing, Message };
    Q_ENUM(State)

    // A whole load ends within this time, however slowly the server trickles.
    static constexpr std::chrono::milliseconds Deadline {8000};
    // An emoticon is a few kilobytes; anything past this is not one.
    static constexpr qint64 MaxBodyBytes = 2 * 1024 * 1024;
    static constexpr int MaxRedirects = 5;
    // Largest GIF canvas accepted, in pixels each way.
    static constexpr int MaxCanvasSide = 1024;
    // Ceiling the pane sets on Qt's image reader (process-wide); a frame of the largest canvas
    // fits.
    static constexpr int ImageAllocationLimitMBytes = 16;

    explicit PreviewPane(QWidget *parent = nullptr);
    ~PreviewPane() override;

    void navigate(const QString &address) override;

    State state() const { return m_state; }
    // The text of the error page, when the state is Message.
    QString message() const { return m_message; }
    // Frames shown since the last navigate.
    int framesShown() const { return m_framesShown; }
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
    enum class Stop { None, Deadline, TooLarge, HttpStatus };

    void cancel();
    void setState(State state);
    void showMessage(const QString &reason);
    void abortReply(Stop why);
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void play();
    void onFrameChanged();
    void placeFrame();
    void onMovieFinished();

    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    Stop m_stop = Stop::None;
    QByteArray m_body;
    QBuffer *m_buffer = nullptr;
    QMovie *m_movie = nullptr;
    QRect m_frameRect;
    State m_state = State::Empty;
    QString m_message;
    int m_framesShown = 0;
};
