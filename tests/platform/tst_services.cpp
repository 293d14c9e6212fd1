// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"
#include "platform/qtplatform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// The Qt implementations of the runtime services, on the offscreen platform.
class TestServices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void clipboardTakesPlainText();
    void messageBoxes_data();
    void messageBoxes();

private:
    struct SeenBox
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttons = 0;
    };
    // Closes the next modal message box once it shows, noting what it showed.
    static void closeNextBox(SeenBox &seen);
};

void TestServices::clipboardTakesPlainText()
{
    QtClipboard clipboard;
    QGuiApplication::clipboard()->setText(u"earlier"_s);
    clipboard.clear();
    const QString tag = EmoticonCatalog::bbCode(u"http://127.0.0.1:8642/ForumGif/C\u00e8.gif"_s);
    clipboard.setText(tag);
    QCOMPARE(QGuiApplication::clipboard()->text(), tag);
}

void TestServices::closeNextBox(SeenBox &seen)
{
    QTimer::singleShot(0, qApp, [&seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        seen = {box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())};
        box->button(QMessageBox::Ok)->click();
    });
}

void TestServices::messageBoxes_data()
{
    QTest::addColumn<bool>("errorReport");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::newRow("exclamation") << false << u"Ecco, lo sapevo io..."_s << QMessageBox::Warning;
    QTest::newRow("error report") << true << u"Velquin - Errore"_s << QMessageBox::Critical;
}

void TestServices::messageBoxes()
{
    QFETCH(bool, errorReport);
    QFETCH(QString, title);
    QFETCH(QMessageBox::Icon, icon);

    SeenBox seen;
    closeNextBox(seen);
    const QString text = u"Impossibile copiare il BBCode negli appunti."_s;
    if (errorReport)
        QtErrorReport().report(RuntimeError(text));
    else
        QtMessageBox().exclamation(text, title);

    // Returns only once the box was closed.
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.buttons, 1);
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestServices)
#include "tst_services.moc"
