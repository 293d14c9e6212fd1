// SPDX-License-Identifier: MIT
#include "fakes/fakeservices.h"
#include "picker/bakedpictures.h"
#include "picker/emoticongrid.h"
#include "picker/pickerwindow.h"
#include "widgets/picturebox.h"
#include "widgets/shapes.h"
#include "widgets/twips.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QStyleHints>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A control of a window by its object name; a name that is not there ends the run at once.
template<typename T> T *control(const QObject &window, const QString &name)
{
    auto *found = window.findChild<T *>(name);
    if (!found)
        qFatal("%s has no control %s", qPrintable(window.objectName()), qPrintable(name));
    return found;
}

} // namespace

class TestPicker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void window();
    void controls_data();
    void controls();
    void labels_data();
    void labels();
    void initialState();
    void cellsCarryTheCatalog();
    void picturesMadeAtBuildAreTheRunTimeOnes();
    void picturesFillTheirControls_data();
    void picturesFillTheirControls();
    void focusGoesRoundByTabNotByClick();
    void focusCueShowsOnlyAfterTheKeyboardMovedIt();
    void markerIsDrawnAboveTheCells();
    void controlsKeepTheirPlacesOnResize();

    void selecting_data();
    void selecting();
    void selectingByMouseClick();
    void selectingHidesTheNoticeAndStopsItsTimer();
    void selectingWhenThePreviewFailsKeepsTheSelection();
    void selectingTheSameCellTwiceReloadsThePreview();
    void aChosenFolderFeedsThePreviewAndTheTag();

    void disabledTickTakesNoMouseEvents();
    void tickLooksPressedWhileHeld_data();
    void tickLooksPressedWhileHeld();
    void copying();
    void copyingAgainCopiesTheNewSelection();
    void copyingWhileTheNoticeShowsCopiesAndBeepsAgain();
    void copyingWhenClearFails();
    void copyingWhenSetTextFails();
    void timerHidesTheNotice();
    void noticeHidesThreeSecondsAfterTheCopyNeverEarly();
    void doubleClickIsOneClick_data();
    void doubleClickIsOneClick();

    void dragCarriesTheTagACopyWouldPut_data();
    void dragCarriesTheTagACopyWouldPut();
    void pressMoveRelease_data();
    void pressMoveRelease();

    void keys_data();
    void keys();
    void typedTextStartsAfreshAfterASecond();
    void heldCopyKeyCopiesOnce();
    void helpKeys_data();
    void helpKeys();
    void tellsThePreviewOfTheUser_data();
    void tellsThePreviewOfTheUser();

    void accessibleControls_data();
    void accessibleControls();
    void accessibleCells();
    void accessibleTable();
    void accessibleTreeHoldsEveryControl();
    void accessiblePresses_data();
    void accessiblePresses();

private:
    QStringList journalAfter(const std::function<void()> &action);

    // The window's controls, found by the names the window's description gives them.
    EmoticonGrid *grid() const { return control<EmoticonGrid>(*m_form, u"grid"_s); }
    EmoticonCell *cell(int index) const
    {
        return control<EmoticonCell>(*m_form, u"imgEmo(%1)"_s.arg(index));
    }
    ShapeBox *selectionMarker() const { return control<ShapeBox>(*m_form, u"shaSel"_s); }
    QWidget *previewPane() const { return control<QWidget>(*m_form, u"WB"_s); }
    QLabel *captionLabel() const { return control<QLabel>(*m_form, u"lblTip"_s); }
    PictureBox *copyButton() const { return control<PictureBox>(*m_form, u"imgOk"_s); }
    PictureBox *helpButton() const { return control<PictureBox>(*m_form, u"imgHelp"_s); }
    QFrame *notice() const { return control<QFrame>(*m_form, u"fraDone"_s); }
    PictureBox *noticePicture() const { return control<PictureBox>(*m_form, u"imgDone"_s); }
    QLabel *noticeText() const { return control<QLabel>(*m_form, u"Label2"_s); }
    QTimer *noticeTimer() const { return control<QTimer>(*m_form, u"tmrAdvOff"_s); }

    std::unique_ptr<FakeServices> m_fakes;
    std::unique_ptr<PickerWindow> m_form;
};

void TestPicker::init()
{
    m_fakes = std::make_unique<FakeServices>();
    m_form = std::make_unique<PickerWindow>(m_fakes->services, m_fakes->previewFactory);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestPicker::cleanup()
{
    m_form.reset();
    m_fakes.reset();
}

void TestPicker::window()
{
    QCOMPARE(m_form->windowTitle(), u"Norlap - Velquin"_s);
    QCOMPARE(m_form->size(), QSize(647, 302));
    QCOMPARE(m_form->palette().color(QPalette::Window), QColor(0x0000FF));
    QVERIFY(m_form->autoFillBackground());
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QCOMPARE(m_form->minimumSize(), QSize(0, 0)); // sizable
    QVERIFY(!m_form->windowIcon().isNull());
    QCOMPARE(m_form->windowIcon().availableSizes(),
             QList<QSize>({QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(64, 64)}));
}

void TestPicker::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("imgEmo(0)") << u"imgEmo(0)"_s << QRect(120, 120, 600, 600) << true << true;
    QTest::newRow("imgEmo(9)") << u"imgEmo(9)"_s << QRect(6600, 120, 600, 600) << true << true;
    QTest::newRow("imgEmo(10)") << u"imgEmo(10)"_s << QRect(120, 840, 600, 600) << true << true;
    QTest::newRow("imgEmo(50)") << u"imgEmo(50)"_s << QRect(120, 3720, 600, 600) << true << true;
    QTest::newRow("shaSel") << u"shaSel"_s << QRect(120, 120, 615, 615) << false << true;
    QTest::newRow("Label1") << u"Label1"_s << QRect(7560, 240, 2055, 375) << true << true;
    QTest::newRow("WB") << u"WB"_s << QRect(7560, 840, 2055, 1815) << true << true;
    QTest::newRow("lblTip") << u"lblTip"_s << QRect(7560, 2760, 2055, 375) << true << true;
    QTest::newRow("imgOk") << u"imgOk"_s << QRect(7560, 3720, 735, 735) << true << false;
    QTest::newRow("imgHelp") << u"imgHelp"_s << QRect(8880, 3720, 735, 735) << true << true;
    QTest::newRow("fraDone") << u"fraDone"_s << QRect(4680, 3720, 2535, 735) << false << true;
    // Inside the panel: shown with it.
    QTest::newRow("imgDone") << u"imgDone"_s << QRect(120, 0, 735, 735) << false << true;
    QTest::newRow("Label2") << u"Label2"_s << QRect(1080, 240, 1335, 375) << false << true;
}

