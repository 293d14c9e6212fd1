// SPDX-License-Identifier: MIT
#include "picker/pickerwindow.h"

#include "help/helpwindow.h"
#include "picker/emoticongrid.h"
#include "picker/pickeraccessibility.h"
#include "platform/preview.h"
#include "widgets/formhelpers.h"
#include "widgets/noticepanel.h"
#include "widgets/picturebox.h"
#include "widgets/shapes.h"
#include "widgets/twips.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

const QColor Cyan(0x80, 0xFF, 0xFF);
const QColor Yellow(0xFF, 0xFF, 0x00);
const QColor MarkerRed(0xFF, 0x00, 0x00);
constexpr int MarkerWidthPixels = 5;
constexpr int NoticeMilliseconds = 3000;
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
    place(button, name, left, 3720, 735, 735);
    button->setPicture(picture);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setAccessibleRole(QAccessible::PushButton);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Return, keypad Enter, Space and Ctrl+C copy, as the tick does.
bool isCopyKey(const QKeyEvent &event)
{
    return event.matches(QKeySequence::Copy) || isActivationKey(event);
}

} // namespace

frmVelquin::frmVelquin(const Services &services, const QString &gifFolderUrl, QWidget *parent)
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

    createPreview();
    // 16 and 32 pixels on ordinary screens; 48 and 64 keep it sharp on dense screens. A larger
    // picture would cost more start-up time (X11 takes every size at once) than it adds.
    const PngIcon icon({u":/icons/velquin-16.png"_s, u":/icons/velquin-32.png"_s,
                        u":/icons/velquin-48.png"_s, u":/icons/velquin-64.png"_s});
    createGrid();
    createButtons();
    createNotice();
    // The first preview then waits only for its own request, even from a far server.
    runIgnoringErrors([this] {
        WB->keepConnectionFor(EmoticonCatalog::gifAddress(m_gifFolderUrl, lstEmo->item(0)->text()));
    });

    tmrAdvOff = new QTimer(this);
    tmrAdvOff->setObjectName(u"tmrAdvOff"_s);
    tmrAdvOff->setInterval(NoticeMilliseconds);
    // A coarse timer may fire up to 5 % early; the notice shows its full three seconds.
    tmrAdvOff->setTimerType(Qt::PreciseTimer);
    connect(tmrAdvOff, &QTimer::timeout, this, &frmVelquin::tmrAdvOff_Timer);

    // The grid has the focus when the window opens; Tab and Shift+Tab go round the grid, the
    // preview pane, the tick and the help button. None of them takes the focus by a click.
    setFocusProxy(grid);
    setTabOrder(grid, WB);
    setTabOrder(WB, imgOk);
    setTabOrder(imgOk, imgHelp);
    // The preview hears of the user's keys and of the pointer over the emoticons.
    for (QWidget *watched : {static_cast<QWidget *>(grid), static_cast<QWidget *>(WB),
                             static_cast<QWidget *>(imgOk), static_cast<QWidget *>(imgHelp)})
        watched->installEventFilter(this);
    for (PictureBox *cell : imgEmo)
        cell->installEventFilter(this);

    // Only the keyboard's focus cue needs a repaint; a mouse user's window is left alone.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (testAttribute(Qt::WA_KeyboardFocusChange))
            update();
    });

    // Looking the fonts up now, while the pictures are still being decoded on other cores,
    // keeps that work from waiting behind the first paint.
    QFontMetrics(Label1->font()).height();
    setWindowIcon(icon.icon());
}

void frmVelquin::createGrid()
{
    // The hidden list keeps the file names, aligned with the cells by index.
    lstEmo = new QListWidget(this);
    place(lstEmo, u"lstEmo"_s, 840, 3840, 2295, 450);
    lstEmo->setFocusPolicy(Qt::NoFocus);
    lstEmo->hide();

    // At the client area's corner, so the cells' places are the same in it as in the window.
    grid = new EmoticonGrid(this);
    const QRect cellsTwips = EmoticonCatalog::cellRect(0)
                                 .united(EmoticonCatalog::cellRect(EmoticonCatalog::Columns - 1))
                                 .united(EmoticonCatalog::cellRect(EmoticonCatalog::Count - 1));
    place(grid, u"grid"_s, 0, 0, cellsTwips.right() + 1, cellsTwips.bottom() + 1);

    for (qint16 i = 0; i < EmoticonCatalog::Count; ++i) {
        lstEmo->addItem(EmoticonCatalog::fileName(i));

        auto *cell = new EmoticonCell(i, grid);
        const QRect cellRect = EmoticonCatalog::cellRect(i);
        place(cell, u"imgEmo(%1)"_s.arg(i), cellRect.x(), cellRect.y(), cellRect.width(),
              cellRect.height());
        cell->setPicture(EmoticonCatalog::picturePath(i));
        cell->setAnimation(PictureBox::Animation::OnHover);
        cell->setToolTip(EmoticonCatalog::caption(i));
        cell->setAccessibleName(EmoticonCatalog::caption(i));
        cell->setTag(EmoticonCatalog::bbCode(
            EmoticonCatalog::gifAddress(m_gifFolderUrl, EmoticonCatalog::fileName(i))));
        connect(cell, &PictureBox::clicked, this, [this, i] { imgEmo_Click(i); });
        imgEmo.at(static_cast<std::size_t>(i)) = cell;
    }

    // Created after the cells, so it is drawn above them.
    shaSel = new ShapeBox(MarkerRed, MarkerWidthPixels, this);
    place(shaSel, u"shaSel"_s, 120, 120, 615, 615);
    shaSel->hide();
}

