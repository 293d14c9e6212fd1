// SPDX-License-Identifier: MIT
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// The windows are described in twips (1440 to the inch). This is the one place where they
// become device-independent pixels; Qt's high-DPI scaling does the rest.
namespace Twips {

inline constexpr int PerPixel = 15;

constexpr int toPixels(int twips)
{
    return twips / PerPixel;
}

constexpr QRect toPixels(const QRect &twips)
{
    return {toPixels(twips.x()), toPixels(twips.y()), toPixels(twips.width()),
            toPixels(twips.height())};
}

constexpr QSize toPixels(const QSize &twips)
{
    return {toPixels(twips.width()), toPixels(twips.height())};
}

constexpr QPoint toPixels(const QPoint &twips)
{
    return {toPixels(twips.x()), toPixels(twips.y())};
}

constexpr float fromPixels(int pixels)
{
    return static_cast<float>(pixels * PerPixel);
}

// A window's outer geometry (frame included, screen coordinates) in twips, held in single
// precision as the window properties are.
struct WindowGeometry
{
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
};

constexpr WindowGeometry fromPixels(const QRect &outer)
{
    return {fromPixels(outer.x()), fromPixels(outer.y()), fromPixels(outer.width()),
            fromPixels(outer.height())};
}

// A window position in twips lands on the nearest whole pixel.
constexpr QPoint toPixels(float left, float top)
{
    return {qRound(double(left) / PerPixel), qRound(double(top) / PerPixel)};
}

} // namespace Twips