void TestPicker::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, twips);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);

    auto *control = m_form->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), Twips::toPixels(twips));
    QCOMPARE(control->isVisible(), visible);
    QCOMPARE(control->isEnabled(), enabled);
}

void TestPicker::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QColor>("color");

    const QColor defaultText = QLabel().palette().color(QPalette::WindowText);
    QTest::newRow("Label1") << u"Label1"_s << u"ANTEPRIMA"_s << 14.25 << true << QColor(0x80FFFF);
    QTest::newRow("lblTip") << u"lblTip"_s << QString() << 9.75 << false << QColor(0xFFFF00);
    QTest::newRow("Label2") << u"Label2"_s << u"COPIATO !"_s << 12.0 << true << defaultText;
}

void TestPicker::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(qreal, pointSize);
    QFETCH(bool, bold);
    QFETCH(QColor, color);

    auto *label = m_form->findChild<QLabel *>(name);
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->font().family(), u"Arial"_s);
    QCOMPARE(label->font().pointSizeF(), pointSize);
    QCOMPARE(label->font().bold(), bold);
    QCOMPARE(label->palette().color(QPalette::WindowText), color);
    QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignTop);
    QVERIFY(!label->autoFillBackground());
}

void TestPicker::initialState()
{
    QVERIFY(m_form->chosen().gifUrl.isEmpty());
    QVERIFY(m_form->chosen().tag.isEmpty());
    QVERIFY(!noticeTimer()->isActive());
    QCOMPARE(noticeTimer()->interval(), 3000);
    QVERIFY(!noticeTimer()->isSingleShot());
    QCOMPARE(copyButton()->toolTip(), u"Copia il BBCode della Gif"_s);
    QCOMPARE(helpButton()->toolTip(), u"Che cosa devo fare ??"_s);
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
    QCOMPARE(noticePicture()->picture(), u":/ForumGif/Cool.gif"_s);
    QCOMPARE(notice()->palette().color(QPalette::Window), QColor(Qt::white));
    // Nothing loaded and nothing touched at start.
    QVERIFY(m_fakes->journal.isEmpty());
}

void TestPicker::cellsCarryTheCatalog()
{
    const QList<EmoticonCell *> cells
        = grid()->findChildren<EmoticonCell *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(cells.size(), int(EmoticonCatalog::Count));
    for (int i = 0; i < EmoticonCatalog::Count; ++i) {
        const EmoticonCell *cell = cells.at(i);
        QCOMPARE(cell, grid()->cell(i));
        QCOMPARE(cell->index(), i);
        QCOMPARE(cell->objectName(), u"imgEmo(%1)"_s.arg(i));
        QCOMPARE(cell->toolTip(), EmoticonCatalog::caption(i));
        QCOMPARE(cell->accessibleName(), EmoticonCatalog::caption(i));
        QCOMPARE(cell->picture(), EmoticonCatalog::picturePath(i));
        const QString address
            = EmoticonCatalog::defaultGifFolderUrl() + EmoticonCatalog::fileName(i) + u".gif"_s;
        QCOMPARE(cell->entry().gifUrl, address);
        QCOMPARE(cell->entry().tag, EmoticonCatalog::bbCode(address));
    }
    QCOMPARE(copyButton()->accessibleName(), copyButton()->toolTip());
    QCOMPARE(helpButton()->accessibleName(), helpButton()->toolTip());
}

// The build makes the pictures of the first frame with the code that would make them at
// start-up: the same files, scaled the same way, pixel for pixel, at every scale it made.
void TestPicker::picturesMadeAtBuildAreTheRunTimeOnes()
{
    const QList<BakedPictures::Plan> plan = BakedPictures::plan();
    const QList<QImage> &baked = BakedPictures::pictures();
    QCOMPARE(baked.size(), plan.size());
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const QImage atRunTime = makeStill(plan.at(i).file(), plan.at(i).deviceSize);
        QVERIFY2(baked.at(i) == atRunTime.convertToFormat(baked.at(i).format()),
                 qPrintable(plan.at(i).file()));
    }
    // Each control takes its own.
    for (int i = 0; i < EmoticonCatalog::Count; ++i)
        QCOMPARE(BakedPictures::cellStills(i).constFirst(), baked.at(i));
    QCOMPARE(BakedPictures::buttonStills(u":/icons/help.png"_s).constLast().size(), QSize(98, 98));
    QCOMPARE(BakedPictures::windowIcon().constLast().size(), QSize(64, 64));
}

void TestPicker::picturesFillTheirControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("densePicture");
    // Whether the generator drew the picture at exactly the control's device size, at scale 1
    // and at scale 2: then the control shows it pixel for pixel.
    QTest::addColumn<bool>("drawnAtSize");
    QTest::addColumn<bool>("denseDrawnAtSize");

    QTest::newRow("imgEmo(0)") << u"imgEmo(0)"_s << u":/ForumGif/Angel.gif"_s
                               << u":/ForumGif/Angel@2x.gif"_s << false << true;
    QTest::newRow("imgEmo(50)") << u"imgEmo(50)"_s << u":/ForumGif/Yes.gif"_s
                                << u":/ForumGif/Yes@2x.gif"_s << false << true;
    QTest::newRow("imgOk") << u"imgOk"_s << u":/icons/tick.png"_s << u":/icons/tick@2x.png"_s
                           << true << true;
    QTest::newRow("imgHelp") << u"imgHelp"_s << u":/icons/help.png"_s << u":/icons/help@2x.png"_s
                             << true << true;
}

