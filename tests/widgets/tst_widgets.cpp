// SPDX-License-Identifier: MIT
#include "widgets/picturebox.h"
#include "widgets/twips.h"

#include <QApplication>
#include <QHelpEvent>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QToolTip>

using namespace Qt::StringLiterals;

// Qt Test runs each private slot as a test, and a slot ending in _data feeds its rows to the slot
// of the same name.
class TestWidgets : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void positionToPixels_data();
    void positionToPixels();

    void pictureBoxSignalsAnyButton_data();
    void pictureBoxSignalsAnyButton();
    void pictureBoxAnimatedClick();
    void pictureBoxDoubleClickIsOneClick();
    void disabledPictureBoxTakesNoMouseEventsNorTooltip();
};

void TestWidgets::positionToPixels_data()
{
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("top");
    QTest::addColumn<QPoint>("pixels");

    // Every row expects 15 twips to a pixel: 1500 / 15 = 100 and 30 / 15 = 2.
    QTest::newRow("whole pixels") << 1500.f << 30.f << QPoint(100, 2);
    // 3527.5 / 15 ≈ 235.17 gives 235, and 2487.5 / 15 ≈ 165.83 gives 166, so the result is rounded
    // to the nearest pixel rather than truncated.
    QTest::newRow("to the nearest pixel") << 3527.5f << 2487.5f << QPoint(235, 166);
    // 7.5 / 15 = 0.5 becomes 1 and 22.5 / 15 = 1.5 becomes 2, so every half goes up rather than to
    // the even neighbour.
    QTest::newRow("half a pixel rounds up") << 7.5f << 22.5f << QPoint(1, 2);
    // -1032.5 / 15 ≈ -68.83 must give -69, which truncation toward zero (-68) would fail.
    QTest::newRow("left of and above the screen") << -885.f << -1032.5f << QPoint(-59, -69);
}

void TestWidgets::positionToPixels()
{
    QFETCH(float, left);
    QFETCH(float, top);
    QFETCH(QPoint, pixels);

    QCOMPARE(Twips::toPixels(left, top), pixels);
}

void TestWidgets::pictureBoxSignalsAnyButton_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

// Every button goes down and up on a picture; only the left one clicks it.
void TestWidgets::pictureBoxSignalsAnyButton()
{
    QFETCH(Qt::MouseButton, button);
    PictureBox box;
    // With no position given, QTest presses at the widget's centre, so the 40 × 40 size puts that
    // centre on the picture.
    box.resize(40, 40);
    QSignalSpy down(&box, &PictureBox::mouseDown);
    QSignalSpy up(&box, &PictureBox::mouseUp);
    QSignalSpy clicked(&box, &PictureBox::clicked);

    QTest::mousePress(&box, button);
    QCOMPARE(down.count(), 1);
    QCOMPARE(up.count(), 0);
    QTest::mouseRelease(&box, button);
    QCOMPARE(down.count(), 1);
    QCOMPARE(up.count(), 1);
    // Right and middle buttons still emit down and up but never emit clicked.
    QCOMPARE(clicked.count(), button == Qt::LeftButton ? 1 : 0);

    // A release off the picture is no click.
    QTest::mousePress(&box, button);
    // The point (60, 60) lies outside the 40 × 40 box, so up is still emitted but no click.
    QTest::mouseRelease(&box, button, {}, QPoint(60, 60));
    QCOMPARE(up.count(), 2);
    QCOMPARE(clicked.count(), button == Qt::LeftButton ? 1 : 0);
}

// For the keyboard and assistive tools: down at once, then up and a click a moment later.
void TestWidgets::pictureBoxAnimatedClick()
{
    PictureBox box;
    QSignalSpy down(&box, &PictureBox::mouseDown);
    QSignalSpy up(&box, &PictureBox::mouseUp);
    QSignalSpy clicked(&box, &PictureBox::clicked);

    box.animateClick();
    // The down signal fires at once inside animateClick, while up and clicked come later, so
    // wait() is needed for them.
    QCOMPARE(down.count(), 1);
    QCOMPARE(up.count(), 0);
    QVERIFY(clicked.wait());
    QCOMPARE(up.count(), 1);

    // A second request while the first is held finishes the first: each request clicks once.
    box.animateClick();
    box.animateClick();
    // The first call of this pair presses (down 2), and the second releases it (click 2) and
    // presses again (down 3).
    QCOMPARE(down.count(), 3);
    QCOMPARE(clicked.count(), 2);
    QVERIFY(clicked.wait());
    QCOMPARE(clicked.count(), 3);
    QCOMPARE(up.count(), 3);
}

// The second press of a double-click looks pressed, but its release clicks nothing.
void TestWidgets::pictureBoxDoubleClickIsOneClick()
{
    PictureBox box;
    box.resize(40, 40);
    box.show();
    // Double-clicks are sent through the window handle, so the window must be shown and exposed
    // for the platform events to arrive.
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QSignalSpy down(&box, &PictureBox::mouseDown);
    QSignalSpy up(&box, &PictureBox::mouseUp);
    QSignalSpy clicked(&box, &PictureBox::clicked);
    const QPoint centre = box.rect().center();

    QTest::mouseDClick(box.windowHandle(), Qt::LeftButton, {}, centre);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(up.count(), 2);
    // The checks allow more than two downs, since the double-click press may be reported as a
    // further down.
    QVERIFY(down.count() >= 2);

    // Past the double-click interval, the next press is a click again.
    QTest::mouseClick(box.windowHandle(), Qt::LeftButton, {}, centre,
                      QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1);
    // Waiting one millisecond past the double-click interval keeps this press from pairing with
    // the earlier release.
    QCOMPARE(clicked.count(), 2);
}

void TestWidgets::disabledPictureBoxTakesNoMouseEventsNorTooltip()
{
    PictureBox box;
    box.resize(40, 40);
    box.setToolTip(u"Copia"_s);
    box.setEnabled(false);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QSignalSpy down(&box, &PictureBox::mouseDown);
    QSignalSpy clicked(&box, &PictureBox::clicked);

    QTest::mouseClick(&box, Qt::LeftButton);
    box.animateClick();
    // Neither a real click nor animateClick reaches a disabled box.
    QCOMPARE(down.count(), 0);
    QCOMPARE(clicked.count(), 0);

    const auto askForTooltip = [&box] {
        const QPoint centre = box.rect().center();
        // Sends the same tooltip help event a hover would produce at the box's centre, with its
        // global position.
        QHelpEvent event(QEvent::ToolTip, centre, box.mapToGlobal(centre));
        QApplication::sendEvent(&box, &event);
    };
    askForTooltip();
    // Lets any pending tooltip appear before checking that none is shown.
    QCoreApplication::processEvents();
    QVERIFY(!QToolTip::isVisible());
    box.setEnabled(true);
    askForTooltip();
    // The tooltip may appear only after later event processing, so the check polls.
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), u"Copia"_s);
    // Hides the tooltip so it does not carry over into any later test.
    QToolTip::hideText();
}

QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
