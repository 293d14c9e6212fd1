// SPDX-License-Identifier: MIT
// Any bytes through the path a server's answer takes to frames: the walk, Qt's decoder on what
// the walk accepted, the scaling to the pane and the compression of the frames kept, and each
// kept frame inflated; and the walk of the same bytes arriving in two pieces, which must find
// what the walk of the whole finds, both while they arrive and once they have all arrived.
#include "gifdecode.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt finds its GIF plugin through the application.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const GifDecode::Animation animation = GifDecode::decode(bytes, QSize(137, 121), 1.0);
    for (qsizetype i = 0; i < animation.frameCount(); ++i) {
        if (animation.frame(i).size() != animation.frameSize)
            __builtin_trap();
    }

    if (bytes.size() < GifDecode::HeaderBytes)
        return 0;
    // Where the first piece ends, taken from the bytes themselves.
    const qsizetype split = qsizetype(data[size - 1]) * bytes.size() / 256;
    GifDecode::Walk pieces;
    pieces.feed(bytes.first(split));
    pieces.feed(bytes);
    GifDecode::Walk whole;
    whole.feed(bytes);
    const auto same = [](const GifDecode::Layout &a, const GifDecode::Layout &b) {
        return a.error == b.error && a.completeFrames == b.completeFrames
            && a.completeBytes == b.completeBytes && a.firstFrameBytes == b.firstFrameBytes
            && a.ended == b.ended && a.terminatorMissing == b.terminatorMissing;
    };
    // A frame counted while the bytes arrive is never taken back once they have all arrived.
    if (!same(pieces.layout(), whole.layout()) || !same(pieces.result(), whole.result())
        || whole.result().completeFrames < whole.layout().completeFrames)
        __builtin_trap();
    return 0;
}