// Each picture fills its control over the window's blue, at once on the first paint: exactly
// the generator's picture where it was drawn for that size (the tick at scale 1, a cell at
// scale 2), otherwise its picture for the screen scaled once to the device pixels.
void TestPicker::picturesFillTheirControls()
{
    QFETCH(QString, name);
    QFETCH(QString, picture);
    QFETCH(QString, densePicture);
    QFETCH(bool, drawnAtSize);
    QFETCH(bool, denseDrawnAtSize);

    auto *control = m_form->findChild<PictureBox *>(name);
    QVERIFY(control);
    // A cell under the pointer plays its animation; rest the pointer on an empty spot.
    QTest::mouseMove(m_form->windowHandle(), QPoint(300, 280));
    QTRY_VERIFY(!control->isPlaying());
    const qreal ratio = control->devicePixelRatioF();
    const QSize deviceSize = control->size() * ratio;
    QImage source(ratio > 1 ? densePicture : picture);
    source.setDevicePixelRatio(1); // an @2x file loads as a half-size picture
    if (ratio > 1 ? denseDrawnAtSize : drawnAtSize)
        QCOMPARE(source.size(), deviceSize);
    QImage expected(deviceSize, QImage::Format_RGB32);
    expected.fill(QColor(0x0000FF));
    QPainter(&expected).drawImage(
        0, 0, source.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));

    const QImage drawn = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(drawn.size(), deviceSize);
    int largestDifference = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QColor a = drawn.pixelColor(x, y);
            const QColor b = expected.pixelColor(x, y);
            largestDifference
                = std::max({largestDifference, std::abs(a.red() - b.red()),
                            std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        }
    }
    QVERIFY2(largestDifference <= 2, qPrintable(u"differs by %1"_s.arg(largestDifference)));
}

// The grid has the focus at start and keeps it under the mouse: only the preview pane takes the
// focus by a click. Tab and Shift+Tab go round the grid, the pane, the tick and the help button.
void TestPicker::focusGoesRoundByTabNotByClick()
{
    const auto widgets = m_form->findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (widget == previewPane() || previewPane()->isAncestorOf(widget))
            continue;
        QVERIFY2(!(widget->focusPolicy() & Qt::ClickFocus), qPrintable(widget->objectName()));
    }
    m_form->activateWindow();
    QTRY_VERIFY(grid()->hasFocus());
    QTest::mouseClick(cell(3), Qt::LeftButton);
    QTest::mouseClick(copyButton(), Qt::LeftButton);
    QVERIFY(grid()->hasFocus());

    const QList<QWidget *> round {grid(), previewPane(), copyButton(), helpButton()};
    for (int step = 1; step <= round.size(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), round.at(step % round.size()));
    }
    for (int step = round.size() - 1; step >= 0; --step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), round.at(step));
    }
}

// A dashed white outline just outside the focused control, once the keyboard has moved the
// focus: unlike the red marker, and never shown to a mouse user.
void TestPicker::focusCueShowsOnlyAfterTheKeyboardMovedIt()
{
    m_form->activateWindow();
    QTRY_VERIFY(grid()->hasFocus());
    const auto cueColours = [this](const QWidget *control) {
        const QRect around = control == grid() ? grid()->childrenRect().adjusted(-3, -3, 2, 2)
                                               : control->geometry().adjusted(-3, -3, 2, 2);
        const QImage window = m_form->grab().toImage();
        const qreal ratio = window.devicePixelRatio();
        QSet<QRgb> colours;
        for (int x = around.left(); x <= around.right(); ++x)
            colours << window.pixel(QPointF(QPointF(x, around.top()) * ratio).toPoint());
        return colours;
    };
    const QRgb blue = QColor(0x0000FF).rgb();
    const QRgb white = QColor(Qt::white).rgb();
    m_form->select(0);
    QVERIFY(!cueColours(grid()).contains(white));

    QTest::keyClick(grid(), Qt::Key_Tab);
    QTest::keyClick(previewPane(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), copyButton());
    QCOMPARE(cueColours(copyButton()), QSet<QRgb>({blue, white}));
    QCOMPARE(cueColours(previewPane()), QSet<QRgb>({blue}));

    QTest::keyClick(copyButton(), Qt::Key_Backtab);
    QTest::keyClick(previewPane(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), grid());
    QVERIFY(!cueColours(grid()).contains(QColor(Qt::red).rgb()));
    QVERIFY(cueColours(grid()).contains(white));
}

