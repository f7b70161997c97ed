// SPDX-License-Identifier: MIT
#include "platform/Application.h"

#include "platform/MessageBox.h"
#include "platform/Text.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct State
{
    std::string title;
    std::string exeDir;
    bool sleeping = false;
    bool verbose = false;
    bool settings = false;
    QString profileName;
    int endingSignal = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> held;
};

State &state()
{
    static State instance;
    return instance;
}

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

} // namespace

namespace Application {

bool VerboseOption()
{
    return state().verbose;
}

bool SettingsOption()
{
    return state().settings;
}

QString ProfileTitle(const QString &title)
{
    return state().profileName.isEmpty() ? title : title + QStringLiteral(" (") + state().profileName + ')';
}

bool ParseArguments(const QStringList &arguments, Command &command, std::string &error)
{
    command = Command::Run;
    state().verbose = false;
    state().settings = false;
    state().profileName.clear();
    std::optional<QString> dir;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--help") || arguments[i] == QLatin1String("-h")) {
            command = Command::Help;
        } else if (arguments[i] == QLatin1String("--version") || arguments[i] == QLatin1String("-v")) {
            if (command == Command::Run)
                command = Command::Version;
        } else if (arguments[i] == QLatin1String("--verbose")) {
            state().verbose = true;
        } else if (arguments[i] == QLatin1String("--settings")) {
            state().settings = true;
        } else if (arguments[i] == QLatin1String("--dir")) {
            if (i + 1 >= arguments.size()) {
                error = "--dir needs a folder";
                return false;
            }
            dir = arguments[++i];
        } else {
            error = "unknown option: " + arguments[i].toStdString();
            return false;
        }
    }
    if (!dir || command != Command::Run)
        return true;
    // A new profile starts from nothing: its folder is made, the defaults fill in the rest.
    const QFileInfo folder(*dir);
    if (folder.exists() && !folder.isDir()) {
        error = "--dir: not a folder: " + folder.filePath().toStdString();
        return false;
    }
    if (!folder.exists() && !QDir().mkpath(folder.absoluteFilePath())) {
        error = "--dir: cannot make the folder " + folder.filePath().toStdString() + ": " +
                qt_error_string(errno).toStdString();
        return false;
    }
    SetExeDir(QFile::encodeName(QDir::cleanPath(folder.absoluteFilePath())).toStdString());
    state().profileName = QFile::decodeName(QByteArray::fromStdString(ProfileName(state().exeDir)));
    return true;
}

std::string HelpText()
{
    return "使い方: kiroru [--dir フォルダー] [--settings] [--verbose]\n"
           "Usage: kiroru [--dir FOLDER] [--settings] [--verbose]\n"
           "トレイに住むマスコット「キロル」です。 A Japanese-language tray mascot.\n"
           "\n"
           "  --dir FOLDER  Msg.txt・setting.ini・Scripts/ をこのフォルダーに置く\n"
           "                keep Msg.txt, setting.ini and Scripts/ in FOLDER (one profile)\n"
           "  --settings    設定ダイアログを開く (動いているキロルのものを、なければ起動して)\n"
           "                open the settings dialog (the running mascot's, else start with it)\n"
           "  --verbose     すべてのログを標準エラーに書く / log everything to standard error\n"
           "  -h, --help    この説明を表示する / show this help\n"
           "  -v, --version 版を表示する / show the version\n"
           "\n"
           "--dir がなければ設定は $XDG_CONFIG_HOME/kiroru/ (~/.config/kiroru/) に置かれます。\n"
           "Without --dir the settings are kept in $XDG_CONFIG_HOME/kiroru/ (~/.config/kiroru/).\n";
}

std::string VersionText()
{
    return "kiroru " KIRORU_VERSION " (Qt " + std::string(qVersion()) + ")\n";
}

std::unique_ptr<QApplication> OpenDisplay(int &argc, char **argv)
{
    // Qt reports a display it cannot reach with warnings and then a fatal message that
    // aborts; until the application stands, its platform messages are held back, and the
    // fatal one becomes a plain line and a plain exit.
    struct Held
    {
        QtMsgType type;
        const char *category; // Qt's category names are static texts
        QString message;
    };
    static std::vector<Held> held;
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (type == QtFatalMsg) {
            std::fputs("kiroru: 画面 (X11 や Wayland のディスプレイ) に接続できません。"
                       " / cannot connect to a display (X11 or Wayland).\n",
                       stderr);
            std::fflush(stderr);
            std::_Exit(1);
        }
        if (context.category && QByteArrayView(context.category).startsWith("qt.qpa"))
            held.push_back({type, context.category, message});
        else
            previous(type, context, message);
    });
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const Held &message : held)
        previous(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category), message.message);
    held.clear();
    return app;
}

void LoadTranslations()
{
    // The program speaks Japanese whatever the locale, and so do Qt's own dialogs.
    static QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
}

std::string DirOption()
{
    return state().exeDir;
}

AppFiles Files()
{
    const auto env = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    const std::string exeDir = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    const AppPlaces places{state().exeDir, exeDir, exeDir + "/" KIRORU_DATA_FROM_BIN, env("XDG_CONFIG_HOME"),
                           env("HOME")};
    return LocateAppFiles(places, [](const std::string &path) {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    });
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
        char byte = 0;
        if (::read(signalPipe[1], &byte, 1) == 1 && state().endingSignal == 0)
            state().endingSignal = static_cast<unsigned char>(byte);
        // A box of the start sequence runs its own loop before the program's has begun:
        // that one ends now, the program's as soon as it starts.
        QCoreApplication::exit(0);
        Terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaction(sig, &action, nullptr);
}

int EndingSignal()
{
    return state().endingSignal;
}

void ShowException(const std::string &sjisText)
{
    // One report at a time: a peer that keeps sending what cannot be handled would
    // otherwise stack a box for each, every one a nested loop.
    static bool open = false;
    if (open)
        return;
    open = true;
    MessageBox::Show(sjisText, Title(), MessageBox::Icon::Error);
    open = false;
}

void Sleep(int ms)
{
    // A balloon shown just before needs the window system's expose and paint events to
    // reach the screen: let those through for a moment, but no input or socket event, not
    // even one already queued, and no box.
    state().sleeping = true;
    QElapsedTimer elapsed;
    elapsed.start();
    const int paintWindow = std::min(ms, 150);
    while (elapsed.elapsed() < paintWindow)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers,
                                        paintWindow);
    const auto rest = ms - elapsed.elapsed();
    if (rest > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(rest));
    state().sleeping = false;
    for (auto &[context, notification] : std::exchange(state().held, {}))
        if (context)
            QMetaObject::invokeMethod(context, std::move(notification), Qt::QueuedConnection);
}

bool Sleeping()
{
    return state().sleeping;
}

void Deliver(QObject *context, std::function<void()> notification)
{
    if (state().sleeping)
        state().held.emplace_back(context, std::move(notification));
    else
        notification();
}

} // namespace Application
