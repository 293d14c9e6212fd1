// SPDX-License-Identifier: MIT
#include "picker/pickerwindow.h"

#include "help/helpwindow.h"
#include "picker/bakedpictures.h"
#include "picker/emoticongrid.h"
#include "picker/pickeraccessibility.h"
#include "widgets/formhelpers.h"
#include "widgets/noticepanel.h"
#include "widgets/picturebox.h"
#include "widgets/shapes.h"
#include "widgets/twips.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QWindow>

using namespace Qt::StringLiterals;

namespace {

constexpr int NoticeMilliseconds = 3000;
const QColor Yellow(0xFF, 0xFF, 0x00);
const QColor MarkerRed(0xFF, 0x00, 0x00);
constexpr int MarkerWidthPixels = 5;
// The keyboard focus cue: a dashed white outline just outside the focused control; twips.
constexpr int FocusCueWidth = 30;
constexpr int FocusCueGap = 45;

QFont arial(qreal pointSize, bool bold = false)
{
    return makeFont(u"Arial"_s, pointSize, bold);
}

// A picture under the preview that works as a button, named by its tooltip.
PictureBox *pictureButton(QWidget *window, const QString &name, int left, const QString &picture,
                          const QString &toolTip)
{
    auto *button = new PictureBox(window);
    place(button, name, left, 3720, BakedPictures::ButtonSide, BakedPictures::ButtonSide);
    button->setPicture(picture, BakedPictures::buttonStills(picture));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setAccessibleRole(QAccessible::PushButton);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QIcon pickerIcon()
{
    const QList<QImage> baked = BakedPictures::windowIcon();
    if (baked.isEmpty())
        return PngIcon(BakedPictures::windowIconFiles()).icon();
    QIcon icon;
    for (const QImage &picture : baked)
        icon.addPixmap(QPixmap::fromImage(picture));
    return icon;
}

// Return, keypad Enter, Space and Ctrl+C copy, as the tick does.
bool isCopyKey(const QKeyEvent &event)
{
    return event.matches(QKeySequence::Copy) || isActivationKey(event);
}

} // namespace

PickerWindow::PickerWindow(const Services &services, const PreviewFactory &makePreview,
                           const QString &gifFolderUrl, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_services(services)
    , m_gifFolderUrl(gifFolderUrl)
{
    installPickerAccessibility();
    setObjectName(u"frmVelquin"_s);
    setWindowTitle(u"Norlap - Velquin"_s);
    fillBackground(this, WindowBlue);
    resize(Twips::toPixels(QSize(9705, 4530)));

    createPreview(makePreview);
    createGrid();
    createButtons();
    createNotice();
    // The first preview then waits only for its own request, even from a far server.
    runIgnoringErrors([this] { m_preview->keepConnectionFor(m_grid->cell(0)->entry().gifUrl); });

    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setObjectName(u"tmrAdvOff"_s);
    m_noticeTimer->setInterval(NoticeMilliseconds);
    // A coarse timer may fire up to 5 % early; the notice shows its full three seconds.
    m_noticeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_noticeTimer, &QTimer::timeout, this, &PickerWindow::hideNotice);

    // The grid has the focus when the window opens; Tab and Shift+Tab go round the grid, the
    // preview pane, the tick and the help button. None of them takes the focus by a click.
    setFocusProxy(m_grid);
    setTabOrder(m_grid, m_preview);
    setTabOrder(m_preview, m_copyButton);
    setTabOrder(m_copyButton, m_helpButton);
    // The preview hears of the user's keys and of the pointer over the emoticons.
    for (QWidget *watched :
         {static_cast<QWidget *>(m_grid), static_cast<QWidget *>(m_preview),
          static_cast<QWidget *>(m_copyButton), static_cast<QWidget *>(m_helpButton)})
        watched->installEventFilter(this);
    for (int i = 0; i < EmoticonCatalog::Count; ++i)
        m_grid->cell(i)->installEventFilter(this);

    // Only the keyboard's focus cue needs a repaint; a mouse user's window is left alone.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (testAttribute(Qt::WA_KeyboardFocusChange))
            update();
    });

    setWindowIcon(pickerIcon());
}

void PickerWindow::createGrid()
{
    // At the client area's corner, so the cells' places are the same in it as in the window.
    m_grid = new EmoticonGrid(m_gifFolderUrl, this);
    const QRect cellsTwips = EmoticonCatalog::cellRect(0)
                                 .united(EmoticonCatalog::cellRect(EmoticonCatalog::Columns - 1))
                                 .united(EmoticonCatalog::cellRect(EmoticonCatalog::Count - 1));
    place(m_grid, u"grid"_s, 0, 0, cellsTwips.right() + 1, cellsTwips.bottom() + 1);
    connect(m_grid, &EmoticonGrid::selected, this, &PickerWindow::select);

    // Created after the cells, so it is drawn above them.
    m_marker = new ShapeBox(MarkerRed, MarkerWidthPixels, this);
    place(m_marker, u"shaSel"_s, 120, 120, 615, 615);
    m_marker->hide();
}

void PickerWindow::createPreview(const PreviewFactory &makePreview)
{
    m_previewHeading
        = makeLabel(u"ANTEPRIMA"_s, arial(14.25, true), TextCyan, Qt::AlignHCenter, this);
    place(m_previewHeading, u"Label1"_s, 7560, 240, 2055, 375);

    m_preview = makePreview(this);
    place(m_preview, u"WB"_s, 7560, 840, 2055, 1815);
    m_preview->setFocusPolicy(Qt::StrongFocus);
    m_preview->setAccessibleName(u"Anteprima"_s);

    m_caption = makeLabel(QString(), arial(9.75), Yellow, Qt::AlignHCenter, this);
    place(m_caption, u"lblTip"_s, 7560, 2760, 2055, 375);
}