void TestPicker::markerIsDrawnAboveTheCells()
{
    const auto children = m_form->children();
    const auto marker = children.indexOf(selectionMarker());
    for (int i = 0; i < EmoticonCatalog::Count; ++i)
        QCOMPARE(cell(i)->parentWidget(), grid());
    QVERIFY(children.indexOf(grid()) < marker);
    QVERIFY(selectionMarker()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

void TestPicker::controlsKeepTheirPlacesOnResize()
{
    const QRect preview = previewPane()->geometry();
    const QRect lastCell = cell(EmoticonCatalog::Count - 1)->geometry();
    m_form->resize(900, 500);
    QTRY_COMPARE(m_form->size(), QSize(900, 500));
    QCOMPARE(previewPane()->geometry(), preview);
    QCOMPARE(cell(EmoticonCatalog::Count - 1)->geometry(), lastCell);
}

QStringList TestPicker::journalAfter(const std::function<void()> &action)
{
    m_fakes->journal.clear();
    action();
    return m_fakes->journal;
}

void TestPicker::selecting_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QPoint>("markerTwips");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("file");

    QTest::newRow("first") << 0 << QPoint(120, 120) << u"Angelo"_s << u"Angel.gif"_s;
    QTest::newRow("end of row") << 9 << QPoint(6600, 120) << u"Cotton Fiock"_s << u"Clean.gif"_s;
    QTest::newRow("lower-case name")
        << 29 << QPoint(6600, 1560) << u"Gongolarsi"_s << u"jingle.gif"_s;
    QTest::newRow("last, alone") << 50 << QPoint(120, 3720) << u"Si"_s << u"Yes.gif"_s;
}

void TestPicker::selecting()
{
    QFETCH(int, index);
    QFETCH(QPoint, markerTwips);
    QFETCH(QString, caption);
    QFETCH(QString, file);

    const QString address = EmoticonCatalog::defaultGifFolderUrl() + file;
    QCOMPARE(journalAfter([&] { m_form->select(index); }), QStringList {u"navigate "_s + address});

    QVERIFY(selectionMarker()->isVisible());
    QCOMPARE(selectionMarker()->geometry(),
             QRect(Twips::toPixels(markerTwips), Twips::toPixels(QSize(615, 615))));
    QCOMPARE(captionLabel()->text(), caption);
    QCOMPARE(m_form->chosen().gifUrl, address);
    QVERIFY(copyButton()->isEnabled());
    QCOMPARE(noticePicture()->picture(), EmoticonCatalog::picturePath(index));
    QVERIFY(!notice()->isVisible());
    // Formed on selecting, copied only by the tick.
    QCOMPARE(m_form->chosen().tag, EmoticonCatalog::bbCode(address));
    QCOMPARE(m_fakes->clipboard.text, u"text left by another program"_s);
}

void TestPicker::selectingByMouseClick()
{
    QTest::mouseClick(cell(7), Qt::LeftButton);
    QCOMPARE(captionLabel()->text(), u"Lui al cellulare"_s);
    QCOMPARE(selectionMarker()->pos(), Twips::toPixels(QPoint(5160, 120)));
    QCOMPARE(m_fakes->journal,
             QStringList {u"navigate "_s + EmoticonCatalog::defaultGifFolderUrl() + u"Cell.gif"_s});
}

void TestPicker::aChosenFolderFeedsThePreviewAndTheTag()
{
    const QString folder = u"https://other.forum/ForumGif/"_s;
    PickerWindow form(m_fakes->services, m_fakes->previewFactory, folder);
    form.select(29);
    form.copyTag();
    QCOMPARE(
        m_fakes->journal,
        QStringList({u"navigate "_s + folder + u"jingle.gif"_s, u"clipboard.clear"_s,
                     u"clipboard.setText "_s + EmoticonCatalog::bbCode(folder + u"jingle.gif"_s),
                     u"beep"_s}));
}

void TestPicker::selectingHidesTheNoticeAndStopsItsTimer()
{
    m_form->select(3);
    m_form->copyTag();
    QVERIFY(notice()->isVisible());
    QVERIFY(noticeTimer()->isActive());

    m_form->select(4);
    QVERIFY(!notice()->isVisible());
    QVERIFY(!noticeTimer()->isActive());
    QCOMPARE(noticePicture()->picture(), EmoticonCatalog::picturePath(4));
}

void TestPicker::selectingWhenThePreviewFailsKeepsTheSelection()
{
    m_fakes->failNavigate = true;
    m_form->select(21);

    QCOMPARE(m_form->chosen().gifUrl, EmoticonCatalog::defaultGifFolderUrl() + u"FPhone.gif"_s);
    QCOMPARE(captionLabel()->text(), u"Lei al cellulare"_s);
    QVERIFY(selectionMarker()->isVisible());
    QVERIFY(copyButton()->isEnabled());
    // The failure is not reported: selecting shows no message.
    QCOMPARE(m_fakes->journal, QStringList {u"navigate "_s + m_form->chosen().gifUrl});

    m_fakes->failNavigate = false;
    m_form->copyTag();
    QCOMPARE(m_fakes->clipboard.text, EmoticonCatalog::bbCode(m_form->chosen().gifUrl));
}

void TestPicker::selectingTheSameCellTwiceReloadsThePreview()
{
    m_form->select(30);
    const QRect marker = selectionMarker()->geometry();
    const QString address = m_form->chosen().gifUrl;
    QCOMPARE(journalAfter([&] { m_form->select(30); }), QStringList {u"navigate "_s + address});
    QCOMPARE(selectionMarker()->geometry(), marker);
    QCOMPARE(captionLabel()->text(), u"Karate"_s);
}

void TestPicker::disabledTickTakesNoMouseEvents()
{
    QTest::mousePress(copyButton(), Qt::LeftButton);
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
    QTest::mouseRelease(copyButton(), Qt::LeftButton);
    QTest::mouseClick(copyButton(), Qt::LeftButton);
    QVERIFY(m_fakes->journal.isEmpty());
    QCOMPARE(m_fakes->clipboard.text, u"text left by another program"_s);
    QVERIFY(!notice()->isVisible());

    // Nor a tooltip, which it shows once enabled.
    const auto askForTooltip = [this] {
        const QPoint centre = copyButton()->rect().center();
        QHelpEvent event(QEvent::ToolTip, centre, copyButton()->mapToGlobal(centre));
        QApplication::sendEvent(copyButton(), &event);
    };
    askForTooltip();
    QCoreApplication::processEvents();
    QVERIFY(!QToolTip::isVisible());
    m_form->select(0);
    askForTooltip();
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), u"Copia il BBCode della Gif"_s);
    QToolTip::hideText();
}

void TestPicker::tickLooksPressedWhileHeld_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestPicker::tickLooksPressedWhileHeld()
{
    QFETCH(Qt::MouseButton, button);
    m_form->select(0);
    m_fakes->journal.clear();

    QTest::mousePress(copyButton(), button);
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::FixedSingle);
    QTest::mouseRelease(copyButton(), button);
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
    // Only the left button copies.
    QCOMPARE(m_fakes->journal.isEmpty(), button != Qt::LeftButton);
}

void TestPicker::copying()
{
    m_form->select(0);
    const QString tag
        = EmoticonCatalog::bbCode(EmoticonCatalog::defaultGifFolderUrl() + u"Angel.gif"_s);

    QCOMPARE(journalAfter([&] { QTest::mouseClick(copyButton(), Qt::LeftButton); }),
             QStringList({u"clipboard.clear"_s, u"clipboard.setText "_s + tag, u"beep"_s}));
    QCOMPARE(m_form->chosen().tag, tag);
    QCOMPARE(m_fakes->clipboard.text, tag);
    QVERIFY(notice()->isVisible());
    QVERIFY(noticeText()->isVisible());
    QVERIFY(noticePicture()->isPlaying());
    QVERIFY(noticeTimer()->isActive());
    QCOMPARE(noticeTimer()->interval(), 3000);
}

void TestPicker::copyingAgainCopiesTheNewSelection()
{
    m_form->select(0);
    m_form->copyTag();
    m_form->select(1);
    m_form->copyTag();
    QCOMPARE(m_fakes->clipboard.text,
             EmoticonCatalog::bbCode(EmoticonCatalog::defaultGifFolderUrl() + u"Bad.gif"_s));
}

void TestPicker::copyingWhileTheNoticeShowsCopiesAndBeepsAgain()
{
    m_form->select(5);
    m_form->copyTag();
    const QStringList second = journalAfter([&] { m_form->copyTag(); });
    QCOMPARE(second.count(u"beep"_s), 1);
    QCOMPARE(second.first(), u"clipboard.clear"_s);
    QVERIFY(notice()->isVisible());
    QVERIFY(noticeTimer()->isActive());
}

