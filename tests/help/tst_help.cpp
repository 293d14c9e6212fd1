// SPDX-License-Identifier: MIT
// Clicks go through the window system's path, where a modal window blocks input to the others.
#define QTEST_QPA_MOUSE_HANDLING
// Qt's own hook for tests of the pixmap cache: how much it holds.
#define Q_TEST_QPIXMAPCACHE

#include "fakes/fakeservices.h"
#include "help/helpwindow.h"
#include "picker/pickerwindow.h"
#include "widgets/picturebox.h"
#include "widgets/shapes.h"
#include "widgets/twips.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPixmapCache>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A message box that cannot be shown.
struct FailingMessageBox : MessageBox
{
    void exclamation(const QString &, const QString &) override
    {
        throw RuntimeError(u"no message box"_s);
    }
};

QList<HelpWindow *> openHelpWindows()
{
    QList<HelpWindow *> windows;
    const auto topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        if (auto *help = qobject_cast<HelpWindow *>(widget))
            windows << help;
    }
    return windows;
}

// A control of a window by its object name; a name that is not there ends the run at once.
template<typename T> T *control(const QObject &window, const QString &name)
{
    auto *found = window.findChild<T *>(name);
    if (!found)
        qFatal("%s has no control %s", qPrintable(window.objectName()), qPrintable(name));
    return found;
}

// The help window's controls, by the names the window's description gives them.
QLabel *purposeText(const HelpWindow &help)
{
    return control<QLabel>(help, u"Label2"_s);
}

PictureBox *smallTick(const HelpWindow &help)
{
    return control<PictureBox>(help, u"Image1"_s);
}

LineShape *ruleLine(const HelpWindow &help, const QString &name)
{
    return control<LineShape>(help, name);
}

QPushButton *closeButton(const HelpWindow &help)
{
    return control<QPushButton>(help, u"cmdExit"_s);
}

} // namespace

class TestHelp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void centring_data();
    void centring();

    void window();
    void labels_data();
    void labels();
    void doubleSpaceIsShown();
    void tickPicture();
    void linesAndBackground();
    void exitButton();
    void onlyTheExitButtonTakesFocus();
    void enterKeepsTheWindowOpen_data();
    void enterKeepsTheWindowOpen();
    void exitButtonCloseBoxAndEscapeClose();
    void tickShowsTheMessageOnly();
    void tickFailureGoesToTheErrorReport();
    void centresOnThePickerBeforeShowing();
    void centresAgainOnceTheFrameIsKnown();

    void helpButtonOpensTheWindowModally();
    void everyOpeningCentresAnew();
    void openingAgainLeavesNothingInThePictureCache();

private:
    // Clicks the picker's help button and runs `act` while the help window is open; the help
    // window is closed afterwards whatever `act` did.
    void whileHelpIsOpen(const std::function<void(HelpWindow &)> &act);

    PictureBox *helpButton() const { return control<PictureBox>(*m_picker, u"imgHelp"_s); }

    std::unique_ptr<FakeServices> m_fakes;
    std::unique_ptr<PickerWindow> m_picker;
};

void TestHelp::init()
{
    m_fakes = std::make_unique<FakeServices>();
    m_picker = std::make_unique<PickerWindow>(m_fakes->services, m_fakes->previewFactory);
    m_picker->move(100, 50);
    m_picker->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_picker.get()));
}

void TestHelp::cleanup()
{
    m_picker.reset();
    m_fakes.reset();
    QVERIFY(openHelpWindows().isEmpty());
}

