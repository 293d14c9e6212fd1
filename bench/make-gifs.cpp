// SPDX-License-Identifier: MIT
// Writes the benchmark's own GIFs into a folder: the worst of the hostile ones, and a large
// animation within every limit.
#include "giffixtures.h"

#include <QDir>
#include <QFile>

using namespace GifFixtures;

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QList<std::pair<const char *, QByteArray>> gifs {
        // 1.4 MB of codes expanding to billions of pixels in a 16 x 16 frame, looping.
        {"lzw-bomb.gif", bombGif(QSize(16, 16), QRect(0, 0, 16, 16), 1400 * 1024)},
        // 1024 x 1024, 8 frames 20 ms apart, looping.
        {"large-animation.gif", solidGif(QSize(1024, 1024), 8, 2)},
    };
    for (const auto &[name, bytes] : gifs) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