void TestPicker::copyingWhenClearFails()
{
    m_form->select(0);
    m_form->copyTag();
    const QString firstTag = m_fakes->clipboard.text;
    m_form->select(1);
    m_fakes->clipboard.failClear = true;

    QCOMPARE(journalAfter([&] { m_form->copyTag(); }),
             QStringList({u"clipboard.clear"_s, u"errorReport clear failed"_s}));
    QCOMPARE(m_fakes->clipboard.text, firstTag);
    QVERIFY(!notice()->isVisible());
    QVERIFY(!noticeTimer()->isActive());
    // The selection survives the failure.
    QCOMPARE(m_form->chosen().gifUrl, EmoticonCatalog::defaultGifFolderUrl() + u"Bad.gif"_s);
    QVERIFY(copyButton()->isEnabled());
}

void TestPicker::copyingWhenSetTextFails()
{
    m_form->select(2);
    m_fakes->clipboard.failSetText = true;
    const QString tag
        = EmoticonCatalog::bbCode(EmoticonCatalog::defaultGifFolderUrl() + u"Basket.gif"_s);

    QCOMPARE(journalAfter([&] { m_form->copyTag(); }),
             QStringList({u"clipboard.clear"_s, u"clipboard.setText "_s + tag,
                          u"errorReport setText failed"_s}));
    QCOMPARE(m_form->chosen().tag, tag);
    QVERIFY(!notice()->isVisible());
    QVERIFY(!noticeTimer()->isActive());
    QVERIFY(selectionMarker()->isVisible());
}

void TestPicker::timerHidesTheNotice()
{
    m_form->select(12);
    m_form->copyTag();
    QVERIFY(notice()->isVisible());

    m_form->hideNotice();
    QVERIFY(!notice()->isVisible());
    QVERIFY(!noticeTimer()->isActive());
    QVERIFY(!noticePicture()->isPlaying());
    // The clipboard keeps the tag.
    QCOMPARE(m_fakes->clipboard.text, m_form->chosen().tag);
}

// The notice hides three seconds after the copy, never earlier: a coarse timer could fire up to
// 5 % early.
void TestPicker::noticeHidesThreeSecondsAfterTheCopyNeverEarly()
{
    QCOMPARE(noticeTimer()->timerType(), Qt::PreciseTimer);
    m_form->select(12);
    m_form->copyTag();
    // Started after the copy started the timer, so it never counts more than the notice showed.
    QElapsedTimer sinceCopy;
    sinceCopy.start();
    qint64 hiddenAfter = -1;
    connect(noticeTimer(), &QTimer::timeout, this, [&] {
        QVERIFY(!notice()->isVisible());
        hiddenAfter = sinceCopy.elapsed();
    });
    QTRY_VERIFY_WITH_TIMEOUT(hiddenAfter >= 0, 10000);
    QVERIFY2(hiddenAfter >= 3000, qPrintable(u"hidden after %1 ms"_s.arg(hiddenAfter)));
}

void TestPicker::doubleClickIsOneClick_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("calls");

    const QString address = EmoticonCatalog::defaultGifFolderUrl() + u"Bad.gif"_s;
    QTest::newRow("tick") << u"imgOk"_s
                          << QStringList(
                                 {u"clipboard.clear"_s,
                                  u"clipboard.setText "_s + EmoticonCatalog::bbCode(address),
                                  u"beep"_s});
    QTest::newRow("cell") << u"imgEmo(1)"_s << QStringList({u"navigate "_s + address});
}

// A double-click is a click followed by a double-click event: one copy, one beep, one load. A
// click after it is a click again.
void TestPicker::doubleClickIsOneClick()
{
    QFETCH(QString, control);
    QFETCH(QStringList, calls);
    m_form->select(1);
    m_fakes->journal.clear();
    auto *target = m_form->findChild<PictureBox *>(control);
    QVERIFY(target);
    const QPoint centre = target->mapTo(m_form.get(), target->rect().center());

    QTest::mouseDClick(m_form->windowHandle(), Qt::LeftButton, {}, centre);
    QCOMPARE(m_fakes->journal, calls);
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);

    m_fakes->journal.clear();
    // Past the double-click interval, so that this press is a new click.
    QTest::mouseClick(m_form->windowHandle(), Qt::LeftButton, {}, centre,
                      QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1);
    QCOMPARE(m_fakes->journal, calls);
}

void TestPicker::dragCarriesTheTagACopyWouldPut_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("index");

    QTest::newRow("built-in folder, first cell") << EmoticonCatalog::defaultGifFolderUrl() << 0;
    QTest::newRow("chosen folder, cell 29") << u"https://other.forum/ForumGif/"_s << 29;
    QTest::newRow("chosen folder, last cell") << u"https://other.forum/ForumGif/"_s << 50;
}

// Exactly the tag a copy of the same cell puts on the clipboard, as plain text and nothing else
// (a list of addresses would make a browser open the GIF instead of inserting the text).
void TestPicker::dragCarriesTheTagACopyWouldPut()
{
    QFETCH(QString, folder);
    QFETCH(int, index);
    PickerWindow form(m_fakes->services, m_fakes->previewFactory, folder);
    form.select(index);
    form.copyTag();

    const std::unique_ptr<QMimeData> data(
        control<EmoticonCell>(form, u"imgEmo(%1)"_s.arg(index))->dragData());
    QCOMPARE(data->formats(), QStringList {u"text/plain"_s});
    QCOMPARE(data->text(), m_fakes->clipboard.text);
    QVERIFY(!data->hasUrls());
}

void TestPicker::pressMoveRelease_data()
{
    QTest::addColumn<int>("distance");
    QTest::addColumn<bool>("clicks");

    const int dragDistance = QApplication::startDragDistance();
    QTest::newRow("still") << 0 << true;
    QTest::newRow("short of the drag distance") << dragDistance - 1 << true;
    QTest::newRow("a drag") << dragDistance << false;
    QTest::newRow("a long drag") << dragDistance * 4 << false;
}

