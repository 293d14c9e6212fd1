// SPDX-License-Identifier: MIT
#include "widgets/picturebox.h"

#include "widgets/formhelpers.h"

#include <QAccessibleWidget>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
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

// One of the program's own pictures, read by its format's reader alone. Naming the format is not
// enough: while it may guess, Qt first loads every image plugin (and libjpeg with them) to ask
// whether it takes the file.
QImage readPicture(const QString &path, const char *format)
{
    QImageReader reader(path, format);
    reader.setAutoDetectImageFormat(false);
    return reader.read();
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

QAccessibleInterface *pictureBoxAccessible(const QString &className, QObject *object)
{
    if (className == u"PictureBox"_s)
        return new PictureBoxAccessible(static_cast<PictureBox *>(object));
    return nullptr;
}

// Qt asks the factory only once an assistive tool listens, so this costs nothing before.
void installPictureBoxAccessibility()
{
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(pictureBoxAccessible);
        return true;
    }();
}

} // namespace

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{
    installPictureBoxAccessibility();
}

void PictureBox::setPicture(const QString &resourcePath, QList<QImage> preparedStills)
{
    m_picture = resourcePath;
    m_preparedStills = std::move(preparedStills);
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
    Q_EMIT mouseDown();
    m_release->start();
}

void PictureBox::release()
{
    Q_EMIT mouseUp();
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
    m_movie = new QMovie(pictureFileFor(m_picture, devicePixelRatioF()), "GIF", this);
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
    const QSize deviceSize = pictureRect().size() * devicePixelRatioF();
    for (const QImage &prepared : std::as_const(m_preparedStills)) {
        if (prepared.size() == deviceSize) {
            m_still = QPixmap::fromImage(prepared);
            return;
        }
    }
    // Decoding and scaling the pictures of a window full of them is most of its start-up: it
    // runs on the thread pool meanwhile, and the first paint takes the result.
    m_decodingStill = QtConcurrent::run(picturePool(),
                                        [file = pictureFileFor(m_picture, devicePixelRatioF()),
                                         deviceSize] { return makeStill(file, deviceSize); });
}

QString pictureFileFor(const QString &resourcePath, qreal devicePixelRatio)
{
    // An ordinary screen never looks for the variant.
    if (devicePixelRatio > 1 && QFile::exists(doubleSizeVariant(resourcePath)))
        return doubleSizeVariant(resourcePath);
    return resourcePath;
}

QImage makeStill(const QString &file, QSize deviceSize)
{
    const QImage image = readPicture(file, isGif(file) ? "GIF" : "PNG");
    return deviceSize.isEmpty()
        ? image
        : image.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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

void PictureBox::mousePressEvent(QMouseEvent *)
{
    Q_EMIT mouseDown();
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event)
{
    Q_EMIT mouseUp();
    const bool secondOfDouble = std::exchange(m_doubleClickPress, false);
    if (event->button() == Qt::LeftButton && !secondOfDouble
        && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void PictureBox::mouseDoubleClickEvent(QMouseEvent *)
{
    // A double-click is one click and then this event, not a second click: the button looks
    // pressed while held, but its release clicks nothing.
    m_doubleClickPress = true;
    Q_EMIT mouseDown();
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

PngIcon::PngIcon(const QStringList &resourcePaths)
    : m_images(QtConcurrent::run(picturePool(), [resourcePaths] {
        QList<QImage> images;
        for (const QString &path : resourcePaths) {
            images.append(readPicture(path, "PNG"));
            if (QFile::exists(doubleSizeVariant(path)))
                images.append(readPicture(doubleSizeVariant(path), "PNG"));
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
