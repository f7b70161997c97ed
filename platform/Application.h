#pragma once
// The application object: title, ending the program, the general error report,
// the executable's folder and a blocking wait.

#include <QStringList>

#include <exception>
#include <string>
#include <utility>

namespace Application {

/// Reads the options the program understands (--dir DIR) from the command line.
/// Returns false with a message in error when they are malformed.
bool ParseArguments(const QStringList &arguments, std::string &error);

/// The folder that holds Msg.txt, setting.ini and Scripts/: the executable's own, or --dir.
std::string ExeDir();
void SetExeDir(std::string dir);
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

/// The general error report: a modal box with the error's text, captioned with the title.
void ShowException(const std::string &sjisText);

/// Blocks the thread for ms milliseconds, handling no event; what is already on screen
/// (a balloon just shown) is painted first.
void Sleep(int ms);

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
