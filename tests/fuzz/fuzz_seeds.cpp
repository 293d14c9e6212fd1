// SPDX-License-Identifier: MIT
// Writes the hostile GIFs of the tests into a folder, as seeds for the fuzzer.
#include "fixtures/giffixtures.h"

#include <QDir>
#include <QFile>

using namespace GifFixtures;

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QSize canvas(40, 30);
    const QRect whole(QPoint(), canvas);
    QList<Frame> frames;
    for (int i = 0; i < 20; ++i)
        frames.append({QRect(i, i, 10, 5), 1 + i % 3});
    const QByteArray many = makeGif(canvas, frames, 1);
    QByteArray zeroCanvas = goodGif();
    zeroCanvas[6] = zeroCanvas[7] = zeroCanvas[8] = zeroCanvas[9] = '\0';
    const QList<std::pair<const char *, QByteArray>> seeds {
        {"good", goodGif()},
        {"many-frames", many},
        {"truncated", many.left(many.size() / 2)},
        // The ends of data that browsers forgive.
        {"no-terminator", many.chopped(2)},
        {"trailer-for-terminator", many.chopped(2) + ';'},
        {"past-the-trailer", many + "GIF89a"},
        {"no-colour-table", makeGif(canvas, {{whole, 2}}, 5, false)},
        {"zero-canvas", zeroCanvas},
        {"frame-outside", makeGif(canvas, {{QRect(30, 20, 20, 20), 1}})},
        {"lzw-bomb", bombGif(canvas, whole, 8 * 1024)},
        {"huge-canvas", makeGif(QSize(6000, 6000), {{QRect(0, 0, 1, 1), 1}})},
        // Frames cleared, restored and left; transparency, interlacing, local colour tables.
        {"composed", composedGif()},
    };
    for (const auto &[name, bytes] : seeds) {
        QFile file(folder.filePath(QString::fromLatin1(name) + u".gif"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
