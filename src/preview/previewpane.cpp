// SPDX-License-Identifier: MIT
#include "preview/previewpane.h"

#include "preview/previewload.h"
#include "widgets/noticepanel.h"

#include <QPainter>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The one place an outcome becomes words for the user.
QString fetchFailure(FetchProtocol::Outcome outcome, long status)
{
    using enum FetchProtocol::Outcome;
    switch (outcome) {
    case Ok:
    case Cancelled:
        return {};
    case TimedOut:
        return u"Tempo scaduto"_s;
    case TooLarge:
        return u"Immagine troppo grande"_s;
    case HttpStatus:
        // The reply's check lets this outcome through only with a real status, 100 to 599.
        return u"Errore HTTP %1"_s.arg(status);
    case ConnectionRefused:
        return u"Connessione rifiutata"_s;
    case HostNotFound:
        return u"Server non trovato"_s;
    case TooManyRedirects:
        return u"Troppi reindirizzamenti"_s;
    case UnsafeRedirect:
    case Rebinding:
        return u"Reindirizzamento non sicuro"_s;
    case TlsFailed:
        return u"Connessione sicura non riuscita"_s;
    case ConnectionLost:
        return u"Connessione interrotta"_s;
    case BadResponse:
        return u"Risposta non valida"_s;
    case Unconfined:
        return u"Protezione del download non disponibile"_s;
    case NotGif:
        return u"Non è una GIF"_s;
    case TooLong:
        return u"Animazione troppo lunga"_s;
    case InvalidGif:
        return u"GIF non valida"_s;
    case NetworkError:
    case NotInFlight:
    case ConnectionsUsedUp:
    case NotKeptServer:
    case NoWarmUpLeft:
    case BrokerBusy:
    case NoRoute:
    case ProtocolViolation:
        break;
    }
    return u"Errore di rete"_s;
}

// The pane shows web addresses only.
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && (url.scheme() == u"http"_s || url.scheme() == u"https"_s);
}

} // namespace

PreviewPane::PreviewPane(QWidget *parent)
    : Preview(parent)
{
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, Qt::white);
    page.setColor(QPalette::WindowText, QColor(0x40, 0x40, 0x40));
    setPalette(page);

    m_limits.deadline = Deadline;
    m_limits.maxBodyBytes = MaxBodyBytes;
    m_limits.maxRedirects = MaxRedirects;

    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &PreviewPane::nextFrame);
    m_warmUpDelay.setSingleShot(true);
    m_warmUpDelay.setInterval(WarmUpDelay);
    connect(&m_warmUpDelay, &QTimer::timeout, this, &PreviewPane::openKeptConnection);
}

PreviewPane::~PreviewPane() = default;

void PreviewPane::setCertificateAuthorities(const QString &pemFile)
{
    m_limits.certificateAuthorities = pemFile;
}

void PreviewPane::keepConnectionFor(const QString &address)
{
    const QUrl url(address);
    if (!isWebAddress(url))
        return;
    m_keptAddress = url;
    m_keptConnectionAsked = false;
    if (m_painted)
        openKeptConnection();
}

void PreviewPane::openKeptConnection()
{
    m_warmUpDelay.stop();
    if (m_keptConnectionAsked || m_keptAddress.isEmpty())
        return;
    m_keptConnectionAsked = true;
    BoundedFetch::keepConnection(m_keptAddress, m_limits);
}

void PreviewPane::navigate(const QString &address)
{
    cancel();
    m_framesShown = 0;
    m_message.clear();
    if (m_alert)
        m_alert->hide();
    update();

    const QUrl url(address);
    if (!isWebAddress(url)) {
        showMessage(u"Indirizzo non valido"_s);
        return;
    }

    setState(State::Loading);
    // A click before the warm-up starts the fetcher now. Asked first, the kept connection is
    // the one the download takes when the fetcher reads both at once.
    openKeptConnection();
    // However fast the selections come, a handful of threads at most: the cancelled ones end
    // within moments, and this load starts then.
    if (m_retired.size() >= MaxLoads - 1)
        m_waiting = url;
    else
        startLoad(url);
}

void PreviewPane::startLoad(const QUrl &url)
{
    const quint64 loadId = ++m_loadId;
    // Both from the load's thread: the pane takes what they bring on its own.
    const auto loaded = [this, loadId](PreviewLoad::Result result) {
        // Frames from a download that stopped early are what arrived whole: they play.
        const QString failure = result.animation.frameCount() == 0
            ? fetchFailure(result.outcome, result.status)
            : QString();
        QMetaObject::invokeMethod(
            this,
            [this, loadId, animation = std::move(result.animation), failure] {
                onLoaded(loadId, animation, failure);
            },
            Qt::QueuedConnection);
    };
    const auto framesSoFar = [this, loadId](Animation soFar) {
        QMetaObject::invokeMethod(
            this, [this, loadId, soFar = std::move(soFar)] { onFramesSoFar(loadId, soFar); },
            Qt::QueuedConnection);
    };
    const auto ended = [this] {
        QMetaObject::invokeMethod(this, &PreviewPane::onLoadEnded, Qt::QueuedConnection);
    };
    m_load = std::make_unique<PreviewLoad>(url, m_limits, size(), devicePixelRatioF(), loaded,
                                           framesSoFar, ended);
}

void PreviewPane::onLoadEnded()
{
    std::erase_if(m_retired, [](const auto &load) { return load->isFinished(); });
    if (!m_waiting.isEmpty() && m_retired.size() < MaxLoads - 1)
        startLoad(std::exchange(m_waiting, QUrl()));
}

