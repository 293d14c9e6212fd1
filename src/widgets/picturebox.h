// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessible>
#include <QColor>
#include <QFuture>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>

class QKeyEvent;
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
    // Prepared stills are the picture already made as makeStill() would make it, at the device
    // sizes they have: one of the size the control needs is drawn without decoding anything.
    void setPicture(const QString &resourcePath, QList<QImage> preparedStills = {});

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
    // Any button went down on the picture, or came up again.
    void mouseDown();
    void mouseUp();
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
    QRect pictureRect() const;

    QString m_picture;
    QList<QImage> m_preparedStills;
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

// The file drawn for a screen of this pixel ratio: the picture, or on a dense screen its
// "@2x" variant where there is one.
QString pictureFileFor(const QString &resourcePath, qreal devicePixelRatio);

// What a PictureBox draws of a still picture: its file, scaled smoothly to the device pixels.
QImage makeStill(const QString &file, QSize deviceSize);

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