void TestHelp::centring_data()
{
    QTest::addColumn<float>("pickerLeft");
    QTest::addColumn<float>("pickerTop");
    QTest::addColumn<float>("pickerWidth");
    QTest::addColumn<float>("pickerHeight");
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("height");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("top");

    QTest::newRow("picker at 1000, 2000")
        << 1000.f << 2000.f << 9825.f << 5040.f << 4770.f << 4065.f << 3527.5f << 2487.5f;
    QTest::newRow("picker moved") << 4000.f << 600.f << 9825.f << 5040.f << 4770.f << 4065.f
                                  << 6527.5f << 1087.5f;
    QTest::newRow("odd sizes keep half twips")
        << 7.f << 3.f << 101.f << 77.f << 50.f << 31.f << 32.5f << 26.f;
    QTest::newRow("help larger than picker, no clamping")
        << 0.f << 0.f << 3000.f << 2000.f << 4770.f << 4065.f << -885.f << -1032.5f;
    // Halves taken in single precision would lose the quarter twips on the way.
    QTest::newRow("halves in double precision")
        << 0.25f << 0.25f << 16777215.f << 16777215.f << 0.5f << 0.5f << 8388607.5f << 8388607.5f;
    // 25165822.5 has no single-precision value: the result is rounded when assigned.
    QTest::newRow("rounded to single precision")
        << 16777215.f << 1.f << 16777215.f << 2.f << 0.f << 0.f << 25165822.f << 2.f;
}

void TestHelp::centring()
{
    QFETCH(float, pickerLeft);
    QFETCH(float, pickerTop);
    QFETCH(float, pickerWidth);
    QFETCH(float, pickerHeight);
    QFETCH(float, width);
    QFETCH(float, height);
    QFETCH(float, left);
    QFETCH(float, top);

    const CentredPosition position
        = centredOn({pickerLeft, pickerTop, pickerWidth, pickerHeight}, width, height);
    // Compared as doubles: a float comparison would let a difference of half a twip pass.
    QCOMPARE(double(position.left), double(left));
    QCOMPARE(double(position.top), double(top));
}

void TestHelp::window()
{
    HelpWindow help(*m_picker, m_fakes->services);
    QCOMPARE(help.objectName(), u"frmVelquinHelp"_s);
    QCOMPARE(help.windowTitle(), u"Velquin - Come Funziona ?"_s);
    QVERIFY(!help.parentWidget());
    QCOMPARE(help.windowModality(), Qt::ApplicationModal);
    QCOMPARE(help.size(), QSize(312, 239));
    QCOMPARE(help.minimumSize(), QSize(312, 239));
    QCOMPARE(help.maximumSize(), QSize(312, 239));
    QVERIFY(!help.isSizeGripEnabled());
    const Qt::WindowFlags flags = help.windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));
    QCOMPARE(help.palette().color(QPalette::Window), QColor(0x0000FF));
    QVERIFY(help.autoFillBackground());

    const QIcon icon = help.windowIcon();
    // The help button's picture at its own size.
    const QImage button(helpButton()->picture());
    QVERIFY(icon.availableSizes().contains(button.size()));
    QCOMPARE(
        icon.pixmap(button.size()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
        button.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TestHelp::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<Qt::Alignment>("alignment");

    const QColor orange(0xFF8000);
    const QColor cyan(0x80FFFF);
    // Headings are the bold ones, and they are underlined too.
    QTest::newRow("Label1") << u"Label1"_s << QRect(120, 120, 4455, 255) << u"A COSA SERVE"_s
                            << 9.75 << true << orange << Qt::Alignment(Qt::AlignHCenter);
    QTest::newRow("Label2")
        << u"Label2"_s << QRect(120, 480, 4455, 615)
        << u"Velquin è un piccolo programma che vi permetterà di ottenere in tempo reale il "
           u"BBCode per visualizzare  le gif proposte, pronto per essere incollato nei vostri "
           u"post."_s
        << 8.25 << false << cyan << Qt::Alignment(Qt::AlignHCenter);
    QTest::newRow("Label3") << u"Label3"_s << QRect(120, 1320, 4455, 255) << u"COME SI USA"_s
                            << 9.75 << true << orange << Qt::Alignment(Qt::AlignHCenter);
    QTest::newRow("Label4")
        << u"Label4"_s << QRect(120, 1680, 4455, 495)
        << u"Usarlo è davvero semplicissimo ! ... Basta selezionare la gif voluta che verrà "
           u"mostrata in anteprima."_s
        << 8.25 << false << cyan << Qt::Alignment(Qt::AlignHCenter);
    QTest::newRow("Label5") << u"Label5"_s << QRect(120, 2160, 3855, 255)
                            << u"Fatto questo vi basterà cliccare sul segno di spunta"_s << 8.25
                            << false << cyan << Qt::Alignment(Qt::AlignLeft);
    QTest::newRow("Label6")
        << u"Label6"_s << QRect(120, 2400, 3855, 735)
        << u"che trovate in basso, e il relativo BBCode verrà copiato ! A questo punto "
           u"incollatelo con CTRL V nel vostro post ed il gioco è fatto !"_s
        << 8.25 << false << cyan << Qt::Alignment(Qt::AlignLeft);
}

void TestHelp::labels()
{
    QFETCH(QString, name);
    QFETCH(QRect, twips);
    QFETCH(QString, text);
    QFETCH(qreal, pointSize);
    QFETCH(bool, bold);
    QFETCH(QColor, color);
    QFETCH(Qt::Alignment, alignment);

    HelpWindow help(*m_picker, m_fakes->services);
    auto *label = help.findChild<QLabel *>(name);
    QVERIFY(label);
    QCOMPARE(label->geometry(), Twips::toPixels(twips));
    QCOMPARE(label->text(), text);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->font().family(), u"Arial"_s);
    QCOMPARE(label->font().pointSizeF(), pointSize);
    QCOMPARE(label->font().bold(), bold);
    QCOMPARE(label->font().underline(), bold);
    QCOMPARE(label->palette().color(QPalette::WindowText), color);
    QCOMPARE(label->alignment() & Qt::AlignHorizontal_Mask, alignment);
    QVERIFY(label->wordWrap());
    QVERIFY(!label->autoFillBackground());
}

