// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QList>
#include <QString>

// The picker's own pictures as its first frame draws them, made when the program is built by the
// code that would make them at start-up: the cells' and the buttons' stills for screens of scale
// 1 and 2 (makeStill) and the window icon's PNGs, decoded. The program then decodes no picture
// before its first frame.
namespace BakedPictures {

// The screen pixel ratios the build makes stills for.
inline constexpr int Scales[] = {1, 2};

// The side of a button's picture, in twips.
inline constexpr int ButtonSide = 735;

// One picture the build makes: a still of picture for a control of deviceSize device pixels at
// scale, or (deviceSize empty) the picture's file decoded as it is.
struct Plan
{
    QString picture;
    int scale = 1;
    QSize deviceSize;

    QString file() const;
};
// Everything the build makes, in the order of its file, and what it made: empty if the program
// was built without it.
QList<Plan> plan();
const QList<QImage> &pictures();

// A cell's stills, and a button's, one for each of Scales; the window icon's pictures, each
// as it is. Empty if the program was built without them.
QList<QImage> cellStills(int index);
QList<QImage> buttonStills(const QString &picture);
QList<QImage> windowIcon();

// The window icon's PNGs, from 16 to 64 pixels.
QStringList windowIconFiles();

// The build's file: a header of each picture's width, height and QImage format (32 bits each),
// then each picture's pixels, row by row, in this machine's byte order.
QByteArray bake();

} // namespace BakedPictures
