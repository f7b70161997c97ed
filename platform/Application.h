// SPDX-License-Identifier: MIT
#pragma once
// The application object: the command line, the display, title, ending the program,
// the general error report, where the program's files are, and a blocking wait.

#include "app/AppFiles.h"

#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class QApplication;
class QObject;

namespace Application {

enum class Command { Run, Help, Version };

/// Reads the options the program understands (--dir DIR, --verbose, -h/--help, -v/--version) from the
/// command line; it needs no display. Returns false with a message in error when they are
/// malformed.
bool ParseArguments(const QStringList &arguments, Command &command, std::string &error);
/// Whether --verbose was given.
bool VerboseOption();
/// Whether --settings was given: the settings dialog opens, in the running mascot of the
/// profile or in this one.
bool SettingsOption();
/// title as the desktop shows it for this profile: with the name of the folder --dir
/// named in brackets after it, so two profiles can be told apart; title itself without
/// --dir.
QString ProfileTitle(const QString &title);
/// What --help and --version print.
std::string HelpText();
std::string VersionText();

/// Creates the application on the desktop's display. With no display to reach it says so
/// on standard error and ends the process with status 1, where Qt would abort.
std::unique_ptr<QApplication> OpenDisplay(int &argc, char **argv);

/// Loads Qt's own Japanese texts, for the standard dialogs and buttons.
void LoadTranslations();

/// The folder --dir named (a test's own folder), empty without the option.
std::string DirOption();
void SetExeDir(std::string dir);
/// Where Msg.txt, setting.ini and the Scripts folders are.
AppFiles Files();
/// The full path of the running executable itself (never --dir).
std::string ExePath();

void SetTitle(std::string sjis);
const std::string &Title();

/// Tells the program to end: the event loop ends at its next turn (also when it has
/// not started yet, so a start sequence can end the program before the loop runs).
void Terminate();

/// Ends the program the ordinary way (the main form's shutdown runs) when the session
/// ends it with SIGTERM, SIGHUP or SIGINT.
void EndOnTerminationSignals();
/// The signal that told the program to end, 0 while none has: the session is going away
/// and nobody is there to answer a box.
int EndingSignal();

/// The general error report: a modal box with the error's text, captioned with the title.
/// While one is open, another report is not shown.
void ShowException(const std::string &sjisText);

/// Blocks the thread for ms milliseconds, handling no event; what is already on screen
/// (a balloon just shown) is painted first.
void Sleep(int ms);
/// True while Sleep waits: no box is shown then.
bool Sleeping();
/// Runs a notification that the event loop delivers for context now; while Sleep waits,
/// once it is over (dropped if context is gone by then).
void Deliver(QObject *context, std::function<void()> notification);

/// Runs an event handler; an exception that escapes it goes to the general error report
/// instead of unwinding through Qt.
template <typename F>
void Guarded(F &&handler) noexcept
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception &error) {
        ShowException(error.what());
    } catch (...) {
        ShowException("unknown error");
    }
}

} // namespace Application