void TestHelp::doubleSpaceIsShown()
{
    // A label that squeezed repeated spaces would draw both texts alike.
    HelpWindow help(*m_picker, m_fakes->services);
    const QImage shown = purposeText(help)->grab().toImage();
    QString squeezed = purposeText(help)->text();
    squeezed.replace(u"visualizzare  le"_s, u"visualizzare le"_s);
    QVERIFY(squeezed != purposeText(help)->text());
    purposeText(help)->setText(squeezed);
    QVERIFY(purposeText(help)->grab().toImage() != shown);
}

void TestHelp::tickPicture()
{
    HelpWindow help(*m_picker, m_fakes->services);
    QCOMPARE(smallTick(help)->objectName(), u"Image1"_s);
    QCOMPARE(smallTick(help)->geometry(), Twips::toPixels(QRect(4080, 2160, 375, 375)));
    // The tick button's picture, drawn for the space inside the border, at scale 1 and 2.
    QCOMPARE(smallTick(help)->picture(), u":/icons/tick-small.png"_s);
    const QSize inside = smallTick(help)->size() - QSize(2, 2);
    QCOMPARE(QImage(smallTick(help)->picture()).size(), inside);
    QCOMPARE(QImage(u":/icons/tick-small@2x.png"_s).size(), inside * 2);
    QCOMPARE(smallTick(help)->borderStyle(), PictureBox::BorderStyle::FixedSingle);
}

void TestHelp::linesAndBackground()
{
    HelpWindow help(*m_picker, m_fakes->services);
    QCOMPARE(ruleLine(help, u"Line1"_s)->objectName(), u"Line1"_s);
    QCOMPARE(ruleLine(help, u"Line2"_s)->objectName(), u"Line2"_s);
    QCOMPARE(ruleLine(help, u"Line1"_s)->geometry(), QRect(0, 80, 312, 1));
    QCOMPARE(ruleLine(help, u"Line2"_s)->geometry(), QRect(0, 208, 312, 1));

    const QImage drawn = help.grab().toImage();
    const QColor rule(0xC0C0FF);
    for (int x : {0, 150, 311}) {
        QCOMPARE(drawn.pixelColor(x, 80), rule);
        QCOMPARE(drawn.pixelColor(x, 208), rule);
    }
    QCOMPARE(drawn.pixelColor(1, 1), QColor(0x0000FF));
    QCOMPARE(drawn.pixelColor(300, 150), QColor(0x0000FF));
}

