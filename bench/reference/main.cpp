// SPDX-License-Identifier: MIT
// The floor for any Qt Widgets program: a bare window of the picker's client size with one label
// and the picker's blue background, so the benchmark sees its first frame the same way.
#include <QApplication>
#include <QLabel>
#include <QWidget>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(u"Velquin reference"_s);
    QPalette blue = window.palette();
    blue.setColor(QPalette::Window, QColor(0x00, 0x00, 0xFF));
    window.setPalette(blue);
    window.setAutoFillBackground(true);
    window.resize(647, 302);

    QLabel label(u"ANTEPRIMA"_s, &window);
    label.move(504, 16);

    window.show();
    return app.exec();
}
