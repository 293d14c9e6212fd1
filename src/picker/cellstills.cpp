// SPDX-License-Identifier: MIT
#include "picker/cellstills.h"

#include "catalog/emoticoncatalog.h"
#include "widgets/picturebox.h"
#include "widgets/twips.h"

#include <QResource>

using namespace Qt::StringLiterals;

namespace CellStills {

namespace {

constexpr QImage::Format StillFormat = QImage::Format_ARGB32_Premultiplied;

qsizetype stillBytes(int scale)
{
    const QSize size = deviceSize(scale);
    return qsizetype(size.width()) * size.height() * 4;
}

} // namespace

QSize deviceSize(int scale)
{
    return Twips::toPixels(EmoticonCatalog::cellRect(0).size()) * scale;
}

QList<QImage> of(int index)
{
    static const QResource baked(u":/stills/cells.argb"_s);
    qsizetype expected = 0;
    for (const int scale : Scales)
        expected += EmoticonCatalog::Count * stillBytes(scale);
    // Stored uncompressed and 4-byte aligned, the pixels are used where they lie.
    if (!EmoticonCatalog::isValidIndex(index) || baked.size() != expected
        || baked.compressionAlgorithm() != QResource::NoCompression
        || reinterpret_cast<quintptr>(baked.data()) % alignof(quint32) != 0)
        return {};
    QList<QImage> stills;
    const uchar *scaleStart = baked.data();
    for (const int scale : Scales) {
        const QSize size = deviceSize(scale);
        stills.append(QImage(scaleStart + index * stillBytes(scale), size.width(), size.height(),
                             size.width() * 4, StillFormat));
        scaleStart += EmoticonCatalog::Count * stillBytes(scale);
    }
    return stills;
}

QByteArray bake()
{
    QByteArray pixels;
    for (const int scale : Scales) {
        for (int i = 0; i < EmoticonCatalog::Count; ++i) {
            const QImage still = makeStill(pictureFileFor(EmoticonCatalog::picturePath(i), scale),
                                           deviceSize(scale))
                                     .convertToFormat(StillFormat);
            if (still.size() != deviceSize(scale))
                return {};
            for (int y = 0; y < still.height(); ++y)
                pixels.append(reinterpret_cast<const char *>(still.constScanLine(y)),
                              still.width() * 4);
        }
    }
    return pixels;
}

} // namespace CellStills
