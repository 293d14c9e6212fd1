// SPDX-License-Identifier: MIT
// The real program's command line: what it prints, how it ends and whether it opens its window.
// Runs under an X server of its own (xvfb-run). The cases that must open no window run without
// any display, where opening one would abort the program.
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// An argument that stands for the test's X server, which the program then has only from it.
const QString DisplayFromEnvironment = u"<$DISPLAY>"_s;

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandLine_data();
    void commandLine();
};

void TestCommandLine::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("window");
    QTest::addColumn<int>("exitCode"); // when there is no window
    QTest::addColumn<QString>("output"); // patterns matching all of standard output and error
    QTest::addColumn<QString>("error");

    // On loopback, should anything fetch from it.
    const QString folder = u"http://127.0.0.1:1/other/ForumGif/"_s;
    // Qt's own options are named too. Lines are matched one by one: with a dot that matches
    // line ends too, the repeated groups would take the matcher past its limit.
    const QString help = u"Usage: \\S*velquin \\[options\\]\\n([^\\n]*\\n)*"
                         u"  -f, --gif-folder <URL> [^\\n]*\\n([^\\n]*\\n)*"
                         u"  --platform <name\\[:options\\]> +Qt: [^\\n]*\\n([^\\n]*\\n)*"
                         u"  --display <host:screen> +Qt: [^\\n]*\\n([^\\n]*\\n)*"
                         u"  --style <style> +Qt: [^\\n]*\\n([^\\n]*\\n)*"
                         u"  --reverse +Qt: [^\\n]*\\n([^\\n]*\\n)*"
                         u"  -h, --help [^\\n]*\\n  -v, --version [^\\n]*\\n"_s;
    // Then the layers of the download process's sandbox this system gives.
    const QString version = u"velquin " VELQUIN_VERSION "\\ndownload sandbox: [^\\n]*seccomp\\n"_s;
    const QString hint = u"\\nTry 'velquin --help' for more information\\.\\n"_s;
    const QString refusedFolder
        = u"velquin: '%1' is not a GIF folder address: .*http:// or https://.*ForumGif/.*\\n"_s;

    // With a window, standard error may carry the toolkit's own warnings.
    QTest::newRow("none") << QStringList() << true << 0 << QString() << u".*"_s;
    QTest::newRow("--gif-folder") << QStringList {u"--gif-folder"_s, folder} << true << 0
                                  << QString() << u".*"_s;
    QTest::newRow("-f") << QStringList {u"-f"_s, folder} << true << 0 << QString() << u".*"_s;
    QTest::newRow("--gif-folder=")
        << QStringList {u"--gif-folder="_s + folder} << true << 0 << QString() << u".*"_s;

    QTest::newRow("--help") << QStringList {u"--help"_s} << false << 0 << help << QString();
    QTest::newRow("-h") << QStringList {u"-h"_s} << false << 0 << help << QString();
    QTest::newRow("--help with a folder")
        << QStringList {u"-f"_s, folder, u"--help"_s} << false << 0 << help << QString();
    QTest::newRow("--version") << QStringList {u"--version"_s} << false << 0 << version
                               << QString();
    QTest::newRow("-v") << QStringList {u"-v"_s} << false << 0 << version << QString();

    QTest::newRow("unknown option") << QStringList {u"--verbose"_s} << false << 2 << QString()
                                    << u"velquin: Unknown option 'verbose'\\."_s + hint;
    QTest::newRow("unknown option beside --help")
        << QStringList {u"--help"_s, u"--bogus"_s} << false << 2 << QString()
        << u"velquin: Unknown option 'bogus'\\."_s + hint;
    // Qt's own options reach Qt, in either of the forms it reads.
    QTest::newRow("-platform") << QStringList {u"-platform"_s, u"xcb"_s} << true << 0 << QString()
                               << u".*"_s;
    QTest::newRow("--platform") << QStringList {u"--platform"_s, u"xcb"_s} << true << 0 << QString()
                                << u".*"_s;
    // Without $DISPLAY in its environment, the program finds the server through the option.
    QTest::newRow("-display") << QStringList {u"-display"_s, DisplayFromEnvironment} << true << 0
                              << QString() << u".*"_s;
    QTest::newRow("-style, -reverse")
        << QStringList {u"-style"_s, u"Fusion"_s, u"-reverse"_s, u"-f"_s, folder} << true << 0
        << QString() << u".*"_s;
    QTest::newRow("-style=") << QStringList {u"-style=Fusion"_s} << true << 0 << QString()
                             << u".*"_s;
    // Qt takes the QML debugger's option for itself, joined to its value or before it.
    QTest::newRow("-qmljsdebugger=")
        << QStringList {u"-qmljsdebugger=port:1"_s} << true << 0 << QString() << u".*"_s;
    QTest::newRow("--qmljsdebugger")
        << QStringList {u"--qmljsdebugger"_s, u"port:1"_s} << true << 0 << QString() << u".*"_s;
    QTest::newRow("-platform=, which Qt would not read")
        << QStringList {u"-platform=xcb"_s} << false << 2 << QString()
        << u"velquin: Option 'platform' takes its value as the next argument\\."_s + hint;
    QTest::newRow("an option Qt does not have")
        << QStringList {u"-platforms"_s, u"xcb"_s} << false << 2 << QString()
        << u"velquin: Unknown option 'platforms'\\."_s + hint;
    QTest::newRow("--gif-folder without its value")
        << QStringList {u"--gif-folder"_s} << false << 2 << QString()
        << u"velquin: Missing value after '--gif-folder'\\."_s + hint;
    QTest::newRow("-f without its value") << QStringList {u"-f"_s} << false << 2 << QString()
                                          << u"velquin: Missing value after '-f'\\."_s + hint;
    QTest::newRow("an argument") << QStringList {u"Angel"_s} << false << 2 << QString()
                                 << u"velquin: Unexpected argument 'Angel'\\."_s + hint;

    QTest::newRow("ftp folder") << QStringList {u"-f"_s, u"ftp://other.forum/ForumGif/"_s} << false
                                << 2 << QString()
                                << refusedFolder.arg(u"ftp://other\\.forum/ForumGif/"_s);
    QTest::newRow("folder without ForumGif/")
        << QStringList {u"--gif-folder=https://other.forum/"_s} << false << 2 << QString()
        << refusedFolder.arg(u"https://other\\.forum/"_s);
    QTest::newRow("empty folder") << QStringList {u"--gif-folder"_s, QString()} << false << 2
                                  << QString() << refusedFolder.arg(QString());
}

