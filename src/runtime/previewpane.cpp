// SPDX-License-Identifier: MIT
#include "previewpane.h"

#include <QBuffer>
#include <QImageReader>
#include <QMovie>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Logical screen size from the header; nullopt when the data does not start as a GIF.
std::optional<QSize> gifCanvas(const QByteArray &data)
{
    if (!data.startsWith("GIF87a") && !data.startsWith("GIF89a"))
        return std::nullopt;
    if (data.size() < 10)
        return QSize();
    const auto byte = [&data](int at) { return static_cast<unsigned char>(data.at(at)); };
    return QSize(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8);
}

QString networkReason(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return u"Connessione rifiutata"_s;
    case QNetworkReply::HostNotFoundError:
        return u"Server non trovato"_s;
    case QNetworkReply::TimeoutError:
        return u"Tempo scaduto"_s;
    case QNetworkReply::TooManyRedirectsError:
        return u"Troppi reindirizzamenti"_s;
    case QNetworkReply::InsecureRedirectError:
        return u"Reindirizzamento non sicuro"_s;
    case QNetworkReply::SslHandshakeFailedError:
        return u"Connessione sicura non riuscita"_s;
    case QNetworkReply::RemoteHostClosedError:
        return u"Connessione interrotta"_s;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownContentError:
        return u"Risposta non valida"_s;
    default:
        return u"Errore di rete"_s;
    }
}

} // namespace

PreviewPane::PreviewPane(QWidget *parent)
    : WebPreview(parent)
    , m_network(new QNetworkAccessManager(this))
{
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, Qt::white);
    page.setColor(QPalette::WindowText, QColor(0x40, 0x40, 0x40));
    setPalette(page);

    // Nothing is kept on disk; redirects stay few and never go from https to http.
    m_network->setCache(nullptr);
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);

    // Qt's reader refuses any frame past this before allocating it. The limit is process-wide,
    // and the program's other pictures are small icons.
    const int limit = QImageReader::allocationLimit();
    if (limit == 0 || limit > ImageAllocationLimitMBytes)
        QImageReader::setAllocationLimit(ImageAllocationLimitMBytes);

    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    m_deadline.setInterval(Deadline);
    connect(&m_deadline, &QTimer::timeout, this, [this] { abortReply(Stop::Deadline); });
}

PreviewPane::~PreviewPane()
{
    cancel();
}

void PreviewPane::navigate(const QString &address)
{
    cancel();
    m_framesShown = 0;
    m_message.clear();
    update();

    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != u"http"_s && url.scheme() != u"https"_s)) {
        showMessage(u"Indirizzo non valido"_s);
        return;
    }

    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // A picture fetch: no cookies come in or go out.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    setState(State::Loading);
    m_stop = Stop::None;
    m_reply = m_network->get(request);
    // Past the cap the body is refused anyway; this keeps Qt from buffering further.
    m_reply->setReadBufferSize(MaxBodyBytes + 1);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &PreviewPane::onMetaData);
    connect(m_reply, &QIODevice::readyRead, this, &PreviewPane::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &PreviewPane::onFinished);
    // Qt's own transfer timeout only notices silence; this bounds the whole load.
    m_deadline.start();
}

