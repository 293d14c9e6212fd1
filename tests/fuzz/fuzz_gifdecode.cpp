// SPDX-License-Identifier: MIT
// Any bytes through the path a server's answer takes to frames: the walk, Qt's decoder on what
// the walk accepted, and the scaling to the pane.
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
    return 0;
}
