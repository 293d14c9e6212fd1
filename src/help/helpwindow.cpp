// SPDX-License-Identifier: MIT
#include "help/helpwindow.h"

#include "widgets/formhelpers.h"
#include "widgets/picturebox.h"
#include "widgets/shapes.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

const QColor Heading(0xFF, 0x80, 0x00);
const QColor Rule(0xC0, 0xC0, 0xFF);
constexpr int ClientWidth = 4680;
constexpr int ClientHeight = 3585;

QLabel *heading(const QString &text, QWidget *parent)
{
    return makeLabel(text, makeFont(u"Arial"_s, 9.75, true, true), Heading, Qt::AlignHCenter,
                     parent);
}

QLabel *body(const QString &text, Qt::Alignment alignment, QWidget *parent)
{
    return makeLabel(text, makeFont(u"Arial"_s, 8.25), TextCyan, alignment, parent);
}

LineShape *rule(const QString &name, int y, QWidget *parent)
{
    auto *line = new LineShape(Twips::toPixels(QPoint(0, y)),
                               Twips::toPixels(QPoint(ClientWidth, y)), Rule, parent);
    line->setObjectName(name);
    return line;
}

// One icon for every help window. The window system's sizes of it are cached under the key of
// its pixmaps, so an icon made anew at each opening would leave a new set behind every time.
const QIcon &helpIcon()
{
    // The help button's own picture.
    static const QIcon icon = PngIcon({u":/icons/help.png"_s}).icon();
    return icon;
}

QMargins frameMargins(const QWidget &window)
{
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

} // namespace

HelpWindow::HelpWindow(const QWidget &picker, const Services &services)
    : QDialog(nullptr,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint)
    , m_picker(picker)
    , m_services(services)
{
    setObjectName(u"frmVelquinHelp"_s);
    setWindowTitle(u"Velquin - Come Funziona ?"_s);
    setWindowIcon(helpIcon());
    setWindowModality(Qt::ApplicationModal);
    shareWindowBackground(this, WindowBlue);
    setFixedSize(Twips::toPixels(QSize(ClientWidth, ClientHeight)));

    createControls();

    runReportingErrors(m_services, [this] { centreOnPicker(); });
}

void HelpWindow::createControls()
{
    m_purposeHeading = heading(u"A COSA SERVE"_s, this);
    place(m_purposeHeading, u"Label1"_s, 120, 120, 4455, 255);

    m_purposeText = body(u"Velquin è un piccolo programma che vi permetterà di ottenere in tempo "
                         u"reale il BBCode per visualizzare  le gif proposte, pronto per essere "
                         u"incollato nei vostri post."_s,
                         Qt::AlignHCenter, this);
    place(m_purposeText, u"Label2"_s, 120, 480, 4455, 615);

    m_upperRule = rule(u"Line1"_s, 1200, this);

    m_usageHeading = heading(u"COME SI USA"_s, this);
    place(m_usageHeading, u"Label3"_s, 120, 1320, 4455, 255);

    m_usageText = body(u"Usarlo è davvero semplicissimo ! ... Basta selezionare la gif voluta che "
                       u"verrà mostrata in anteprima."_s,
                       Qt::AlignHCenter, this);
    place(m_usageText, u"Label4"_s, 120, 1680, 4455, 495);

    m_tickLead
        = body(u"Fatto questo vi basterà cliccare sul segno di spunta"_s, Qt::AlignLeft, this);
    place(m_tickLead, u"Label5"_s, 120, 2160, 3855, 255);

    // The tick button's picture, drawn at this smaller size, framed as the tick button is while
    // pressed.
    m_tickPicture = new PictureBox(this);
    place(m_tickPicture, u"Image1"_s, 4080, 2160, 375, 375);
    m_tickPicture->setPicture(u":/icons/tick-small.png"_s);
    m_tickPicture->setBorderStyle(PictureBox::BorderStyle::FixedSingle);
    connect(m_tickPicture, &PictureBox::clicked, this, &HelpWindow::pointToTheCopyButton);

    m_tickFollow
        = body(u"che trovate in basso, e il relativo BBCode verrà copiato ! A questo punto "
               u"incollatelo con CTRL V nel vostro post ed il gioco è fatto !"_s,
               Qt::AlignLeft, this);
    place(m_tickFollow, u"Label6"_s, 120, 2400, 3855, 735);

    m_lowerRule = rule(u"Line2"_s, 3120, this);

    m_closeButton = new QPushButton(u"ma è facilissimo ! chi se lo aspettava ???"_s, this);
    place(m_closeButton, u"cmdExit"_s, 120, 3240, 4455, 255);
    m_closeButton->setFont(makeFont(u"MS Sans Serif"_s, 8.25, true));
    // Not a default button: Enter leaves the window open.
    m_closeButton->setAutoDefault(false);
    m_closeButton->setDefault(false);
    m_closeButton->setFocusPolicy(Qt::StrongFocus);
    m_closeButton->setFocus();
    connect(m_closeButton, &QPushButton::clicked, this, &HelpWindow::close);
}

void HelpWindow::showModal(const QWidget &picker, const Services &services)
{
    HelpWindow help(picker, services);
    help.exec();
}

void HelpWindow::centreOnPicker()
{
    // Until the window system has framed this window, its frame is taken to match the
    // picker's: both are ordinary titled windows of the same desktop.
    QSize outer = frameGeometry().size();
    if (outer == size())
        outer = size().grownBy(frameMargins(m_picker));
    const CentredPosition position
        = centredOn(Twips::fromPixels(m_picker.frameGeometry()), Twips::fromPixels(outer.width()),
                    Twips::fromPixels(outer.height()));
    m_centredOuterSize = outer;
    // A window's position is that of its frame.
    move(Twips::toPixels(position.left, position.top));
}

void HelpWindow::pointToTheCopyButton()
{
    runReportingErrors(m_services, [this] {
        m_services.messageBox->exclamation(
            u"Non qui....sulla finestra principale....miiiiiii tutto ti devo spiegare"_s,
            u"Ecco, lo sapevo io..."_s);
    });
}

void HelpWindow::keyPressEvent(QKeyEvent *event)
{
    // Escape leaves it as every dialog can be left: the way its close box does.
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void HelpWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    centreAgainOnceFramed();
}

void HelpWindow::moveEvent(QMoveEvent *event)
{
    QDialog::moveEvent(event);
    centreAgainOnceFramed();
}

void HelpWindow::centreAgainOnceFramed()
{
    // The window manager frames the window only after it is shown. Should the real frame differ
    // from the one the centring assumed, centre again with the real one; a move by the user
    // keeps the size, so it stays where the user put it.
    if (!isVisible() || frameGeometry().size() == size()
        || frameGeometry().size() == m_centredOuterSize)
        return;
    runReportingErrors(m_services, [this] { centreOnPicker(); });
}
