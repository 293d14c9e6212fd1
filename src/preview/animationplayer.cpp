// SPDX-License-Identifier: MIT
#include "preview/animationplayer.h"

#include <utility>

AnimationPlayer::AnimationPlayer(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &AnimationPlayer::nextFrame);
}

void AnimationPlayer::framesArrived(const Animation &soFar)
{
    take(soFar, false);
}

void AnimationPlayer::allArrived(const Animation &whole)
{
    take(whole, true);
}

void AnimationPlayer::take(const Animation &animation, bool whole)
{
    // Once the whole picture is here, nothing of it comes later.
    if (animation.frameCount() == 0 || (isPlaying() && !m_restComing))
        return;
    const bool starting = !isPlaying();
    m_animation = animation;
    // Loops wait for the whole picture: its last word counts.
    m_loopsLeft = whole ? animation.loopCount : 0;
    m_restComing = !whole;
    if (starting)
        return showFrame(0);
    const bool waiting = std::exchange(m_waitingForFrame, false);
    if (!hasNextFrame())
        m_timer.stop();
    else if (waiting)
        nextFrame();
}

void AnimationPlayer::stop()
{
    m_timer.stop();
    m_animation = {};
    m_frame = QImage();
    m_restComing = false;
    m_waitingForFrame = false;
    m_loopsLeft = 0;
}

void AnimationPlayer::showFrame(int index)
{
    m_frameIndex = index;
    m_frame = m_animation.frame(index);
    if (hasNextFrame())
        m_timer.start(m_animation.delaysMs.at(index));
    Q_EMIT frameShown(index);
}

bool AnimationPlayer::hasNextFrame() const
{
    // A still picture, or the last frame of the last loop, stays; a frame still on its way, or
    // the first again for another loop, follows.
    const int count = int(m_animation.frameCount());
    return m_frameIndex + 1 < count || m_restComing || (count > 1 && m_loopsLeft != 0);
}

void AnimationPlayer::nextFrame()
{
    int next = m_frameIndex + 1;
    if (next == m_animation.frameCount()) {
        // The next frame is on its way: it shows as soon as it is here.
        if (m_restComing) {
            m_waitingForFrame = true;
            return;
        }
        next = 0;
        if (m_loopsLeft > 0)
            --m_loopsLeft;
    }
    showFrame(next);
}
