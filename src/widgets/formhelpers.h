// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QKeyEvent;
class QLabel;
class QWidget;

// The background of both windows, and the light cyan of their text.
inline const QColor WindowBlue(0x00, 0x00, 0xFF);
inline const QColor TextCyan(0x80, 0xFF, 0xFF);

// Names a control and sets its rectangle, given in twips.
void place(QWidget *control, const QString &name, int left, int top, int width, int height);

// Paints a widget's background in one colour.
void fillBackground(QWidget *widget, const QColor &color);

// Paints the background of every window of this window's class in one colour, through one
// palette that all of them share. The style caches what it draws under the palette's key, so
// windows made anew at each opening, each with a palette of its own, would leave a new set of
// pictures in the cache every time.
void shareWindowBackground(QWidget *window, const QColor &color);

// Space, Return or keypad Enter, without modifiers: the keys that press a focused button.
bool isActivationKey(const QKeyEvent &event);

// The font of a face named in a window description; the one place where faces are chosen.
QFont makeFont(const QString &family, qreal pointSize, bool bold = false, bool underline = false);

// A transparent label that wraps its plain text at word boundaries. An invalid colour keeps
// the default text colour.
QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color,
                  Qt::Alignment alignment, QWidget *parent);
