#include "platform/Application.h"

#include "platform/MessageBox.h"
#include "platform/Text.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

struct State
{
    std::string title;
    std::string exeDir;
};

State &state()
{
    static State instance;
    return instance;
}

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

} // namespace

namespace Application {

bool ParseArguments(const QStringList &arguments, std::string &error)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--dir")) {
            if (i + 1 >= arguments.size()) {
                error = "--dir needs a folder";
                return false;
            }
            const QFileInfo dir(arguments[++i]);
            if (!dir.isDir()) {
                error = "--dir: not a folder: " + dir.filePath().toStdString();
                return false;
            }
            SetExeDir(QDir::toNativeSeparators(dir.absoluteFilePath()).toStdString());
        } else {
            error = "unknown option: " + arguments[i].toStdString();
            return false;
        }
    }
    return true;
}

std::string ExeDir()
{
    if (state().exeDir.empty())
        return QCoreApplication::applicationDirPath().toStdString();
    return state().exeDir;
}

void SetExeDir(std::string dir)
{
    state().exeDir = std::move(dir);
}

std::string ExePath()
{
    return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}

void SetTitle(std::string sjis)
{
    state().title = std::move(sjis);
    QGuiApplication::setApplicationDisplayName(ToQString(state().title));
}

const std::string &Title()
{
    return state().title;
}

void Terminate()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void EndOnTerminationSignals()
{
    // A signal handler may only write to a descriptor; the event loop reads it.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
        Terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaction(sig, &action, nullptr);
}

void ShowException(const std::string &sjisText)
{
    MessageBox::Show(sjisText, Title(), MessageBox::Icon::Error);
}

void Sleep(int ms)
{
    // A balloon shown just before needs the window system's expose and paint events to
    // reach the screen: let those through for a moment, but no input or socket event.
    QElapsedTimer elapsed;
    elapsed.start();
    const int paintWindow = std::min(ms, 150);
    while (elapsed.elapsed() < paintWindow)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers,
                                        paintWindow);
    const auto rest = ms - elapsed.elapsed();
    if (rest > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(rest));
}

} // namespace Application
