// SPDX-License-Identifier: MIT
#include "frmvelquin.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmVelquin picker;
    picker.show();
    return app.exec();
}
