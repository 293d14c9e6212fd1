// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>

// The frames of a picture as the pane plays them: each the whole canvas at the size it is shown
// (frameSize device pixels), kept compressed. Hundreds of frames then take little memory, and
// inflating one when it is due costs a fraction of decoding it again.
struct Animation
{
    // The most bytes one picture's frames keep, compressed; a picture past it is not shown.
    static constexpr qint64 MaxKeptBytes = 4 * 1024 * 1024;

    QSize canvas;
    QList<QByteArray> packedFrames;
    QSize frameSize;
    qreal devicePixelRatio = 1;
    QList<int> delaysMs;
    // -1 plays forever, 0 once; otherwise the number of repeats after the first play.
    int loopCount = 0;

    qsizetype frameCount() const { return packedFrames.size(); }
    // The frame, inflated; premultiplied ARGB at the animation's device pixel ratio.
    QImage frame(qsizetype index) const;
};