void PickerWindow::createButtons()
{
    m_copyButton = pictureButton(this, u"imgOk"_s, 7560, u":/icons/tick.png"_s,
                                 u"Copia il BBCode della Gif"_s);
    m_copyButton->setEnabled(false);
    connect(m_copyButton, &PictureBox::mouseDown, this, &PickerWindow::showCopyButtonPressed);
    connect(m_copyButton, &PictureBox::mouseUp, this, &PickerWindow::showCopyButtonReleased);
    connect(m_copyButton, &PictureBox::clicked, this, &PickerWindow::copyTag);

    m_helpButton = pictureButton(this, u"imgHelp"_s, 8880, u":/icons/help.png"_s,
                                 u"Che cosa devo fare ??"_s);
    connect(m_helpButton, &PictureBox::clicked, this, &PickerWindow::showHelp);
}

void PickerWindow::createNotice()
{
    m_copiedNotice = new NoticePanel(this);
    place(m_copiedNotice, u"fraDone"_s, 4680, 3720, 2535, 735);
    fillBackground(m_copiedNotice, Qt::white);
    m_copiedNotice->hide();

    m_noticePicture = new PictureBox(m_copiedNotice);
    place(m_noticePicture, u"imgDone"_s, 120, 0, 735, 735);
    m_noticePicture->setPicture(EmoticonCatalog::picturePath(EmoticonCatalog::NoticeDefaultIndex));
    m_noticePicture->setAnimation(PictureBox::Animation::WhileVisible);

    m_noticeText
        = makeLabel(u"COPIATO !"_s, arial(12, true), QColor(), Qt::AlignHCenter, m_copiedNotice);
    place(m_noticeText, u"Label2"_s, 1080, 240, 1335, 375);
    m_copiedNotice->setAccessibleName(m_noticeText->text());
}

void PickerWindow::select(int index)
{
    const EmoticonCell *cell = m_grid->cell(index);
    if (!cell)
        return;

    m_copiedNotice->setVisible(false);
    m_noticeTimer->stop();
    // The marker takes the cell's corner and keeps its own size.
    m_marker->move(cell->pos());
    m_marker->setVisible(true);
    m_grid->setSelectedIndex(index);
    m_copyButton->setEnabled(true);
    m_noticePicture->setPicture(cell->picture());
    m_chosen = cell->entry();
    m_caption->setText(cell->toolTip());
    m_preview->setAccessibleDescription(cell->toolTip());
    // Whatever the preview does, the selection above stands and the tick copies it.
    runIgnoringErrors([this] { m_preview->navigate(m_chosen.gifUrl); });
}

void PickerWindow::showCopyButtonPressed()
{
    m_copyButton->setBorderStyle(PictureBox::BorderStyle::FixedSingle);
}

void PickerWindow::showCopyButtonReleased()
{
    m_copyButton->setBorderStyle(PictureBox::BorderStyle::None);
}

void PickerWindow::copyTag()
{
    runReportingErrors(m_services, [this] {
        m_services.clipboard->clear();
        m_services.clipboard->setText(m_chosen.tag);
        m_copiedNotice->setVisible(true);
        // A copy while the notice shows gives it its full three seconds again.
        m_noticeTimer->start();
        m_services.beeper->beep();
    });
}

void PickerWindow::hideNotice()
{
    m_noticeTimer->stop();
    m_copiedNotice->setVisible(false);
}

void PickerWindow::showHelp()
{
    runReportingErrors(m_services, [this] { HelpWindow::showModal(*this, m_services); });
}

void PickerWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        m_preview->userActive();
}

void PickerWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The pointer's moves reach the window's handle whichever control is under it.
    if (QWindow *handle = windowHandle())
        handle->installEventFilter(this);
}

bool PickerWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseMove)
        m_preview->userMoved();
    else if (event->type() == QEvent::Enter)
        m_preview->userActive();
    return QWidget::eventFilter(watched, event);
}

void PickerWindow::keyPressEvent(QKeyEvent *event)
{
    if (isCopyKey(*event)) {
        // A held key copies once. A disabled tick ignores the click.
        if (!event->isAutoRepeat())
            m_copyButton->animateClick();
    } else if (event->key() == Qt::Key_F1) {
        showHelp();
    } else if (const int cell = m_grid->cellForKey(*event); cell >= 0) {
        // Moving through the grid takes the focus there, with its cue.
        setAttribute(Qt::WA_KeyboardFocusChange);
        m_grid->setFocus(Qt::OtherFocusReason);
        select(cell);
    } else {
        QWidget::keyPressEvent(event);
    }
}

void PickerWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // The cue shows once the keyboard has moved the focus; a mouse user never sees it.
    const QWidget *focused = focusWidget();
    if (!focused || !focused->hasFocus() || !testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QRect around;
    if (focused == m_grid)
        around = m_grid->childrenRect().translated(m_grid->pos());
    else if (focused == m_preview || focused == m_copyButton || focused == m_helpButton)
        around = focused->geometry();
    else
        return;
    QPainter painter(this);
    painter.setPen(QPen(Qt::white, Twips::toPixels(FocusCueWidth), Qt::DashLine));
    const int gap = Twips::toPixels(FocusCueGap);
    painter.drawRect(around.adjusted(-gap, -gap, gap - 1, gap - 1));
}
