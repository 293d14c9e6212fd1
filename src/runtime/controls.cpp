// SPDX-License-Identifier: MIT
#include "controls.h"

#include "twips.h"

#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>

using namespace Qt::StringLiterals;

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{ }

void PictureBox::setPicture(const QString &resourcePath)
{
    m_picture = resourcePath;
    if (resourcePath.endsWith(u".gif"_s, Qt::CaseInsensitive)) {
        m_still = QPixmap(resourcePath, "GIF");
    } else {
        // Icons come with @2x variants; QIcon picks the one that suits the screen.
        const QIcon icon(resourcePath);
        m_still = icon.pixmap(icon.availableSizes().value(0));
    }
    if (m_movie) {
        play(false);
        play(true);
    }
    update();
}

void PictureBox::setBorderStyle(BorderStyle style)
{
    if (m_borderStyle == style)
        return;
    m_borderStyle = style;
    update();
}

void PictureBox::setAnimation(Animation animation)
{
    m_animation = animation;
    play(animation == Animation::WhileVisible && isVisible());
}

bool PictureBox::isPlaying() const
{
    return m_movie && m_movie->state() == QMovie::Running;
}

void PictureBox::play(bool playing)
{
    if (!playing || m_picture.isEmpty() || !m_picture.endsWith(u".gif"_s, Qt::CaseInsensitive)) {
        delete m_movie;
        m_movie = nullptr;
        update();
        return;
    }
    if (m_movie)
        return;
    m_movie = new QMovie(m_picture, "GIF", this);
    connect(m_movie, &QMovie::frameChanged, this, qOverload<>(&QWidget::update));
    m_movie->start();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QRect pictureRect = rect();
    if (m_borderStyle == BorderStyle::FixedSingle) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        pictureRect.adjust(1, 1, -1, -1);
    }
    const QPixmap frame = m_movie ? m_movie->currentPixmap() : m_still;
    if (!frame.isNull())
        painter.drawPixmap(pictureRect, frame);
}

void PictureBox::mousePressEvent(QMouseEvent *event)
{
    Q_EMIT mouseDown(event->button(), event->modifiers(), event->position());
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event)
{
    Q_EMIT mouseUp(event->button(), event->modifiers(), event->position());
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void PictureBox::enterEvent(QEnterEvent *)
{
    if (m_animation == Animation::OnHover)
        play(true);
}

void PictureBox::leaveEvent(QEvent *)
{
    if (m_animation == Animation::OnHover)
        play(false);
}

void PictureBox::showEvent(QShowEvent *)
{
    if (m_animation == Animation::WhileVisible)
        play(true);
}

void PictureBox::hideEvent(QHideEvent *)
{
    play(false);
}

ShapeBox::ShapeBox(const QColor &color, int borderWidth, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_borderWidth(borderWidth)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(QPen(m_color, m_borderWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    const qreal inset = m_borderWidth / 2.0;
    painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
}

LineShape::LineShape(QPoint from, QPoint to, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const QPoint topLeft(std::min(from.x(), to.x()), std::min(from.y(), to.y()));
    setGeometry(QRect(
        topLeft,
        QSize(std::max(std::abs(to.x() - from.x()), 1), std::max(std::abs(to.y() - from.y()), 1))));
    m_line = QLine(from - topLeft, to - topLeft);
}

void LineShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.drawLine(m_line);
}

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

QFont makeFont(const QString &family, qreal pointSize, bool bold, bool underline)
{
    QFont font(family);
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
