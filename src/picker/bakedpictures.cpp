// SPDX-License-Identifier: MIT
#include "picker/bakedpictures.h"

#include "catalog/emoticoncatalog.h"
#include "widgets/picturebox.h"
#include "widgets/twips.h"

#include <QResource>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace BakedPictures {

namespace {

const QString ButtonPictures[] = {u":/icons/tick.png"_s, u":/icons/help.png"_s};
// 16 and 32 pixels on ordinary screens; 48 and 64 keep it sharp on dense screens. A larger
// picture would cost more start-up time (X11 takes every size at once) than it adds.
const QString WindowIconFiles[] = {u":/icons/velquin-16.png"_s, u":/icons/velquin-32.png"_s,
                                   u":/icons/velquin-48.png"_s, u":/icons/velquin-64.png"_s};
constexpr qsizetype ScaleCount = std::size(Scales);
constexpr qsizetype WindowIconCount = std::size(WindowIconFiles);
constexpr qsizetype PictureCount
    = ScaleCount * (EmoticonCatalog::Count + std::size(ButtonPictures)) + WindowIconCount;
constexpr int HeaderFields = 3;

QSize cellSize(int scale)
{
    return Twips::toPixels(EmoticonCatalog::cellRect(0).size()) * scale;
}

QSize buttonSize(int scale)
{
    return QSize(Twips::toPixels(ButtonSide), Twips::toPixels(ButtonSide)) * scale;
}

// The pictures in the resource, in the plan's order, their pixels where they lie.
QList<QImage> readBaked()
{
    const QResource baked(u":/baked/pictures"_s);
    const qsizetype headerBytes = PictureCount * HeaderFields * qsizetype(sizeof(quint32));
    // Stored uncompressed and 4-byte aligned, the pixels can be drawn from where they lie.
    if (baked.compressionAlgorithm() != QResource::NoCompression || baked.size() < headerBytes
        || reinterpret_cast<quintptr>(baked.data()) % alignof(quint32) != 0)
        return {};
    const auto *header = reinterpret_cast<const quint32 *>(baked.data());
    const uchar *pixels = baked.data() + headerBytes;
    const uchar *end = baked.data() + baked.size();
    QList<QImage> read;
    for (qsizetype i = 0; i < PictureCount; ++i) {
        const int width = int(header[i * HeaderFields]);
        const int height = int(header[i * HeaderFields + 1]);
        const auto format = QImage::Format(header[i * HeaderFields + 2]);
        const qsizetype bytes = qsizetype(width) * height * 4;
        if (bytes > end - pixels)
            return {};
        read.append(QImage(pixels, width, height, width * 4, format));
        pixels += bytes;
    }
    return read;
}

QList<QImage> picked(qsizetype first, qsizetype count, qsizetype stride)
{
    QList<QImage> chosen;
    for (qsizetype i = 0; i < count; ++i) {
        if (first + i * stride >= pictures().size())
            return {};
        chosen.append(pictures().at(first + i * stride));
    }
    return chosen;
}

} // namespace

const QList<QImage> &pictures()
{
    static const QList<QImage> baked = readBaked();
    return baked;
}

QString Plan::file() const
{
    return pictureFileFor(picture, scale);
}

// Cells for each scale, then the buttons for each scale, then the window icon.
QList<Plan> plan()
{
    QList<Plan> planned;
    for (const int scale : Scales) {
        for (int i = 0; i < EmoticonCatalog::Count; ++i)
            planned.append({EmoticonCatalog::picturePath(i), scale, cellSize(scale)});
    }
    for (const int scale : Scales) {
        for (const QString &button : ButtonPictures)
            planned.append({button, scale, buttonSize(scale)});
    }
    for (const QString &file : WindowIconFiles)
        planned.append({file, 1, QSize()});
    return planned;
}

QList<QImage> cellStills(int index)
{
    if (!EmoticonCatalog::isValidIndex(index))
        return {};
    return picked(index, ScaleCount, EmoticonCatalog::Count);
}

QList<QImage> buttonStills(const QString &picture)
{
    const auto *button = std::find(std::begin(ButtonPictures), std::end(ButtonPictures), picture);
    if (button == std::end(ButtonPictures))
        return {};
    return picked(ScaleCount * EmoticonCatalog::Count + (button - std::begin(ButtonPictures)),
                  ScaleCount, std::size(ButtonPictures));
}

QList<QImage> windowIcon()
{
    return picked(ScaleCount * (EmoticonCatalog::Count + std::size(ButtonPictures)),
                  WindowIconCount, 1);
}

QStringList windowIconFiles()
{
    return QStringList(std::begin(WindowIconFiles), std::end(WindowIconFiles));
}

QByteArray bake()
{
    if (plan().size() != PictureCount)
        return {};
    QByteArray header;
    QByteArray pixels;
    for (const Plan &planned : plan()) {
        QImage picture = makeStill(planned.file(), planned.deviceSize);
        if (picture.isNull())
            return {};
        // Kept in the format it was made in, unless that is not 32 bits a pixel.
        if (picture.depth() != 32)
            picture = picture.convertToFormat(picture.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                        : QImage::Format_RGB32);
        for (const quint32 field :
             {quint32(picture.width()), quint32(picture.height()), quint32(picture.format())})
            header.append(reinterpret_cast<const char *>(&field), sizeof field);
        for (int y = 0; y < picture.height(); ++y)
            pixels.append(reinterpret_cast<const char *>(picture.constScanLine(y)),
                          picture.width() * 4);
    }
    return header + pixels;
}

} // namespace BakedPictures
