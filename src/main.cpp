// SPDX-License-Identifier: MIT
#include "frmvelquin.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Lets desktops match the windows to the installed desktop entry and its icon (the
    // Wayland app id, task bars).
    QGuiApplication::setDesktopFileName(u"org.norlap.Velquin"_s);
    frmVelquin picker;
    picker.show();
    return app.exec();
}
