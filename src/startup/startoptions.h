// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QSettings;

// What the program starts with. The GIF folder comes from the command line, else from the
// settings file, else from the build.
struct StartOptions
{
    // Set when the program ends at once, before any window: --help, --version or a refused
    // command line. What it prints goes to standard output and standard error.
    std::optional<int> exitStatus;
    QString output;
    QString error;
    // --version was asked for.
    bool versionAsked = false;

    QString gifFolderUrl;

    // The settings file named a folder that is not a valid address: the build's folder is used
    // and the user is told so, in Italian.
    struct Notice
    {
        QString title;
        QString text;
    };
    std::optional<Notice> settingsNotice;

    // The arguments include the program's name first, as QCoreApplication::arguments() has them;
    // the help's usage line names the program so.
    static StartOptions read(const QStringList &arguments, const QSettings &settings);
    // read() on this process's command line and the user's settings file; prints what the
    // program has to say when it ends at once, with the lines versionDetails gives after the
    // version.
    static StartOptions fromProcess(int &argc, char **argv,
                                    const std::function<QString()> &versionDetails = {});
};