void PreviewPane::cancel()
{
    m_deadline.stop();
    if (m_reply) {
        // Disconnected first: abort() reports finished at once, and that is no longer ours.
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (m_movie) {
        m_movie->disconnect(this);
        m_movie->stop();
        // It may be the one calling us, from inside its own signal.
        m_movie->deleteLater();
        m_movie = nullptr;
    }
    if (m_buffer) {
        m_buffer->deleteLater();
        m_buffer = nullptr;
    }
    m_body.clear();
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
    // Assistive tools read the message in place of the caption.
    setAccessibleDescription(m_message);
    setState(State::Message);
    update();
}

void PreviewPane::abortReply(Stop why)
{
    if (!m_reply)
        return;
    m_stop = why;
    // abort() reports the same error whatever its reason; m_stop keeps ours.
    m_reply->abort();
}

void PreviewPane::onMetaData()
{
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // An error page is of no use, the status says it all; a huge body is refused unread.
    Stop why = Stop::None;
    if (status.isValid() && status.toInt() >= 400)
        why = Stop::HttpStatus;
    else if (length.isValid() && length.toLongLong() > MaxBodyBytes)
        why = Stop::TooLarge;
    if (why == Stop::None)
        return;
    // Qt is still inside its header handling here and must finish it before an abort.
    QMetaObject::invokeMethod(
        this,
        [this, reply = QPointer(m_reply), why] {
            if (reply && reply == m_reply)
                abortReply(why);
        },
        Qt::QueuedConnection);
}

void PreviewPane::onReadyRead()
{
    m_body += m_reply->read(MaxBodyBytes + 1 - m_body.size());
    if (m_body.size() > MaxBodyBytes)
        abortReply(Stop::TooLarge);
}

void PreviewPane::onFinished()
{
    QNetworkReply *reply = m_reply;
    m_deadline.stop();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError && m_body.size() <= MaxBodyBytes)
        m_body += reply->read(MaxBodyBytes + 1 - m_body.size());
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();

    if (m_stop == Stop::Deadline)
        return showMessage(u"Tempo scaduto"_s);
    if (m_stop == Stop::TooLarge || m_body.size() > MaxBodyBytes)
        return showMessage(u"Immagine troppo grande"_s);
    const int code = status.isValid() ? status.toInt() : 0;
    if (code >= 400)
        return showMessage(u"Errore HTTP %1"_s.arg(code));
    if (error != QNetworkReply::NoError)
        return showMessage(networkReason(error));
    if (status.isValid() && (code < 200 || code > 299))
        return showMessage(u"Errore HTTP %1"_s.arg(code));
    play();
}

void PreviewPane::play()
{
    const std::optional<QSize> canvas = gifCanvas(m_body);
    if (!canvas)
        return showMessage(u"Non è una GIF"_s);
    if (canvas->width() > MaxCanvasSide || canvas->height() > MaxCanvasSide)
        return showMessage(u"Immagine troppo grande"_s);

    // QMovie loops by seeking back, which a network reply cannot do: it plays the whole body.
    m_buffer = new QBuffer(this);
    m_buffer->setData(m_body);
    m_body.clear();
    m_buffer->open(QIODevice::ReadOnly);
    m_movie = new QMovie(m_buffer, "gif", this);
    m_movie->setCacheMode(QMovie::CacheNone);
    // Decided on frames and finished(): a looping movie from a buffer reports an error at
    // every restart while it plays on.
    connect(m_movie, &QMovie::frameChanged, this, &PreviewPane::onFrameChanged);
    connect(m_movie, &QMovie::finished, this, &PreviewPane::onMovieFinished);
    m_movie->start();
}

void PreviewPane::onFrameChanged()
{
    const QRect old = m_frameRect;
    placeFrame();
    ++m_framesShown;
    if (m_state != State::Showing)
        setState(State::Showing);
    update(old.united(m_frameRect));
    Q_EMIT frameShown(m_framesShown);
}

void PreviewPane::placeFrame()
{
    // Natural size, centred; scaled down to fit only when larger than the pane.
    const QSize natural = m_movie->currentPixmap().deviceIndependentSize().toSize();
    const QSize shown = natural.width() <= width() && natural.height() <= height()
        ? natural
        : natural.scaled(size(), Qt::KeepAspectRatio);
    m_frameRect
        = QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void PreviewPane::onMovieFinished()
{
    // A movie that ends after showing frames keeps its last one, as a browser does.
    if (m_framesShown == 0)
        showMessage(u"GIF non valida"_s);
}

QPixmap PreviewPane::currentFrame() const
{
    return m_state == State::Showing && m_movie ? m_movie->currentPixmap() : QPixmap();
}

QRect PreviewPane::frameRect() const
{
    return m_state == State::Showing ? m_frameRect : QRect();
}

void PreviewPane::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_state == State::Showing && m_movie) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(m_frameRect, m_movie->currentPixmap());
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
    WebPreview::resizeEvent(event);
    if (m_movie && m_framesShown > 0)
        placeFrame();
}
