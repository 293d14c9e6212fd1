// SPDX-License-Identifier: MIT
// Writes the benchmark's own GIFs into a folder: the worst of the hostile ones, two large
// animations within every limit, and the grey square the far-network rows show between clicks.
#include "fixtures/giffixtures.h"

#include <QDir>
#include <QFile>

using namespace GifFixtures;

namespace {

// A still grey square: the pane then shows a picture without any strong colour, so the next
// picture's first frame stands out however the pane passes from one to the other.
QByteArray greyGif()
{
    QByteArray gif = solidGif(QSize(96, 96), 1, 0);
    // The colour table starts after the 13 bytes of signature and screen descriptor; colour 1,
    // the one the frame is painted with, becomes 0x808080.
    gif.replace(13 + 3, 3, QByteArray("\x80\x80\x80", 3));
    return gif;
}

} // namespace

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
        // 1024 x 1024, 200 frames 20 ms apart, looping: far past what the pane keeps as it shows.
        {"long-animation.gif", solidGif(QSize(1024, 1024), 200, 2)},
        {"grey.gif", greyGif()},
    };
    for (const auto &[name, bytes] : gifs) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