void PreviewPane::userMoved()
{
    // The warm-up tells the fetcher itself that the user is here.
    if (m_painted && !m_keptConnectionAsked)
        openKeptConnection();
    else
        userActive();
}

void PreviewPane::userActive()
{
    // Before the warm-up the fetcher need not even run.
    if (!m_keptConnectionAsked)
        return;
    // Told at most every few seconds: the fetcher only needs to know the user was here lately.
    if (m_toldActive.isValid() && m_toldActive.elapsed() < 5000)
        return;
    m_toldActive.start();
    BoundedFetch::userActive();
}

void PreviewPane::cancel()
{
    m_waiting.clear();
    m_frameTimer.stop();
    std::erase_if(m_retired, [](const auto &load) { return load->isFinished(); });
    if (m_load) {
        // Its thread stops within moments; the pane does not wait for it.
        m_load->cancel();
        m_retired.push_back(std::move(m_load));
    }
    m_animation = {};
    m_shownFrame = QImage();
    m_restComing = false;
    m_waitingForFrame = false;
    m_frameRect = QRect();
}

void PreviewPane::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    update();
    Q_EMIT stateChanged(state);
}

void PreviewPane::showMessage(const QString &reason)
{
    cancel();
    m_message = u"Impossibile caricare l'anteprima.\n"_s + reason;
    // Assistive tools read the message in place of the caption, and hear it at once.
    setAccessibleDescription(m_message);
    if (!m_alert) {
        m_alert = new NoticePanel(this);
        m_alert->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_alert->setAccessibleName(QString(m_message).replace(u'\n', u' '));
    m_alert->setGeometry(rect());
    m_alert->show();
    setState(State::Message);
    update();
}

void PreviewPane::onFramesSoFar(quint64 loadId, const Animation &soFar)
{
    if (loadId != m_loadId)
        return;
    if (m_state == State::Loading) {
        // The first frame shows at once; the fetcher's deadline holds for the whole load.
        m_restComing = true;
        m_animation = soFar;
        m_loopsLeft = 0;
        placeFrame();
        return showFrame(0);
    }
    if (!m_restComing)
        return;
    m_animation = soFar;
    if (std::exchange(m_waitingForFrame, false))
        nextFrame();
}

void PreviewPane::onLoaded(quint64 loadId, const Animation &animation, const QString &failure)
{
    if (loadId != m_loadId || (m_state != State::Loading && !m_restComing))
        return;
    if (!failure.isEmpty())
        return showMessage(failure);
    m_retired.push_back(std::move(m_load));
    m_animation = animation;
    m_loopsLeft = animation.loopCount;
    placeFrame();
    if (!std::exchange(m_restComing, false))
        return showFrame(0);
    // The frame on show stays for what is left of its delay, so the animation goes on rather
    // than starting again; one whose time is up gives way now.
    update(m_frameRect);
    const bool waiting = std::exchange(m_waitingForFrame, false);
    if (!hasNextFrame())
        m_frameTimer.stop();
    else if (waiting)
        nextFrame();
}

void PreviewPane::showFrame(int index)
{
    m_frameIndex = index;
    m_shownFrame = m_animation.frame(index);
    ++m_framesShown;
    if (m_state != State::Showing)
        setState(State::Showing);
    update(m_frameRect);
    if (hasNextFrame())
        m_frameTimer.start(m_animation.delaysMs.at(index));
    Q_EMIT frameShown(m_framesShown);
}

bool PreviewPane::hasNextFrame() const
{
    // A still picture, or the last frame of the last loop, stays; a frame still on its way, or
    // the first again for another loop, follows.
    const int count = int(m_animation.frameCount());
    return m_frameIndex + 1 < count || m_restComing || (count > 1 && m_loopsLeft != 0);
}

void PreviewPane::nextFrame()
{
    int next = m_frameIndex + 1;
    if (next == m_animation.frameCount()) {
        // The next frame is on its way: it shows as soon as it is here.
        if (m_restComing) {
            m_waitingForFrame = true;
            return;
        }
        next = 0;
        if (m_loopsLeft > 0)
            --m_loopsLeft;
    }
    showFrame(next);
}

void PreviewPane::placeFrame()
{
    // Natural size, centred; scaled down to fit only when larger than the pane, by the rule the
    // fetcher scales the frames by.
    const FetchProtocol::PixelSize shown = FetchProtocol::shownSize(
        {m_animation.canvas.width(), m_animation.canvas.height()}, {width(), height()});
    m_frameRect = QRect((width() - shown.width) / 2, (height() - shown.height) / 2, shown.width,
                        shown.height);
}

QPixmap PreviewPane::currentFrame() const
{
    return m_state == State::Showing ? QPixmap::fromImage(m_shownFrame) : QPixmap();
}

QRect PreviewPane::frameRect() const
{
    return m_state == State::Showing ? m_frameRect : QRect();
}

void PreviewPane::paintEvent(QPaintEvent *)
{
    if (!m_painted) {
        m_painted = true;
        // Not before this frame is on screen.
        if (!m_keptAddress.isEmpty() && !m_keptConnectionAsked)
            m_warmUpDelay.start();
    }
    QPainter painter(this);
    if (m_state == State::Showing) {
        // Frames come scaled to the pane: this is a plain copy unless the pane was resized.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(m_frameRect, m_shownFrame);
    } else if (m_state == State::Message) {
        QFont small = font();
        small.setPointSizeF(8);
        painter.setFont(small);
        painter.drawText(rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap,
                         m_message);
    }
}

void PreviewPane::resizeEvent(QResizeEvent *event)
{
    Preview::resizeEvent(event);
    if (m_state == State::Showing)
        placeFrame();
}