// A press and release on a cell that stays within the drag distance is a click; a longer move
// is a drag, which changes neither the selection, nor the notice, nor the clipboard.
void TestPicker::pressMoveRelease()
{
    QFETCH(int, distance);
    QFETCH(bool, clicks);
    m_form->select(3);
    m_form->copyTag();
    const QString clipboard = m_fakes->clipboard.text;
    m_fakes->journal.clear();

    EmoticonCell *pressed = cell(7);
    const QPoint from(5, 5);
    QTest::mousePress(pressed, Qt::LeftButton, {}, from);
    for (int step = 1; step <= distance; ++step)
        QTest::mouseMove(pressed, from + QPoint(step, 0));
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, from + QPoint(distance, 0));

    QCOMPARE(grid()->selectedIndex(), clicks ? 7 : 3);
    QCOMPARE(m_fakes->journal.isEmpty(), !clicks);
    QCOMPARE(notice()->isVisible(), !clicks);
    QCOMPARE(m_fakes->clipboard.text, clipboard);

    // The next press and release is a click again.
    QTest::mouseClick(cell(9), Qt::LeftButton);
    QCOMPARE(grid()->selectedIndex(), 9);
}

void TestPicker::keys_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("start");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("copies");

    const auto row = [](const char *name, const QString &focus, int start, QKeySequence keys,
                        int selected, bool copies = false) {
        QTest::newRow(name) << focus << start << keys << selected << copies;
    };
    const QString pane = u"WB"_s;
    const QKeySequence keypadDown(QKeyCombination(Qt::KeypadModifier, Qt::Key_Down));
    const QKeySequence keypadEnter(QKeyCombination(Qt::KeypadModifier, Qt::Key_Enter));

    // Before any selection the first arrow selects the first cell.
    row("down, nothing selected", pane, -1, Qt::Key_Down, 0);
    row("up, nothing selected", pane, -1, Qt::Key_Up, 0);
    row("left, nothing selected", pane, -1, Qt::Key_Left, 0);
    row("right, nothing selected", pane, -1, Qt::Key_Right, 0);
    // Ten columns; left and right run on across the rows.
    row("right", pane, 7, Qt::Key_Right, 8);
    row("right off a row's end", pane, 9, Qt::Key_Right, 10);
    row("left off a row's start", pane, 10, Qt::Key_Left, 9);
    row("left at the first cell", pane, 0, Qt::Key_Left, 0);
    row("right at the last cell", pane, 50, Qt::Key_Right, 50);
    row("down", pane, 3, Qt::Key_Down, 13);
    row("down to the last row", pane, 40, Qt::Key_Down, 50);
    row("down where the last row is empty", pane, 45, Qt::Key_Down, 45);
    row("up from the last row", pane, 50, Qt::Key_Up, 40);
    row("up at the first row", pane, 5, Qt::Key_Up, 5);
    row("keypad down", pane, 0, keypadDown, 10);
    row("home", pane, 37, Qt::Key_Home, 0);
    row("end", pane, 3, Qt::Key_End, 50);
    row("two arrows", pane, 0, QKeySequence(Qt::Key_Right, Qt::Key_Down), 11);
    row("ctrl+down moves nothing", pane, 3, QKeySequence(Qt::CTRL | Qt::Key_Down), 3);
    // Whatever control holds the focus.
    row("down, grid focused", u"grid"_s, 3, Qt::Key_Down, 13);
    row("down, tick focused", u"imgOk"_s, 3, Qt::Key_Down, 13);
    row("down, help focused", u"imgHelp"_s, 3, Qt::Key_Down, 13);

    // Typing goes to the next caption that starts with what was typed.
    row("b", pane, -1, Qt::Key_B, 4); // Boccaccia
    row("ba", pane, -1, QKeySequence(Qt::Key_B, Qt::Key_A), 31); // Bacio
    row("b after Bleah", pane, 5, Qt::Key_B, 31);
    row("b after Bacio wraps round", pane, 31, Qt::Key_B, 4);
    row("bb steps to the second b", pane, -1, QKeySequence(Qt::Key_B, Qt::Key_B), 5);
    row("capitals", pane, -1, QKeySequence(Qt::SHIFT | Qt::Key_O, Qt::SHIFT | Qt::Key_H), 37);
    row("c'e finds C'è", pane, -1, QKeySequence(Qt::Key_C, Qt::Key_Apostrophe, Qt::Key_E), 18);
    row("no caption starts so", pane, 3, QKeySequence(Qt::Key_Z), 3);
    row("typed, tick focused", u"imgOk"_s, 3, QKeySequence(Qt::Key_G, Qt::Key_H), 22);

    // Return, keypad Enter, Space and Ctrl+C copy, as the tick does; nothing before a selection.
    row("return", pane, 0, Qt::Key_Return, 0, true);
    row("keypad enter", pane, 0, keypadEnter, 0, true);
    row("space", pane, 0, Qt::Key_Space, 0, true);
    row("ctrl+c", pane, 0, QKeySequence::Copy, 0, true);
    row("ctrl+c, grid focused", u"grid"_s, 21, QKeySequence::Copy, 21, true);
    row("return, tick focused", u"imgOk"_s, 21, Qt::Key_Return, 21, true);
    row("space, tick focused", u"imgOk"_s, 21, Qt::Key_Space, 21, true);
    row("ctrl+c, help focused", u"imgHelp"_s, 29, QKeySequence::Copy, 29, true);
    row("return, nothing selected", pane, -1, Qt::Key_Return, -1);
    row("ctrl+c, nothing selected", pane, -1, QKeySequence::Copy, -1);
    row("arrow then return", pane, -1, QKeySequence(Qt::Key_End, Qt::Key_Return), 50, true);
}

