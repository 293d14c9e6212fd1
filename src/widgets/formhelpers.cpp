// SPDX-License-Identifier: MIT
#include "widgets/formhelpers.h"

#include "widgets/twips.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

using namespace Qt::StringLiterals;

void place(QWidget *control, const QString &name, int left, int top, int width, int height)
{
    control->setObjectName(name);
    control->setGeometry(Twips::toPixels(QRect(left, top, width, height)));
}

void fillBackground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void shareWindowBackground(QWidget *window, const QColor &color)
{
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, color);
    // Set once, and again only when the desktop's palette has changed since.
    if (QApplication::palette(window) != palette) {
        // Taken whole by the windows, and by their controls as their parent's: all share it.
        palette.setResolveMask(0);
        QApplication::setPalette(palette, window->metaObject()->className());
    }
    // No palette of its own: the window takes its class's, even when it was made before it.
    window->setPalette(QPalette());
    window->setAutoFillBackground(true);
}

bool isActivationKey(const QKeyEvent &event)
{
    if ((event.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    return event.key() == Qt::Key_Space || event.key() == Qt::Key_Return
        || event.key() == Qt::Key_Enter;
}

QFont makeFont(const QString &family, qreal pointSize, bool bold, bool underline)
{
    // MS Sans Serif is nowhere on a Linux desktop and would fall back to another face than the
    // one every other text gets for Arial; the windows speak with one face.
    QFont font(family == u"MS Sans Serif"_s ? u"Arial"_s : family);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color,
                  Qt::Alignment alignment, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignTop);
    label->setFont(font);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}
