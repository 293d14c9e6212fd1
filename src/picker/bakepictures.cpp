// SPDX-License-Identifier: MIT
// velquin-bake-pictures FILE: writes the picker's pictures for the program's resources.
#include "picker/bakedpictures.h"

#include <QFile>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const QByteArray pictures = BakedPictures::bake();
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (pictures.isEmpty() || !file.open(QIODevice::WriteOnly)
        || file.write(pictures) != pictures.size() || !file.flush()) {
        std::fprintf(stderr, "%s: cannot make the pictures in %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