void TestHelp::exitButton()
{
    HelpWindow help(*m_picker, m_fakes->services);
    QCOMPARE(closeButton(help)->objectName(), u"cmdExit"_s);
    QCOMPARE(closeButton(help)->geometry(), Twips::toPixels(QRect(120, 3240, 4455, 255)));
    QCOMPARE(closeButton(help)->text(), u"ma è facilissimo ! chi se lo aspettava ???"_s);
    // The button's MS Sans Serif is shown in the face of every other text.
    QCOMPARE(QFontInfo(closeButton(help)->font()).family(),
             QFontInfo(purposeText(help)->font()).family());
    QCOMPARE(closeButton(help)->font().pointSizeF(), 8.25);
    QVERIFY(closeButton(help)->font().bold());
    QVERIFY(!closeButton(help)->font().underline());
    QVERIFY(!closeButton(help)->isDefault());
    QVERIFY(!closeButton(help)->autoDefault());
}

void TestHelp::onlyTheExitButtonTakesFocus()
{
    HelpWindow help(*m_picker, m_fakes->services);
    const auto widgets = help.findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (widget != closeButton(help))
            QVERIFY2(widget->focusPolicy() == Qt::NoFocus, qPrintable(widget->objectName()));
    }
    help.show();
    QVERIFY(QTest::qWaitForWindowActive(&help));
    QCOMPARE(QApplication::focusWidget(), closeButton(help));
    // Having the focus does not make it the default button.
    QVERIFY(!closeButton(help)->isDefault());
}

void TestHelp::enterKeepsTheWindowOpen_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
}

void TestHelp::enterKeepsTheWindowOpen()
{
    QFETCH(int, key);

    HelpWindow help(*m_picker, m_fakes->services);
    QSignalSpy finished(&help, &QDialog::finished);
    help.show();
    QVERIFY(QTest::qWaitForWindowActive(&help));
    QCOMPARE(QApplication::focusWidget(), closeButton(help));

    QTest::keyClick(&help, Qt::Key(key));
    QTest::keyClick(closeButton(help), Qt::Key(key));
    QCoreApplication::processEvents();
    QVERIFY(help.isVisible());
    QCOMPARE(finished.count(), 0);
    // The picker's handlers were not reached either.
    QVERIFY(m_fakes->journal.isEmpty());
}

void TestHelp::exitButtonCloseBoxAndEscapeClose()
{
    {
        HelpWindow help(*m_picker, m_fakes->services);
        help.show();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        QTest::mouseClick(closeButton(help), Qt::LeftButton);
        QTRY_VERIFY(!help.isVisible());
    }
    {
        HelpWindow help(*m_picker, m_fakes->services);
        help.show();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        // What the window system does for a click on the close box.
        QVERIFY(help.windowHandle()->close());
        QTRY_VERIFY(!help.isVisible());
    }
    {
        HelpWindow help(*m_picker, m_fakes->services);
        QSignalSpy finished(&help, &QDialog::finished);
        help.show();
        QVERIFY(QTest::qWaitForWindowActive(&help));
        QTest::keyClick(closeButton(help), Qt::Key_Escape);
        QTRY_VERIFY(!help.isVisible());
        QCOMPARE(finished.count(), 1);
    }
    QVERIFY(m_fakes->journal.isEmpty());
}

void TestHelp::tickShowsTheMessageOnly()
{
    HelpWindow help(*m_picker, m_fakes->services);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    const QPoint position = help.pos();

    QTest::mouseClick(smallTick(help), Qt::LeftButton);
    QCOMPARE(m_fakes->journal,
             QStringList({u"messageBox Ecco, lo sapevo io... | Non qui....sulla finestra "
                          u"principale....miiiiiii tutto ti devo spiegare"_s}));
    QVERIFY(help.isVisible());
    QCOMPARE(help.pos(), position);
    QCOMPARE(smallTick(help)->borderStyle(), PictureBox::BorderStyle::FixedSingle);
    QCOMPARE(m_fakes->clipboard.text, u"text left by another program"_s);
}

