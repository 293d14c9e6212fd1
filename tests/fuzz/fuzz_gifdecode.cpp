// SPDX-License-Identifier: MIT
// Any bytes through the path a server's answer takes to frames: the walk, Qt's decoder on what
// the walk accepted, and the scaling to the pane; and the walk of the same bytes arriving in two
// pieces, which must find what the walk of the whole finds.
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
    GifDecode::decode(bytes, QSize(137, 121), 1.0);

    if (bytes.size() < GifDecode::HeaderBytes)
        return 0;
    // Where the first piece ends, taken from the bytes themselves.
    const qsizetype split = qsizetype(data[size - 1]) * bytes.size() / 256;
    GifDecode::Walk walk;
    walk.feed(bytes.first(split));
    walk.feed(bytes);
    const GifDecode::Layout &pieces = walk.layout();
    const GifDecode::Layout whole = GifDecode::scan(bytes);
    if (pieces.error != whole.error || pieces.completeFrames != whole.completeFrames
        || pieces.completeBytes != whole.completeBytes
        || pieces.firstFrameBytes != whole.firstFrameBytes || pieces.ended != whole.ended)
        __builtin_trap();
    return 0;
}
