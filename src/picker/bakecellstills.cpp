// SPDX-License-Identifier: MIT
// velquin-bake-cell-stills FILE: writes the cells' stills for the program's resources.
#include "picker/cellstills.h"

#include <QFile>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const QByteArray stills = CellStills::bake();
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (stills.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(stills) != stills.size()
        || !file.flush()) {
        std::fprintf(stderr, "%s: cannot make the cells' stills in %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
