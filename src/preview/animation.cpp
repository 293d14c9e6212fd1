// SPDX-License-Identifier: MIT
#include "preview/animation.h"

QImage Animation::frame(qsizetype index) const
{
    // The image reads the inflated bytes in place, and frees them with itself.
    auto *pixels = new QByteArray(qUncompress(packedFrames.at(index)));
    const int bytesPerLine = frameSize.width() * 4;
    if (pixels->size() != qsizetype(bytesPerLine) * frameSize.height()) {
        delete pixels;
        return {};
    }
    QImage image(
        reinterpret_cast<const uchar *>(pixels->constData()), frameSize.width(), frameSize.height(),
        bytesPerLine, QImage::Format_ARGB32_Premultiplied,
        [](void *bytes) { delete static_cast<QByteArray *>(bytes); }, pixels);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}
