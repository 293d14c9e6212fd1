// SPDX-License-Identifier: MIT
#include "fetch/client/fetchlaunch.h"
#include "fetch/client/fetchservice.h"
#include "fetch/largebuffers.h"
#include "picker/pickerwindow.h"
#include "platform/qtplatform.h"
#include "preview/previewpane.h"
#include "startup/startoptions.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    const StartOptions options = StartOptions::fromProcess(
        argc, argv, [] { return FetchLaunch::sandboxLayers(FetchService::installedProgram()); });
    if (options.exitStatus)
        return *options.exitStatus;

    QApplication app(argc, argv);
    // Lets desktops match the windows to the installed desktop entry and its icon (the
    // Wayland app id, task bars).
    QGuiApplication::setDesktopFileName(u"org.norlap.Velquin"_s);
    returnLargeBuffersToSystem();
    const Services &services = Services::qt();
    PickerWindow picker(
        services, [](QWidget *parent) -> Preview * { return new PreviewPane(parent); },
        options.gifFolderUrl);
    picker.show();
    if (options.settingsNotice)
        services.messageBox->exclamation(options.settingsNotice->text,
                                         options.settingsNotice->title);
    return app.exec();
}
