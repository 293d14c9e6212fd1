// SPDX-License-Identifier: MIT
#pragma once

#include "preview/animation.h"

#include <QImage>
#include <QObject>
#include <QTimer>

// Plays the frames of one picture: each for its delay, looping as the picture says, and from
// its first frame while the rest is still coming, each later frame as soon as it has arrived
// and its turn has come. Knows nothing of widgets: whoever shows the frame listens to
// frameShown().
class AnimationPlayer : public QObject
{
    Q_OBJECT
public:
    explicit AnimationPlayer(QObject *parent = nullptr);

    // The frames that arrived while the rest of the picture is still coming. The first shows at
    // once; a later call brings more of the same picture.
    void framesArrived(const Animation &soFar);
    // The whole picture, with its last word on loops: it starts, or, when frames of it are on
    // show already, goes on from the one on show, which stays for what is left of its delay.
    void allArrived(const Animation &whole);
    // Nothing on show, nothing coming.
    void stop();

    bool isPlaying() const { return m_animation.frameCount() > 0; }
    const Animation &animation() const { return m_animation; }
    // The index in its picture of the frame on show, and the frame, inflated when it became due.
    int frameIndex() const { return m_frameIndex; }
    const QImage &frame() const { return m_frame; }
    // The frame on show is due to give way, and the next has not arrived yet.
    bool waitingForFrame() const { return m_waitingForFrame; }

Q_SIGNALS:
    void frameShown(int index);

private:
    void take(const Animation &animation, bool whole);
    void showFrame(int index);
    void nextFrame();
    bool hasNextFrame() const;

    QTimer m_timer;
    Animation m_animation;
    int m_frameIndex = 0;
    QImage m_frame;
    // The frames on show are the first of a picture whose rest is still coming; the one on show
    // was due to give way before the next had come.
    bool m_restComing = false;
    bool m_waitingForFrame = false;
    int m_loopsLeft = 0;
};
