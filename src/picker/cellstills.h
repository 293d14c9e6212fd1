// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QList>

// The cells' stills, made when the program was built, by the same code that makes them at run
// time, for ordinary and for twice-dense screens: 51 decodings and scalings fewer at each start.
namespace CellStills {

// The screen pixel ratios the build makes stills for.
inline constexpr int Scales[] = {1, 2};

// The device pixels of a cell's still at a screen pixel ratio.
QSize deviceSize(int scale);

// The stills of the cell at index, one for each of Scales, in place in the program's resources;
// empty if the program was built without them.
QList<QImage> of(int index);

// The build's file: each scale's 51 stills in turn, in the catalog's order, each its
// premultiplied ARGB pixels, row by row, in this machine's byte order.
QByteArray bake();

} // namespace CellStills
