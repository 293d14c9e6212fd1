// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QFuture>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>

class QKeyEvent;
class QLabel;
class QMovie;
class QTimer;

// A picture drawn stretched to the control's rectangle, optionally with a thin border. It is
// scaled once, straight from its file to the device pixels, from the twice-size variant on a
// dense screen.
// A disabled picture takes no mouse events. Its picture is a Qt resource path.
class PictureBox : public QWidget
{
    Q_OBJECT
public:
    enum class BorderStyle { None, FixedSingle };
    enum class Animation { Never, OnHover, WhileVisible };

    explicit PictureBox(QWidget *parent = nullptr);

    QString picture() const { return m_picture; }
    void setPicture(const QString &resourcePath);

    BorderStyle borderStyle() const { return m_borderStyle; }
    void setBorderStyle(BorderStyle style);

    Animation animation() const { return m_animation; }
    void setAnimation(Animation animation);

    // True while an animated picture plays.
    bool isPlaying() const;

    // What assistive tools are told the picture is; a button offers a press.
    QAccessible::Role accessibleRole() const { return m_accessibleRole; }
    void setAccessibleRole(QAccessible::Role role) { m_accessibleRole = role; }

    // Clicks for the keyboard or an assistive tool, as the left mouse button does: mouseDown at
    // once, then mouseUp and clicked a moment later, so a pressed look shows. Does nothing when
    // disabled.
    void animateClick();

Q_SIGNALS:
    void mouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF position);
    void mouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF position);
    void clicked();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void play(bool playing);
    void release();
    void decodeStill();
    // The file drawn for this screen: the picture, or its twice-size variant.
    QString sourceFile() const;
    QRect pictureRect() const;

    QString m_picture;
    QPixmap m_still;
    QFuture<QImage> m_decodingStill;
    QMovie *m_movie = nullptr;
    QTimer *m_release = nullptr;
    BorderStyle m_borderStyle = BorderStyle::None;
    // The second press of a double-click: its release is no click of its own.
    bool m_doubleClickPress = false;
    Animation m_animation = Animation::Never;
    QAccessible::Role m_accessibleRole = QAccessible::Graphic;
};

// A panel that assistive tools hear as a notification each time it is shown, even when shown
// again while it shows, wherever the keyboard focus is. Its accessible name is what they hear.
class NoticePanel : public QFrame
{
    Q_OBJECT
public:
    explicit NoticePanel(QWidget *parent = nullptr);
    void setVisible(bool visible) override;
};

// An outline square that lets clicks through to what lies beneath.
class ShapeBox : public QWidget
{
    Q_OBJECT
public:
    ShapeBox(const QColor &color, int borderWidth, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    int m_borderWidth;
};

// A straight line between two points of its parent.
class LineShape : public QWidget
{
    Q_OBJECT
public:
    LineShape(QPoint from, QPoint to, const QColor &color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLine m_line;
    QColor m_color;
};

// Names a control and sets its rectangle, given in twips.
void place(QWidget *control, const QString &name, int left, int top, int width, int height);

// Paints a widget's background in one colour.
void fillBackground(QWidget *widget, const QColor &color);

// An icon made of PNG resources, with each file's "@2x" variant where there is one for dense
// screens. They decode on the thread pool from construction on; icon() takes the result.
class PngIcon
{
public:
    explicit PngIcon(const QStringList &resourcePaths);
    QIcon icon() const;

private:
    QFuture<QList<QImage>> m_images;
};

// Space, Return or keypad Enter, without modifiers: the keys that press a focused button.
bool isActivationKey(const QKeyEvent &event);

// The font of a face named in a window description; the one place where faces are chosen.
QFont makeFont(const QString &family, qreal pointSize, bool bold = false, bool underline = false);

// A transparent label that wraps its plain text at word boundaries. An invalid colour keeps
// the default text colour.
QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color,
                  Qt::Alignment alignment, QWidget *parent);