void TestCommandLine::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, window);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);

    QProcess velquin;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_CONFIG_HOME"_s, u"/nonexistent"_s);
    environment.remove(u"QT_QPA_PLATFORM"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    if (const qsizetype at = arguments.indexOf(DisplayFromEnvironment); at >= 0)
        arguments[at] = environment.value(u"DISPLAY"_s);
    if (!window || arguments.contains(u"-display"_s))
        environment.remove(u"DISPLAY"_s);
    velquin.setProcessEnvironment(environment);
    velquin.start(QStringLiteral(VELQUIN_PROGRAM), arguments);
    QVERIFY(velquin.waitForStarted());

    if (window) {
        // Blocks until the window shows.
        QProcess search;
        search.start(
            u"xdotool"_s,
            {u"search"_s, u"--sync"_s, u"--onlyvisible"_s, u"--name"_s, u"^Norlap - Velquin$"_s});
        QVERIFY(search.waitForFinished(20000));
        QCOMPARE(search.exitCode(), 0);
        QCOMPARE(velquin.state(), QProcess::Running);
        velquin.terminate();
        QVERIFY(velquin.waitForFinished());
    } else {
        QVERIFY(velquin.waitForFinished());
        QCOMPARE(velquin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(velquin.exitCode(), exitCode);
    }
    const auto matches = [](const QString &pattern, const QByteArray &text) {
        return QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                  QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromLocal8Bit(text))
            .hasMatch();
    };
    const QByteArray out = velquin.readAllStandardOutput();
    const QByteArray err = velquin.readAllStandardError();
    QVERIFY2(matches(output, out), QByteArray("standard output:\n" + out).constData());
    QVERIFY2(matches(error, err), QByteArray("standard error:\n" + err).constData());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
