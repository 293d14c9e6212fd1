// SPDX-License-Identifier: MIT
#include "controls.h"

#include "twips.h"

#include <QAccessibleWidget>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

bool isGif(const QString &path)
{
    return path.endsWith(u".gif"_s, Qt::CaseInsensitive);
}

// Pictures decode on all cores but one, which the window being built keeps to itself.
QThreadPool *picturePool()
{
    static const std::unique_ptr<QThreadPool> pool = [] {
        auto created = std::make_unique<QThreadPool>();
        created->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        return created;
    }();
    return pool.get();
}

QString doubleSizeVariant(const QString &path)
{
    return QString(path).insert(path.lastIndexOf(u'.'), u"@2x"_s);
}

// Long enough to see the pressed look, short enough not to delay the click.
constexpr std::chrono::milliseconds PressedLook {150};

// A picture as assistive tools see it: its role, and a press that clicks it.
class PictureBoxAccessible : public QAccessibleWidget
{
public:
    explicit PictureBoxAccessible(PictureBox *box)
        : QAccessibleWidget(box)
    { }

    // Asked each time: the interface may be made before the role is set.
    QAccessible::Role role() const override
    {
        return static_cast<PictureBox *>(widget())->accessibleRole();
    }

    QStringList actionNames() const override
    {
        return role() == QAccessible::PushButton ? QStringList {pressAction()} : QStringList {};
    }

    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction() && role() == QAccessible::PushButton)
            static_cast<PictureBox *>(widget())->animateClick();
    }
};

QAccessibleInterface *controlAccessible(const QString &className, QObject *object)
{
    if (className == u"PictureBox"_s)
        return new PictureBoxAccessible(static_cast<PictureBox *>(object));
    if (className == u"NoticePanel"_s)
        return new QAccessibleWidget(static_cast<NoticePanel *>(object), QAccessible::Notification);
    return nullptr;
}

// Qt asks the factory only once an assistive tool listens, so this costs nothing before.
void installControlsAccessibility()
{
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(controlAccessible);
        return true;
    }();
}

} // namespace

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{
    installControlsAccessibility();
}

void PictureBox::setPicture(const QString &resourcePath)
{
    m_picture = resourcePath;
    m_still = QPixmap();
    m_decodingStill = {};
    // A hidden picture waits for its first paint, if it ever comes: the notice's picture
    // changes with every selection and plays its animation whenever it shows.
    if (isVisibleTo(window()))
        decodeStill();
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

void PictureBox::animateClick()
{
    if (!isEnabled())
        return;
    if (!m_release) {
        m_release = new QTimer(this);
        m_release->setSingleShot(true);
        m_release->setInterval(PressedLook);
        connect(m_release, &QTimer::timeout, this, &PictureBox::release);
    }
    // A click still held finishes first, so that each request clicks once.
    if (m_release->isActive()) {
        m_release->stop();
        release();
    }
    Q_EMIT mouseDown(Qt::NoButton, Qt::NoModifier, rect().center());
    m_release->start();
}

void PictureBox::release()
{
    Q_EMIT mouseUp(Qt::NoButton, Qt::NoModifier, rect().center());
    Q_EMIT clicked();
}

bool PictureBox::isPlaying() const
{
    return m_movie && m_movie->state() == QMovie::Running;
}

void PictureBox::play(bool playing)
{
    if (!playing || !isGif(m_picture)) {
        delete m_movie;
        m_movie = nullptr;
        update();
        return;
    }
    if (m_movie)
        return;
    m_movie = new QMovie(sourceFile(), "GIF", this);
    connect(m_movie, &QMovie::frameChanged, this, qOverload<>(&QWidget::update));
    m_movie->start();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_borderStyle == BorderStyle::FixedSingle) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    if (!m_movie && m_still.isNull() && !m_decodingStill.isValid())
        decodeStill();
    if (m_decodingStill.isValid()) {
        m_still = QPixmap::fromImage(m_decodingStill.result());
        m_decodingStill = {};
    }
    const QPixmap frame = m_movie ? m_movie->currentPixmap() : m_still;
    if (!frame.isNull())
        painter.drawPixmap(pictureRect(), frame);
}

void PictureBox::decodeStill()
{
    if (m_picture.isEmpty())
        return;
    const char *format = isGif(m_picture) ? "GIF" : "PNG";
    const QString file = sourceFile();
    // Decoding and scaling the pictures of a window full of them is most of its start-up: it
    // runs on the thread pool meanwhile, and the first paint takes the result.
    const QSize deviceSize = pictureRect().size() * devicePixelRatioF();
    m_decodingStill = QtConcurrent::run(picturePool(), [file, format, deviceSize] {
        const QImage image(file, format);
        return deviceSize.isEmpty()
            ? image
            : image.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    });
}

QString PictureBox::sourceFile() const
{
    // Dense screens get the picture's "@2x" variant where there is one; an ordinary screen never
    // looks for it.
    if (devicePixelRatioF() > 1 && QFile::exists(doubleSizeVariant(m_picture)))
        return doubleSizeVariant(m_picture);
    return m_picture;
}

QRect PictureBox::pictureRect() const
{
    return m_borderStyle == BorderStyle::FixedSingle ? rect().adjusted(1, 1, -1, -1) : rect();
}

bool PictureBox::event(QEvent *event)
{
    // A disabled picture takes no mouse events, and so shows no tooltip either.
    if (event->type() == QEvent::ToolTip && !isEnabled())
        return true;
    return QWidget::event(event);
}

void PictureBox::mousePressEvent(QMouseEvent *event)
{
    Q_EMIT mouseDown(event->button(), event->modifiers(), event->position());
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event)
{
    Q_EMIT mouseUp(event->button(), event->modifiers(), event->position());
    const bool secondOfDouble = std::exchange(m_doubleClickPress, false);
    if (event->button() == Qt::LeftButton && !secondOfDouble
        && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void PictureBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A double-click is one click and then this event, not a second click: the button looks
    // pressed while held, but its release clicks nothing.
    m_doubleClickPress = true;
    Q_EMIT mouseDown(event->button(), event->modifiers(), event->position());
}

void PictureBox::keyPressEvent(QKeyEvent *event)
{
    // A focused button answers Space and Return as any button does.
    if (m_accessibleRole != QAccessible::PushButton || !isActivationKey(*event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (!event->isAutoRepeat())
        animateClick();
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

NoticePanel::NoticePanel(QWidget *parent)
    : QFrame(parent)
{
    installControlsAccessibility();
}

void NoticePanel::setVisible(bool visible)
{
    const bool again = visible && isVisible();
    QFrame::setVisible(visible);
    // Showing it sends its own event; shown again, it stays shown, so the event is sent here.
    if (again) {
        QAccessibleEvent event(this, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    }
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

PngIcon::PngIcon(const QStringList &resourcePaths)
    // The format is named, so that Qt does not load every image plugin to guess it.
    : m_images(QtConcurrent::run(picturePool(), [resourcePaths] {
        QList<QImage> images;
        for (const QString &path : resourcePaths) {
            images.append(QImage(path, "PNG"));
            if (QFile::exists(doubleSizeVariant(path)))
                images.append(QImage(doubleSizeVariant(path), "PNG"));
        }
        return images;
    }))
{ }

QIcon PngIcon::icon() const
{
    QIcon icon;
    for (const QImage &image : m_images.result())
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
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