void frmVelquin::createPreview()
{
    Label1 = makeLabel(u"ANTEPRIMA"_s, arial(14.25, true), Cyan, Qt::AlignHCenter, this);
    place(Label1, u"Label1"_s, 7560, 240, 2055, 375);

    WB = m_services.previewFactory(this);
    place(WB, u"WB"_s, 7560, 840, 2055, 1815);
    WB->setFocusPolicy(Qt::StrongFocus);
    WB->setAccessibleName(u"Anteprima"_s);

    lblTip = makeLabel(QString(), arial(9.75), Yellow, Qt::AlignHCenter, this);
    place(lblTip, u"lblTip"_s, 7560, 2760, 2055, 375);
}

void frmVelquin::createButtons()
{
    imgOk = pictureButton(this, u"imgOk"_s, 7560, u":/icons/tick.png"_s,
                          u"Copia il BBCode della Gif"_s);
    imgOk->setEnabled(false);
    connect(imgOk, &PictureBox::mouseDown, this, &frmVelquin::imgOk_MouseDown);
    connect(imgOk, &PictureBox::mouseUp, this, &frmVelquin::imgOk_MouseUp);
    connect(imgOk, &PictureBox::clicked, this, &frmVelquin::imgOk_Click);

    imgHelp = pictureButton(this, u"imgHelp"_s, 8880, u":/icons/help.png"_s,
                            u"Che cosa devo fare ??"_s);
    connect(imgHelp, &PictureBox::clicked, this, &frmVelquin::imgHelp_Click);
}

void frmVelquin::createNotice()
{
    fraDone = new NoticePanel(this);
    place(fraDone, u"fraDone"_s, 4680, 3720, 2535, 735);
    fillBackground(fraDone, Qt::white);
    fraDone->hide();

    imgDone = new PictureBox(fraDone);
    place(imgDone, u"imgDone"_s, 120, 0, 735, 735);
    imgDone->setPicture(EmoticonCatalog::picturePath(EmoticonCatalog::NoticeDefaultIndex));
    imgDone->setAnimation(PictureBox::Animation::WhileVisible);

    Label2 = makeLabel(u"COPIATO !"_s, arial(12, true), QColor(), Qt::AlignHCenter, fraDone);
    place(Label2, u"Label2"_s, 1080, 240, 1335, 375);
    fraDone->setAccessibleName(Label2->text());
}

void frmVelquin::imgEmo_Click(qint16 index)
{
    if (!EmoticonCatalog::isValidIndex(index))
        return;
    const PictureBox *cell = imgEmo.at(static_cast<std::size_t>(index));

    fraDone->setVisible(false);
    tmrAdvOff->stop();
    // The marker takes the cell's corner and keeps its own size.
    shaSel->move(cell->pos());
    shaSel->setVisible(true);
    grid->setSelected(index);
    imgOk->setEnabled(true);
    imgDone->setPicture(cell->picture());
    strGifUrl = EmoticonCatalog::gifAddress(m_gifFolderUrl, lstEmo->item(index)->text());
    lblTip->setText(cell->toolTip());
    WB->setAccessibleDescription(cell->toolTip());
    // Whatever the preview does, the selection above stands and the tick copies it.
    runIgnoringErrors([this] { WB->navigate(strGifUrl); });
}

void frmVelquin::imgOk_MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, QPointF)
{
    imgOk->setBorderStyle(PictureBox::BorderStyle::FixedSingle);
}

void frmVelquin::imgOk_MouseUp(Qt::MouseButton, Qt::KeyboardModifiers, QPointF)
{
    imgOk->setBorderStyle(PictureBox::BorderStyle::None);
}

void frmVelquin::imgOk_Click()
{
    runReportingErrors(m_services, [this] {
        m_services.clipboard->clear();
        strBBCode = EmoticonCatalog::bbCode(strGifUrl);
        m_services.clipboard->setText(strBBCode);
        fraDone->setVisible(true);
        // A copy while the notice shows gives it its full three seconds again.
        tmrAdvOff->start();
        m_services.beeper->beep();
    });
}

void frmVelquin::tmrAdvOff_Timer()
{
    tmrAdvOff->stop();
    fraDone->setVisible(false);
}

void frmVelquin::imgHelp_Click()
{
    runReportingErrors(m_services, [this] { frmVelquinHelp::showModal(*this, m_services); });
}

void frmVelquin::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        WB->userActive();
}

bool frmVelquin::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::Enter)
        WB->userActive();
    return QWidget::eventFilter(watched, event);
}

void frmVelquin::keyPressEvent(QKeyEvent *event)
{
    if (isCopyKey(*event)) {
        // A held key copies once. A disabled tick ignores the click.
        if (!event->isAutoRepeat())
            imgOk->animateClick();
    } else if (event->key() == Qt::Key_F1) {
        imgHelp_Click();
    } else if (const qint16 cell = grid->cellForKey(*event); cell >= 0) {
        // Moving through the grid takes the focus there, with its cue.
        setAttribute(Qt::WA_KeyboardFocusChange);
        grid->setFocus(Qt::OtherFocusReason);
        imgEmo_Click(cell);
    } else {
        QWidget::keyPressEvent(event);
    }
}

void frmVelquin::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // The cue shows once the keyboard has moved the focus; a mouse user never sees it.
    const QWidget *focused = focusWidget();
    if (!focused || !focused->hasFocus() || !testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QRect around;
    if (focused == grid)
        around = grid->childrenRect().translated(grid->pos());
    else if (focused == WB || focused == imgOk || focused == imgHelp)
        around = focused->geometry();
    else
        return;
    QPainter painter(this);
    painter.setPen(QPen(Qt::white, Twips::toPixels(FocusCueWidth), Qt::DashLine));
    const int gap = Twips::toPixels(FocusCueGap);
    painter.drawRect(around.adjusted(-gap, -gap, gap - 1, gap - 1));
}