void TestHelp::tickFailureGoesToTheErrorReport()
{
    FailingMessageBox failing;
    Services services = m_fakes->services;
    services.messageBox = &failing;

    HelpWindow help(*m_picker, services);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    QTest::mouseClick(smallTick(help), Qt::LeftButton);
    QCOMPARE(m_fakes->journal, QStringList({u"errorReport no message box"_s}));
    QVERIFY(help.isVisible());
}

void TestHelp::centresOnThePickerBeforeShowing()
{
    m_picker->move(333, 217);
    QTRY_COMPARE(m_picker->pos(), QPoint(333, 217));

    HelpWindow help(*m_picker, m_fakes->services);
    const QSize frame = m_picker->frameGeometry().size() - m_picker->size();
    const CentredPosition expected = centredOn(Twips::fromPixels(m_picker->frameGeometry()),
                                               Twips::fromPixels(help.width() + frame.width()),
                                               Twips::fromPixels(help.height() + frame.height()));
    const QPoint place = Twips::toPixels(expected.left, expected.top);
    // Placed on loading, before it is ever shown.
    QCOMPARE(help.pos(), place);
    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    QTRY_COMPARE(help.frameGeometry().topLeft(), place);
}

void TestHelp::centresAgainOnceTheFrameIsKnown()
{
    // A picker without a frame lets the help window expect none; once shown it gets one.
    QWidget frameless(nullptr, Qt::Window | Qt::FramelessWindowHint);
    frameless.setGeometry(200, 100, 600, 400);
    frameless.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frameless));
    QCOMPARE(frameless.frameGeometry(), frameless.geometry());

    HelpWindow help(frameless, m_fakes->services);
    const CentredPosition unframed = centredOn(Twips::fromPixels(frameless.frameGeometry()),
                                               Twips::fromPixels(312), Twips::fromPixels(239));
    const QPoint expected = Twips::toPixels(unframed.left, unframed.top);
    QCOMPARE(help.pos(), expected);

    help.show();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    const QRect outer = help.frameGeometry();
    if (outer.size() == help.size())
        QSKIP("this window system gives the help window no frame");
    const CentredPosition centred
        = centredOn(Twips::fromPixels(frameless.frameGeometry()), Twips::fromPixels(outer.width()),
                    Twips::fromPixels(outer.height()));
    QTRY_COMPARE(help.frameGeometry().topLeft(), Twips::toPixels(centred.left, centred.top));

    // A move by the user afterwards stays.
    const QPoint moved = help.pos() + QPoint(40, 30);
    help.move(moved);
    QTRY_COMPARE(help.pos(), moved);
    QCoreApplication::processEvents();
    QCOMPARE(help.pos(), moved);
}

void TestHelp::whileHelpIsOpen(const std::function<void(HelpWindow &)> &act)
{
    bool opened = false;
    QTimer::singleShot(0, m_picker.get(), [&] {
        auto *help = qobject_cast<HelpWindow *>(QApplication::activeModalWidget());
        QVERIFY(help);
        opened = true;
        const auto closeIt = qScopeGuard([help] { help->close(); });
        QVERIFY(QTest::qWaitForWindowExposed(help));
        act(*help);
    });
    QTest::mouseClick(helpButton(), Qt::LeftButton);
    QVERIFY(opened);
    // Unloaded on closing: nothing of it is left for the next opening.
    QVERIFY(openHelpWindows().isEmpty());
}

