// SPDX-License-Identifier: MIT
#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/InputMethod.h"
#include "platform/Log.h"
#include "platform/SingleInstance.h"
#include "platform/Text.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Application::Command command = Application::Command::Run;
    std::string error;
    if (!Application::ParseArguments(arguments, command, error)) {
        std::fprintf(stderr, "kiroru: %s\nusage: kiroru [--dir FOLDER] [--settings] [--verbose] [-h|--help] [-v|--version]\n",
                     error.c_str());
        return 2;
    }
    if (command != Application::Command::Run) {
        const std::string text =
            command == Application::Command::Help ? Application::HelpText() : Application::VersionText();
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    Log::Setup("kiroru", Application::VerboseOption());
    InputMethod::ChooseBeforeApplication();
    const auto app = Application::OpenDisplay(argc, argv);
    // Before anything can be seen of this start (its single-instance socket included), so
    // that a log-out at any moment from here on ends it the ordinary way.
    Application::EndOnTerminationSignals();
    // The mascot lives in the tray: closing a dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Its windows belong to the launcher entry (its name and icon on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("jp.tiko.kiroru"));
    // The tray's name for it (a StatusNotifier item's title and id); no file path uses it.
    QCoreApplication::setApplicationName(QStringLiteral("TIKO!キロル"));
    // A second start on the same profile greets through the mascot that runs, or opens its
    // settings dialog.
    SingleInstance instance(Application::Files().ProfileFolder);
    if (!instance.Start(Application::SettingsOption() ? TForm1::SettingsRequest : TForm1::StartRequest))
        return instance.Told() ? 0 : 1;
    Application::LoadTranslations();
    Application::SetTitle(Sjis("TIKO!キロル"));
    TForm1 form;
    // Without any message file the mascot has nothing to say: it has said why and ends.
    if (!form.Started())
        return 1;
    instance.OnAnotherStart = [&form](const std::string &request) { form.AnotherStart(request); };
    if (Application::SettingsOption())
        form.AnotherStart(TForm1::SettingsRequest);
    return QApplication::exec();
}
