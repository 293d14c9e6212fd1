// SPDX-License-Identifier: MIT
// The fetcher's GIF decoder run over a whole file, or the file arriving in pieces, for the tests:
// what it makes of the file, its frames as images.
#pragma once

#include "fetch/process/gif/gifstream.h"
#include "fetch/protocol.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <algorithm>
#include <functional>
#include <span>

namespace GifDecoding {

using Target = std::function<QSize(QSize canvas)>;

struct Decoded
{
    Gif::Error error = Gif::Error::None;
    QSize canvas;
    QSize frameSize;
    int framesWalked = 0;
    int loopCount = 0;
    bool done = false;
    int frameCount = 0;
    // Premultiplied ARGB, as the decoder makes them: all, or the last (see Options).
    QList<QImage> frames;
    QList<int> delaysMs;
};

inline std::span<const unsigned char> bytes(const QByteArray &data, qsizetype size)
{
    return {reinterpret_cast<const unsigned char *>(data.constData()), std::size_t(size)};
}

// Copies the frame the stream holds, whose pixels last only until the next one.
inline QImage image(const Gif::Frame &frame)
{
    QImage image(frame.size.width, frame.size.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        const auto row = frame.pixels.subspan(std::size_t(y) * std::size_t(frame.size.width),
                                              std::size_t(frame.size.width));
        std::copy(row.begin(), row.end(), reinterpret_cast<uint32_t *>(image.scanLine(y)));
    }
    return image;
}

struct Options
{
    // The frames' size for a canvas; none keeps the canvas's own.
    Target target = {};
    // The file fed a piece of so many bytes at a time, the frames whole after each decoded; all
    // at once when 0.
    qsizetype pieceBytes = 0;
    // Once fed, the file has all arrived.
    bool arrived = true;
    // Every frame kept, or only the last: hundreds of large frames take gigabytes.
    bool keepFrames = true;
};

inline Decoded decode(const QByteArray &gif, const Options &options = {})
{
    std::function<Gif::Size(Gif::Size)> sizeFor;
    if (options.target) {
        sizeFor = [&options](Gif::Size canvas) {
            const QSize size = options.target(QSize(canvas.width, canvas.height));
            return Gif::Size {size.width(), size.height()};
        };
    }
    Gif::Stream stream(sizeFor);
    Decoded decoded;
    const auto take = [&] {
        while (stream.decodeNext()) {
            if (!options.keepFrames)
                decoded.frames.clear();
            decoded.frames.append(image(stream.frame()));
            decoded.delaysMs.append(stream.frame().delayMs);
            ++decoded.frameCount;
        }
    };
    const qsizetype piece = options.pieceBytes;
    for (qsizetype size = piece; piece > 0 && size < gif.size(); size += piece) {
        stream.feed(bytes(gif, size));
        take();
    }
    stream.feed(bytes(gif, gif.size()));
    take();
    if (options.arrived) {
        stream.finish();
        take();
    }
    decoded.error = stream.error();
    decoded.canvas = QSize(stream.canvas().width, stream.canvas().height);
    decoded.frameSize = QSize(stream.frameSize().width, stream.frameSize().height);
    decoded.framesWalked = stream.framesWalked();
    decoded.loopCount = stream.loopCount();
    decoded.done = stream.isDone();
    return decoded;
}

// The frames' size in device pixels for a pane of device-independent pixels.
inline Target paneTarget(QSize pane, qreal devicePixelRatio)
{
    return [pane, devicePixelRatio](QSize canvas) {
        const FetchProtocol::PixelSize size = FetchProtocol::frameSize(
            {canvas.width(), canvas.height()}, {pane.width(), pane.height()}, devicePixelRatio);
        return QSize(size.width, size.height);
    };
}

} // namespace GifDecoding
