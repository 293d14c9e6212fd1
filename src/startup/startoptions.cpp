// SPDX-License-Identifier: MIT
#include "startup/startoptions.h"

#include "catalog/emoticoncatalog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

constexpr int UsageError = 2;
const QString GifFolderKey = u"GifFolderUrl"_s;

StartOptions ending(int status, const QString &output, const QString &error = {})
{
    StartOptions options;
    options.exitStatus = status;
    options.output = output;
    options.error = error;
    return options;
}

StartOptions usageError(const QString &message)
{
    return ending(UsageError, {},
                  u"velquin: "_s + message + u"\nTry 'velquin --help' for more information.\n"_s);
}

// The folder named by the settings file, when it names one.
std::optional<QString> settingsFolder(const QSettings &settings)
{
    if (!settings.contains(GifFolderKey))
        return std::nullopt;
    // An unquoted comma makes the value a list in the file's format; the address is its parts
    // joined again.
    return settings.value(GifFolderKey).toStringList().join(u',');
}

StartOptions::Notice refusedSettingNotice(const QSettings &settings, const QString &value)
{
    return {u"Velquin - Impostazioni"_s,
            u"Nel file delle impostazioni\n"_s + settings.fileName() + u"\nla chiave "_s
                + GifFolderKey + u" ha il valore\n\""_s + value
                + u"\"\nche non è l'indirizzo di una cartella delle GIF: serve un indirizzo "
                  u"assoluto http:// o https://, fatto dei soli caratteri ammessi negli "
                  u"indirizzi, che finisca con ForumGif/.\n\nVelquin usa l'indirizzo "
                  u"predefinito:\n"_s
                + EmoticonCatalog::defaultGifFolderUrl()};
}

// The options every Qt program takes, which QApplication reads from the command line after this
// has accepted them.
QList<QCommandLineOption> qtOptions()
{
    const auto withValue = [](const QString &name, const QString &value, const QString &what) {
        return QCommandLineOption(name, u"Qt: "_s + what, value);
    };
    const auto flag = [](const QString &name, const QString &what) {
        return QCommandLineOption(name, u"Qt: "_s + what);
    };
    return {
        withValue(u"platform"_s, u"name[:options]"_s,
                  u"the window system plugin (xcb, wayland, offscreen, ...)."_s),
        withValue(u"platformpluginpath"_s, u"path"_s, u"where to look for that plugin."_s),
        withValue(u"platformtheme"_s, u"name"_s, u"the platform theme."_s),
        withValue(u"plugin"_s, u"name"_s, u"an input plugin to load as well."_s),
        withValue(u"display"_s, u"host:screen"_s, u"the X server to use (X11)."_s),
        withValue(u"geometry"_s, u"geometry"_s, u"the window's geometry (X11)."_s),
        withValue(u"qwindowgeometry"_s, u"geometry"_s, u"the window's geometry."_s),
        withValue(u"qwindowicon"_s, u"icon"_s, u"the window's icon."_s),
        withValue(u"qwindowtitle"_s, u"title"_s, u"the window's title."_s),
        withValue(u"style"_s, u"style"_s, u"the widgets' style (Fusion, Windows, ...)."_s),
        withValue(u"stylesheet"_s, u"file"_s, u"a style sheet for the widgets."_s),
        flag(u"reverse"_s, u"lays the widgets out from right to left."_s),
        withValue(u"session"_s, u"id"_s, u"the session to restore."_s),
        flag(u"widgetcount"_s, u"counts the widgets left at the end."_s),
    };
}

// Qt reads "-style=Fusion" but "-platform offscreen" only with the value apart: the other form
// would be accepted here and then lost. The Qt option that an argument gives so, if any.
std::optional<QString> qtOptionWithJoinedValue(const QStringList &arguments)
{
    for (const QString &argument : arguments.sliced(std::min<qsizetype>(1, arguments.size()))) {
        if (argument == u"--"_s)
            break;
        const qsizetype equals = argument.indexOf(u'=');
        if (!argument.startsWith(u'-') || equals < 0)
            continue;
        QStringView name = QStringView(argument).first(equals);
        name = name.sliced(name.startsWith(u"--") ? 2 : 1);
        if (name == u"style" || name == u"stylesheet")
            continue;
        for (const QCommandLineOption &option : qtOptions()) {
            if (!option.valueName().isEmpty() && option.names().constFirst() == name)
                return name.toString();
        }
    }
    return std::nullopt;
}

