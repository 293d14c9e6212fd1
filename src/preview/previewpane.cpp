// SPDX-License-Identifier: MIT
#include "preview/previewpane.h"

#include "widgets/noticepanel.h"

#include <QPainter>

using namespace Qt::StringLiterals;

namespace {

// The one place an outcome becomes words for the user: why a download keeps no frames.
QString fetchFailure(FetchProtocol::Outcome outcome, long status)
{
    using enum FetchProtocol::Outcome;
    // To the user, a name that moved into a more private network is a redirect there.
    switch (outcome == Rebinding ? UnsafeRedirect : outcome) {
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
    default:
        break;
    }
    // The broker's other refusals, and a process that broke the protocol, are the user's network
    // error all the same; the log keeps their own reasons.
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

    // The first frame shows at once; the fetcher's deadline holds for the whole load.
    connect(&m_loads, &LoadQueue::framesArrived, &m_player, &AnimationPlayer::framesArrived);
    connect(&m_loads, &LoadQueue::loaded, this, &PreviewPane::onLoaded);
    connect(&m_player, &AnimationPlayer::frameShown, this, &PreviewPane::onFrameShown);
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
    m_loads.load(url);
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
    m_loads.cancel();
    m_player.stop();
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

void PreviewPane::onLoaded(const PreviewLoad::Result &result)
{
    // Frames from a download that stopped early are what arrived whole: they play.
    if (!FetchProtocol::framesKept(result.outcome, int(result.animation.frameCount())))
        return showMessage(fetchFailure(result.outcome, result.status));
    m_player.allArrived(result.animation);
}

void PreviewPane::onFrameShown()
{
    ++m_framesShown;
    if (m_state != State::Showing) {
        placeFrame();
        setState(State::Showing);
    }
    update(m_frameRect);
    Q_EMIT frameShown(m_framesShown);
}

void PreviewPane::placeFrame()
{
    // Natural size, centred; scaled down to fit only when larger than the pane, by the rule the
    // fetcher scales the frames by.
    const FetchProtocol::PixelSize shown = FetchProtocol::shownSize(
        {m_player.animation().canvas.width(), m_player.animation().canvas.height()},
        {width(), height()});
    m_frameRect = QRect((width() - shown.width) / 2, (height() - shown.height) / 2, shown.width,
                        shown.height);
}

QPixmap PreviewPane::currentFrame() const
{
    return m_state == State::Showing ? QPixmap::fromImage(m_player.frame()) : QPixmap();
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
        painter.drawImage(m_frameRect, m_player.frame());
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