void TestHelp::helpButtonOpensTheWindowModally()
{
    whileHelpIsOpen([this](HelpWindow &help) {
        QVERIFY(help.isModal());
        QCOMPARE(help.windowTitle(), u"Velquin - Come Funziona ?"_s);
        QCOMPARE(openHelpWindows(), QList<HelpWindow *>({&help}));
        QTRY_COMPARE(QApplication::focusWidget(), closeButton(help));

        // Clicks on the picker go nowhere while the help window is open.
        QTest::mouseClick(control<QWidget>(*m_picker, u"imgEmo(7)"_s), Qt::LeftButton);
        QTest::mouseClick(helpButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(!control<QWidget>(*m_picker, u"shaSel"_s)->isVisible());
        QVERIFY(!control<QWidget>(*m_picker, u"imgOk"_s)->isEnabled());
        QVERIFY(m_picker->chosen().gifUrl.isEmpty());
        QVERIFY(m_fakes->journal.isEmpty());
        QCOMPARE(openHelpWindows().size(), 1);
        QVERIFY(help.isVisible());

        QTest::mouseClick(closeButton(help), Qt::LeftButton);
        QVERIFY(!help.isVisible());
    });
    if (QTest::currentTestFailed())
        return;

    // The picker takes clicks again.
    QTest::mouseClick(control<QWidget>(*m_picker, u"imgEmo(7)"_s), Qt::LeftButton);
    QVERIFY(control<QWidget>(*m_picker, u"shaSel"_s)->isVisible());
    QCOMPARE(m_fakes->journal.size(), 1);
    QVERIFY(m_fakes->journal.constFirst().startsWith(u"navigate "_s));
}

void TestHelp::everyOpeningCentresAnew()
{
    const auto expectedPlace = [this](const HelpWindow &help) {
        const QRect outer = help.frameGeometry();
        const CentredPosition centred
            = centredOn(Twips::fromPixels(m_picker->frameGeometry()),
                        Twips::fromPixels(outer.width()), Twips::fromPixels(outer.height()));
        return Twips::toPixels(centred.left, centred.top);
    };

    QPoint first;
    whileHelpIsOpen([&](HelpWindow &help) {
        QTRY_COMPARE(help.frameGeometry().topLeft(), expectedPlace(help));
        first = help.frameGeometry().topLeft();
        // Moved by the user: the next opening does not remember it.
        help.move(first + QPoint(25, 25));
    });
    if (QTest::currentTestFailed())
        return;

    m_picker->move(m_picker->pos() + QPoint(120, 70));
    QTRY_COMPARE(m_picker->pos(), QPoint(220, 120));
    whileHelpIsOpen([&](HelpWindow &help) {
        QTRY_COMPARE(help.frameGeometry().topLeft(), expectedPlace(help));
        QCOMPARE(help.frameGeometry().topLeft(), first + QPoint(120, 70));
    });
}

void TestHelp::openingAgainLeavesNothingInThePictureCache()
{
    // The style caches what it draws under the key of the palette it draws with, and the window
    // system's sizes of the icon under the key of its pixmaps: every opening must come with the
    // same ones, or each leaves a new set of pictures in the cache.
    struct Keys
    {
        qint64 window;
        qint64 button;
        qint64 icon;
        bool operator==(const Keys &) const = default;
    };
    const auto keysOf = [](HelpWindow &help) {
        // Drawn whole, so the style has cached what it draws.
        help.grab();
        return Keys {help.palette().cacheKey(), closeButton(help)->palette().cacheKey(),
                     help.windowIcon().cacheKey()};
    };

    Keys first {};
    whileHelpIsOpen([&](HelpWindow &help) { first = keysOf(help); });
    if (QTest::currentTestFailed())
        return;
    const int used = QPixmapCache::totalUsed();

    // Enough openings for a window that cached anew each time to add a megabyte, the cache's unit.
    for (int opening = 2; opening <= 100; ++opening) {
        whileHelpIsOpen([&](HelpWindow &help) {
            const Keys keys = keysOf(help);
            QVERIFY2(keys == first, qPrintable(u"opening %1"_s.arg(opening)));
            QCOMPARE(help.palette().color(QPalette::Window), QColor(0x0000FF));
        });
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(QPixmapCache::totalUsed(), used);
}

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
