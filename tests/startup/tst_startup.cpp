// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"
#include "startup/startoptions.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestStartUp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void gifFolder_data();
    void gifFolder();
    void refusedSettingNamesFileKeyValueAndDefault();
    void helpNamesTheProgramAsStarted();
};

namespace {

const QString Missing = u"(no file)"_s;
const QString Unreadable = u"(unreadable)"_s;

// The settings file with these contents, Missing or Unreadable, in dir.
QString settingsFile(const QTemporaryDir &dir, const QString &contents)
{
    const QString path = dir.filePath(u"velquin.conf"_s);
    if (contents == Unreadable) {
        // A folder in the file's place cannot be read, not even by root.
        QDir(dir.path()).mkdir(u"velquin.conf"_s);
    } else if (contents != Missing) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents.toUtf8()) < 0)
            qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

} // namespace

void TestStartUp::gifFolder_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("notice");

    const QString builtIn = EmoticonCatalog::defaultGifFolderUrl();
    const QString other = u"https://other.forum/ForumGif/"_s;
    const QString mine = u"https://my.forum/img/ForumGif/"_s;

    QTest::newRow("no settings file") << QStringList() << Missing << builtIn << false;
    QTest::newRow("unreadable settings file") << QStringList() << Unreadable << builtIn << false;
    QTest::newRow("empty settings file") << QStringList() << QString() << builtIn << false;
    QTest::newRow("other keys only")
        << QStringList() << u"[General]\nColour=blue\n"_s << builtIn << false;
    QTest::newRow("key in another section")
        << QStringList() << u"[Forum]\nGifFolderUrl="_s + mine << builtIn << false;
    QTest::newRow("setting") << QStringList() << u"[General]\nGifFolderUrl="_s + mine << mine
                             << false;
    QTest::newRow("setting without a section header")
        << QStringList() << u"GifFolderUrl="_s + mine + u"\n"_s << mine << false;
    QTest::newRow("setting in quotes")
        << QStringList() << u"[General]\nGifFolderUrl=\"https://a.forum/x;y/ForumGif/\"\n"_s
        << u"https://a.forum/x;y/ForumGif/"_s << false;
    QTest::newRow("setting with a comma")
        << QStringList() << u"[General]\nGifFolderUrl=https://a.forum/x,y/ForumGif/\n"_s
        << u"https://a.forum/x,y/ForumGif/"_s << false;
    QTest::newRow("refused setting")
        << QStringList() << u"[General]\nGifFolderUrl=ftp://my.forum/ForumGif/\n"_s << builtIn
        << true;
    QTest::newRow("empty setting")
        << QStringList() << u"[General]\nGifFolderUrl=\n"_s << builtIn << true;
    QTest::newRow("command line") << QStringList {u"--gif-folder"_s, other} << Missing << other
                                  << false;
    QTest::newRow("command line before the setting")
        << QStringList {u"-f"_s, other} << u"[General]\nGifFolderUrl="_s + mine << other << false;
    QTest::newRow("command line before a refused setting")
        << QStringList {u"--gif-folder="_s + other} << u"[General]\nGifFolderUrl=nonsense\n"_s
        << other << false;
    QTest::newRow("the last of two on the command line")
        << QStringList {u"-f"_s, mine, u"-f"_s, other} << Missing << other << false;
}

void TestStartUp::gifFolder()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settings);
    QFETCH(QString, folder);
    QFETCH(bool, notice);

    const QTemporaryDir dir;
    const QSettings file(settingsFile(dir, settings), QSettings::IniFormat);
    const StartOptions options = StartOptions::read(QStringList {u"velquin"_s} + arguments, file);
    QCOMPARE(options.exitStatus, std::nullopt);
    QCOMPARE(options.output, QString());
    QCOMPARE(options.error, QString());
    QCOMPARE(options.gifFolderUrl, folder);
    QCOMPARE(options.settingsNotice.has_value(), notice);
}

// The user learns where the refused value sits and where the tags point instead.
void TestStartUp::refusedSettingNamesFileKeyValueAndDefault()
{
    const QTemporaryDir dir;
    const QString value = u"http://my.forum/<b>ForumGif</b>"_s;
    const QString path = settingsFile(dir, u"[General]\nGifFolderUrl="_s + value + u"\n"_s);
    const StartOptions options
        = StartOptions::read({u"velquin"_s}, QSettings(path, QSettings::IniFormat));

    QVERIFY(options.settingsNotice);
    QCOMPARE(options.settingsNotice->title, u"Velquin - Impostazioni"_s);
    const QString &text = options.settingsNotice->text;
    for (const QString &part : QStringList {path, u"GifFolderUrl"_s, u"\""_s + value + u"\""_s,
                                            EmoticonCatalog::defaultGifFolderUrl()})
        QVERIFY2(text.contains(part), qPrintable(part + u" is missing from: "_s + text));
}

// The usage line names the program as the command line does, not as this test was started.
void TestStartUp::helpNamesTheProgramAsStarted()
{
    const StartOptions options = StartOptions::read(
        {u"/opt/my velquin"_s, u"--help"_s}, QSettings(u"unused.conf"_s, QSettings::IniFormat));
    QCOMPARE(options.exitStatus, 0);
    QVERIFY2(options.output.startsWith(u"Usage: /opt/my velquin [options]\n"_s),
             qPrintable(options.output));
}

QTEST_GUILESS_MAIN(TestStartUp)
#include "tst_startup.moc"