// The help with its usage line naming the program as it was started. Qt names it only after an
// application object, and there is none yet.
QString namingProgram(QString help, const QString &program)
{
    const qsizetype nameStart = help.indexOf(u' ') + 1;
    const qsizetype nameEnd = help.indexOf(u" [options]"_s, nameStart);
    if (program.isEmpty() || nameStart == 0 || nameEnd < 0)
        return help;
    return help.replace(nameStart, nameEnd - nameStart, program);
}

// The command line as an application object leaves it: Qt takes the QML debugger's option and its
// value for itself, so they are not the program's to refuse.
QStringList applicationArguments(int argc, char **argv)
{
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        QString argument = QString::fromLocal8Bit(argv[i]);
        if (i > 0) {
            const QStringView option
                = QStringView(argument).sliced(argument.startsWith(u"--") ? 1 : 0);
            if (option.startsWith(u"-qmljsdebugger="))
                continue;
            if (option == u"-qmljsdebugger" && i < argc - 1) {
                ++i;
                continue;
            }
        }
        arguments.append(std::move(argument));
    }
    return arguments;
}

} // namespace

StartOptions StartOptions::read(const QStringList &arguments, const QSettings &settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Velquin shows 51 emoticons; the tick button copies the BBCode image tag of the one "
        u"selected.\nThe GIF folder is the one given with --gif-folder, else the GifFolderUrl "
        u"setting in\n"_s
        + settings.fileName() + u", else "_s + EmoticonCatalog::defaultGifFolderUrl() + u"."_s);
    const QCommandLineOption gifFolder(
        {u"f"_s, u"gif-folder"_s},
        u"Address of the web folder holding the emoticon GIFs: an absolute http:// or https:// "
        u"address ending in ForumGif/."_s,
        u"URL"_s);
    // Qt's own help option would offer --help-all; Qt's options are listed with the others.
    const QCommandLineOption help({u"h"_s, u"help"_s}, u"Displays this help and exits."_s);
    const QCommandLineOption version({u"v"_s, u"version"_s}, u"Displays the version and exits."_s);
    parser.addOption(gifFolder);
    parser.addOptions(qtOptions());
    parser.addOptions({help, version});
    // "-platform" names one option, as a Qt user means it, not eight letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (const std::optional<QString> joined = qtOptionWithJoinedValue(arguments))
        return usageError(u"Option '%1' takes its value as the next argument."_s.arg(*joined));
    if (!parser.positionalArguments().isEmpty())
        return usageError(u"Unexpected argument '%1'."_s.arg(parser.positionalArguments().first()));
    if (parser.isSet(help))
        return ending(0, namingProgram(parser.helpText(), arguments.value(0)));
    if (parser.isSet(version)) {
        StartOptions options = ending(0, u"velquin " VELQUIN_VERSION "\n"_s);
        options.versionAsked = true;
        return options;
    }

    StartOptions options;
    if (parser.isSet(gifFolder)) {
        options.gifFolderUrl = parser.value(gifFolder);
        if (!EmoticonCatalog::isValidGifFolderUrl(options.gifFolderUrl))
            return ending(UsageError, {},
                          u"velquin: '%1' is not a GIF folder address: it must be an absolute "
                          u"http:// or https:// address of plain URL characters ending in "
                          u"ForumGif/, such as https://forum.example.org/ForumGif/\n"_s.arg(
                              options.gifFolderUrl));
        return options;
    }
    options.gifFolderUrl = EmoticonCatalog::defaultGifFolderUrl();
    if (const std::optional<QString> chosen = settingsFolder(settings)) {
        if (EmoticonCatalog::isValidGifFolderUrl(*chosen))
            options.gifFolderUrl = *chosen;
        else
            options.settingsNotice = refusedSettingNotice(settings, *chosen);
    }
    return options;
}

StartOptions StartOptions::fromProcess(int &argc, char **argv,
                                       const std::function<QString()> &versionDetails)
{
    // Read before any application object: the program's one is the window system's, and --help,
    // --version and a refused command line work in a terminal without a display.
    // $XDG_CONFIG_HOME/norlap/velquin.conf, in Qt's INI format; never written.
    const QSettings settings(u"norlap"_s, u"velquin"_s);
    StartOptions options = read(applicationArguments(argc, argv), settings);
    if (options.versionAsked && versionDetails) {
        // The details come from the fetcher beside the program: a process, and the program's
        // folder, which take an application object.
        const QCoreApplication application(argc, argv);
        options.output += versionDetails();
    }
    std::fputs(options.output.toLocal8Bit().constData(), stdout);
    std::fputs(options.error.toLocal8Bit().constData(), stderr);
    return options;
}
