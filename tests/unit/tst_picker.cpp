// SPDX-License-Identifier: MIT
#include "controls.h"
#include "fakeservices.h"
#include "frmvelquin.h"
#include "twips.h"

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace Qt::StringLiterals;

class tst_Picker : public QObject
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
    void onlyThePreviewTakesFocus();
    void markerIsDrawnAboveTheCells();
    void controlsKeepTheirPlacesOnResize();

private:
    std::unique_ptr<FakeServices> m_fakes;
    std::unique_ptr<frmVelquin> m_form;
};

void tst_Picker::init()
{
    m_fakes = std::make_unique<FakeServices>();
    m_form = std::make_unique<frmVelquin>(m_fakes->services);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void tst_Picker::cleanup()
{
    m_form.reset();
    m_fakes.reset();
}

void tst_Picker::window()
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
    QCOMPARE(m_form->windowIcon().availableSizes(), QList<QSize>({QSize(16, 16), QSize(32, 32)}));
}

void tst_Picker::controls_data()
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
    QTest::newRow("lstEmo") << u"lstEmo"_s << QRect(840, 3840, 2295, 450) << false << true;
}

void tst_Picker::controls()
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

void tst_Picker::labels_data()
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

void tst_Picker::labels()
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

void tst_Picker::initialState()
{
    QVERIFY(m_form->strGifUrl.isEmpty());
    QVERIFY(m_form->strBBCode.isEmpty());
    QVERIFY(!m_form->tmrAdvOff->isActive());
    QCOMPARE(m_form->tmrAdvOff->interval(), 3000);
    QVERIFY(!m_form->tmrAdvOff->isSingleShot());
    QCOMPARE(m_form->imgOk->toolTip(), u"Copia il BBCode della Gif"_s);
    QCOMPARE(m_form->imgHelp->toolTip(), u"Che cosa devo fare ??"_s);
    QCOMPARE(m_form->imgOk->borderStyle(), PictureBox::BorderStyle::None);
    QCOMPARE(m_form->imgDone->picture(), u":/ForumGif/Cool.gif"_s);
    QCOMPARE(m_form->fraDone->palette().color(QPalette::Window), QColor(Qt::white));
    // Nothing loaded and nothing touched at start.
    QVERIFY(m_fakes->journal.isEmpty());
}

void tst_Picker::cellsCarryTheCatalog()
{
    QCOMPARE(m_form->lstEmo->count(), int(EmoticonCatalog::Count));
    for (qint16 i = 0; i < EmoticonCatalog::Count; ++i) {
        const PictureBox *cell = m_form->imgEmo.at(std::size_t(i));
        QCOMPARE(cell->objectName(), u"imgEmo(%1)"_s.arg(i));
        QCOMPARE(cell->toolTip(), EmoticonCatalog::caption(i));
        QCOMPARE(cell->accessibleName(), EmoticonCatalog::caption(i));
        QCOMPARE(cell->picture(), EmoticonCatalog::picturePath(i));
        QCOMPARE(m_form->lstEmo->item(i)->text(), EmoticonCatalog::fileName(i));
    }
    QCOMPARE(m_form->imgOk->accessibleName(), m_form->imgOk->toolTip());
    QCOMPARE(m_form->imgHelp->accessibleName(), m_form->imgHelp->toolTip());
}

void tst_Picker::onlyThePreviewTakesFocus()
{
    const auto widgets = m_form->findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (widget == m_form->WB || m_form->WB->isAncestorOf(widget))
            continue;
        QVERIFY2(widget->focusPolicy() == Qt::NoFocus, qPrintable(widget->objectName()));
    }
    QVERIFY(m_form->WB->focusPolicy() & Qt::TabFocus);
    m_form->activateWindow();
    QTRY_VERIFY(m_form->WB->hasFocus());
}

void tst_Picker::markerIsDrawnAboveTheCells()
{
    const auto children = m_form->children();
    const auto marker = children.indexOf(m_form->shaSel);
    for (const PictureBox *cell : m_form->imgEmo)
        QVERIFY(children.indexOf(cell) < marker);
    QVERIFY(m_form->shaSel->testAttribute(Qt::WA_TransparentForMouseEvents));
}

void tst_Picker::controlsKeepTheirPlacesOnResize()
{
    const QRect preview = m_form->WB->geometry();
    const QRect lastCell = m_form->imgEmo.back()->geometry();
    m_form->resize(900, 500);
    QTRY_COMPARE(m_form->size(), QSize(900, 500));
    QCOMPARE(m_form->WB->geometry(), preview);
    QCOMPARE(m_form->imgEmo.back()->geometry(), lastCell);
}

QTEST_MAIN(tst_Picker)
#include "tst_picker.moc"