// A key does what a click does: the same handler selects, the tick's own handlers copy.
void TestPicker::keys()
{
    QFETCH(QString, focus);
    QFETCH(int, start);
    QFETCH(QKeySequence, keys);
    QFETCH(int, selected);
    QFETCH(bool, copies);

    if (start >= 0) {
        m_form->select(start);
        // The notice shows, so that a move is seen to hide it.
        m_form->copyTag();
    }
    m_form->activateWindow();
    QTRY_VERIFY(m_form->isActiveWindow());
    auto *focused = m_form->findChild<QWidget *>(focus);
    focused->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), focused);
    m_fakes->journal.clear();

    QTest::keySequence(focused, keys);

    QCOMPARE(grid()->selectedIndex(), selected);
    // Each move selects through the click handler; the last one loads the selection's preview.
    QStringList navigations = m_fakes->journal.filter(u"navigate "_s);
    m_fakes->journal.removeIf([](const QString &call) { return call.startsWith(u"navigate "_s); });
    if (selected >= 0) {
        const QString address = EmoticonCatalog::gifAddress(EmoticonCatalog::defaultGifFolderUrl(),
                                                            EmoticonCatalog::fileName(selected));
        QCOMPARE(m_form->chosen().gifUrl, address);
        QCOMPARE(captionLabel()->text(), EmoticonCatalog::caption(selected));
        QCOMPARE(selectionMarker()->pos(),
                 Twips::toPixels(EmoticonCatalog::cellRect(selected).topLeft()));
        QCOMPARE(navigations.isEmpty() ? QString() : navigations.last(),
                 selected != start ? u"navigate "_s + address : QString());
        // Moving through the grid takes the focus into it.
        QCOMPARE(QApplication::focusWidget(), selected != start ? grid() : focused);
    } else {
        QVERIFY(navigations.isEmpty());
    }
    if (copies) {
        // The tick looks pressed for a moment, then copies as a click does.
        QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::FixedSingle);
        const QString tag = EmoticonCatalog::bbCode(m_form->chosen().gifUrl);
        QTRY_COMPARE(m_fakes->journal,
                     QStringList({u"clipboard.clear"_s, u"clipboard.setText "_s + tag, u"beep"_s}));
        QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
        QVERIFY(notice()->isVisible());
        QVERIFY(noticeTimer()->isActive());
    } else {
        QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
        QVERIFY(m_fakes->journal.isEmpty());
        // A move hides the notice and stops its timer; a key that moves nothing leaves them.
        const bool noticeStays = start >= 0 && selected == start;
        QCOMPARE(notice()->isVisible(), noticeStays);
        QCOMPARE(noticeTimer()->isActive(), noticeStays);
    }
}

void TestPicker::typedTextStartsAfreshAfterASecond()
{
    auto *reset = grid()->findChild<QTimer *>(u"typeAheadReset"_s);
    QVERIFY(reset);
    QCOMPARE(reset->interval(), 1000);
    QTest::keyClick(previewPane(), Qt::Key_B);
    QCOMPARE(captionLabel()->text(), u"Boccaccia"_s);
    QTRY_VERIFY_WITH_TIMEOUT(!reset->isActive(), 3000);
    // "a" alone now, not "ba".
    QTest::keyClick(grid(), Qt::Key_A);
    QCOMPARE(captionLabel()->text(), u"Applauso"_s);
}

void TestPicker::heldCopyKeyCopiesOnce()
{
    m_form->select(8);
    m_fakes->journal.clear();
    for (bool repeat : {false, true, true, true}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, u"\r"_s, repeat);
        QApplication::sendEvent(previewPane(), &press);
    }
    QTRY_COMPARE(m_fakes->journal.count(u"beep"_s), 1);
    QTRY_COMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::None);
    QCOMPARE(m_fakes->journal.count(u"beep"_s), 1);
}

void TestPicker::tellsThePreviewOfTheUser_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("told");
    QTest::addColumn<bool>("moved");
    // The window system enters and activates a window as it opens it: only keys and the
    // pointer's moves are the user's own hand.
    QTest::newRow("window activated") << u"activate"_s << true << false;
    QTest::newRow("pointer over a cell") << u"enter imgEmo(12)"_s << true << false;
    QTest::newRow("pointer over the grid") << u"enter grid"_s << true << false;
    QTest::newRow("pointer moving") << u"move"_s << true << true;
    QTest::newRow("key on the grid") << u"key grid"_s << true << true;
    QTest::newRow("key on the preview") << u"key WB"_s << true << true;
    QTest::newRow("key on the help button") << u"key imgHelp"_s << true << true;
    // The notice's timer is not the user.
    QTest::newRow("notice timer") << u"timer"_s << false << false;
}

void TestPicker::tellsThePreviewOfTheUser()
{
    QFETCH(QString, what);
    QFETCH(bool, told);
    QFETCH(bool, moved);
    const QString target = what.section(u' ', 1);
    // Another window has the user first.
    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    m_fakes->userActiveCalls = 0;
    m_fakes->userMovedCalls = 0;
    if (what == u"activate"_s) {
        m_form->activateWindow();
        QTRY_VERIFY(m_form->isActiveWindow());
    } else if (what == u"move"_s) {
        QTest::mouseMove(m_form->windowHandle(), QPoint(300, 200));
    } else if (what.startsWith(u"enter"_s)) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(m_form->findChild<QWidget *>(target), &enter);
    } else if (what.startsWith(u"key"_s)) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
        QApplication::sendEvent(m_form->findChild<QWidget *>(target), &press);
    } else {
        m_form->select(3);
        m_form->copyTag();
        m_fakes->userActiveCalls = 0;
        m_fakes->userMovedCalls = 0;
        QTRY_VERIFY(notice()->isHidden());
    }
    QCOMPARE(m_fakes->userActiveCalls > 0, told);
    QCOMPARE(m_fakes->userMovedCalls > 0, moved);
}

void TestPicker::helpKeys_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QKeySequence>("key");

    QTest::newRow("F1, pane focused") << u"WB"_s << QKeySequence(Qt::Key_F1);
    QTest::newRow("F1, grid focused") << u"grid"_s << QKeySequence(Qt::Key_F1);
    // The focused help button answers Space and Return as any button does.
    QTest::newRow("space, help focused") << u"imgHelp"_s << QKeySequence(Qt::Key_Space);
    QTest::newRow("return, help focused") << u"imgHelp"_s << QKeySequence(Qt::Key_Return);
}

void TestPicker::helpKeys()
{
    QFETCH(QString, focus);
    QFETCH(QKeySequence, key);

    m_form->select(0);
    m_fakes->journal.clear();
    auto *focused = m_form->findChild<QWidget *>(focus);
    focused->setFocus(Qt::TabFocusReason);

    // The help window is modal: it is closed from inside its own event loop.
    QString opened;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            opened = modal->objectName();
            modal->close();
        }
    });
    closer.start(10);
    QTest::keySequence(focused, key);
    QTRY_COMPARE(opened, u"frmVelquinHelp"_s);
    // Nothing copied.
    QVERIFY(m_fakes->journal.isEmpty());
}

namespace {

QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

} // namespace

void TestPicker::accessibleControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("pressable");

    QTest::newRow("window") << u"frmVelquin"_s << QAccessible::Window << u"Norlap - Velquin"_s
                            << true << false;
    QTest::newRow("grid") << u"grid"_s << QAccessible::Table << u"Emoticon"_s << true << false;
    QTest::newRow("tick") << u"imgOk"_s << QAccessible::PushButton << u"Copia il BBCode della Gif"_s
                          << false << true;
    QTest::newRow("help") << u"imgHelp"_s << QAccessible::PushButton << u"Che cosa devo fare ??"_s
                          << true << true;
    QTest::newRow("preview") << u"WB"_s << QAccessible::Graphic << u"Anteprima"_s << true << false;
    QTest::newRow("notice") << u"fraDone"_s << QAccessible::Notification << u"COPIATO !"_s << true
                            << false;
}

void TestPicker::accessibleControls()
{
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(bool, pressable);

    QWidget *control
        = name == m_form->objectName() ? m_form.get() : m_form->findChild<QWidget *>(name);
    QAccessibleInterface *interface = accessible(control);
    QVERIFY(interface);
    QCOMPARE(interface->role(), role);
    QCOMPARE(interface->text(QAccessible::Name), text);
    QCOMPARE(!interface->state().disabled, enabled);
    QCOMPARE(interface->actionInterface()->actionNames().contains(
                 QAccessibleActionInterface::pressAction()),
             pressable);
    if (control != m_form.get())
        QCOMPARE(interface->parent()->object(), control->parentWidget());
}

void TestPicker::accessibleCells()
{
    QAccessibleInterface *gridAccess = accessible(grid());
    QCOMPARE(gridAccess->childCount(), int(EmoticonCatalog::Count));
    previewPane()->setFocus(Qt::OtherFocusReason);
    m_form->select(29);
    for (int i = 0; i < EmoticonCatalog::Count; ++i) {
        QAccessibleInterface *cellAccess = gridAccess->child(i);
        QCOMPARE(cellAccess->object(), cell(i));
        QCOMPARE(gridAccess->indexOfChild(cellAccess), int(i));
        QCOMPARE(cellAccess->role(), QAccessible::Cell);
        // The caption once: no file name, no tooltip again as a description.
        QCOMPARE(cellAccess->text(QAccessible::Name), EmoticonCatalog::caption(i));
        QCOMPARE(cellAccess->text(QAccessible::Description), QString());
        QCOMPARE(cellAccess->tableCellInterface()->rowIndex(), i / 10);
        QCOMPARE(cellAccess->tableCellInterface()->columnIndex(), i % 10);
        QCOMPARE(cellAccess->tableCellInterface()->isSelected(), i == 29);
        QCOMPARE(cellAccess->tableCellInterface()->table()->object(), grid());
        QVERIFY(cellAccess->state().focusable);
        QVERIFY(cellAccess->state().selectable);
        QCOMPARE(cellAccess->state().selected, i == 29);
        QVERIFY(!cellAccess->state().focused);
    }
    // Once the grid has the focus, the selected cell has it for assistive tools.
    QVERIFY(!gridAccess->focusChild());
    m_form->activateWindow();
    grid()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(grid()->hasFocus());
    QCOMPARE(gridAccess->focusChild()->object(), cell(29));
    QVERIFY(gridAccess->child(29)->state().focused);
    QCOMPARE(accessible(previewPane())->text(QAccessible::Description), u"Gongolarsi"_s);
}

// Six rows of ten, the last with one cell: a screen reader says where the user is.
void TestPicker::accessibleTable()
{
    QAccessibleInterface *gridAccess = accessible(grid());
    QVERIFY(!gridAccess->text(QAccessible::Description).isEmpty());
    QAccessibleTableInterface *table = gridAccess->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 6);
    QCOMPARE(table->columnCount(), 10);
    QCOMPARE(table->cellAt(0, 0)->object(), cell(0));
    QCOMPARE(table->cellAt(2, 9)->object(), cell(29));
    QCOMPARE(table->cellAt(5, 0)->object(), cell(50));
    for (const auto &[row, column] : {std::pair {5, 1}, {6, 0}, {0, 10}, {-1, 0}, {0, -1}})
        QVERIFY2(!table->cellAt(row, column), qPrintable(u"%1, %2"_s.arg(row).arg(column)));

    QCOMPARE(table->selectedCellCount(), 0);
    m_form->select(29);
    QCOMPARE(table->selectedCellCount(), 1);
    QCOMPARE(table->selectedCells().constFirst()->object(), cell(29));
}

void TestPicker::accessibleTreeHoldsEveryControl()
{
    // The file names live in the cells' entries: no hidden list of them, nor any list at all.
    QVERIFY(!m_form->findChild<QWidget *>(u"lstEmo"_s));
    QVERIFY(m_form->findChildren<QListWidget *>().isEmpty());
    QAccessibleInterface *window = accessible(m_form.get());
    QList<QAccessibleInterface *> pending {window};
    int seen = 0;
    while (!pending.isEmpty()) {
        QAccessibleInterface *interface = pending.takeFirst();
        ++seen;
        auto *widget = qobject_cast<QWidget *>(interface->object());
        QVERIFY(widget);
        QVERIFY(!qobject_cast<QListWidget *>(widget));
        for (int i = 0; i < interface->childCount(); ++i) {
            QCOMPARE(interface->child(i)->parent()->object(), interface->object());
            pending << interface->child(i);
        }
    }
    // Everything is there: the window, its controls, the grid's cells, the notice's two.
    QCOMPARE(seen, 1 + int(m_form->findChildren<QWidget *>().size()));
}

void TestPicker::accessiblePresses_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("press") << QAccessibleActionInterface::pressAction();
    QTest::newRow("set focus") << QAccessibleActionInterface::setFocusAction();
}

// A cell's press selects it as a click does; the tick's press then copies as a click does.
void TestPicker::accessiblePresses()
{
    QFETCH(QString, action);
    QAccessibleInterface *cellAccess = accessible(grid())->child(7);
    cellAccess->actionInterface()->doAction(action);
    QTRY_COMPARE(captionLabel()->text(), u"Lui al cellulare"_s);
    QVERIFY(cellAccess->state().selected);
    QCOMPARE(m_fakes->journal, QStringList {u"navigate "_s + m_form->chosen().gifUrl});

    m_fakes->journal.clear();
    accessible(copyButton())
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(copyButton()->borderStyle(), PictureBox::BorderStyle::FixedSingle);
    QTRY_COMPARE(m_fakes->journal.size(), 3);
    QCOMPARE(m_fakes->journal.constLast(), u"beep"_s);
    QCOMPARE(m_fakes->clipboard.text, EmoticonCatalog::bbCode(m_form->chosen().gifUrl));
}

QTEST_MAIN(TestPicker)
#include "tst_picker.moc"
