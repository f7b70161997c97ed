// SPDX-License-Identifier: MIT
// The main form's settings: the fields and setting.ini, and the form shown as the
// settings dialog.
#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "app/Autostart.h"
#include "app/FileReplace.h"
#include "app/Settings.h"
#include "app/untTiko.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/NumberRange.h"
#include "platform/Sockets.h"
#include "platform/Text.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QShowEvent>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr int nameLimit = 24;
constexpr int commentLimit = 126;
/// A temporary file of a save younger than this may belong to a save under way.
constexpr std::chrono::minutes strayAge{1};

/// Why a file could not be written, in words a person knows; the system's own otherwise.
QString writeFailureReason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("ディスクがいっぱいです");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("書き込みが許可されていません");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

std::string problemText(HostPortProblem problem)
{
    switch (problem) {
    case HostPortProblem::Blank: return Sjis("空白が入っています");
    case HostPortProblem::ControlByte: return Sjis("制御文字が入っています");
    case HostPortProblem::NoHost: return Sjis("ホスト名がありません");
    case HostPortProblem::BadPort: return Sjis("ポート番号は「:」の後に 1 から 65535 の数で書きます");
    case HostPortProblem::UnclosedBracket: return Sjis("「]」がありません");
    case HostPortProblem::NotIPv6: return Sjis("[ ] の中に書けるのは IPv6 アドレスだけです");
    case HostPortProblem::IPv6WithoutBrackets: return Sjis("IPv6 アドレスは [ ] で囲みます");
    case HostPortProblem::Scheme: return Sjis("「://」の前に書けるのは tls だけです");
    case HostPortProblem::None: break;
    }
    return {};
}

/// The balloon for a FamilyHost that cannot be used: the value, why, and where the
/// connection goes instead.
std::string familyHostWarning(std::string_view value, HostPortProblem problem, const FamilyServerAddress &used)
{
    return Sjis("setting.ini の FamilyHost「") + QuotedFamilyHost(value) + Sjis("」は使えません: ") + problemText(problem) +
           Sjis("。\r\nふぁみりーには ") + used.host + ":" + std::to_string(used.port) + Sjis(" で接続します。");
}

} // namespace

void TForm1::setVisible(bool visible)
{
    // Most runs never show the dialog: its controls and their font are made when it is
    // first shown, not at start.
    if (visible)
        SetupSettingsDialog();
    QDialog::setVisible(visible);
}

void TForm1::SetupSettingsDialog()
{
    if (m_dialogMade)
        return;
    m_dialogMade = true;
    m_ui->setupUi(this);
    // The picture shows the icon at the size of a large icon, at the screen's own scale.
    m_ui->Image1->setPixmap(windowIcon().pixmap(QSize(32, 32), devicePixelRatioF()));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Application::ProfileTitle(windowTitle()));
    setFixedSize(456, 352);
    setFont(FormFont());

    m_dispNameLimit = std::make_unique<SjisByteLimit>(nameLimit, *m_ui->edtDispName);
    m_commentLimit = std::make_unique<SjisByteLimit>(commentLimit, *m_ui->edtComment);

    // edtRate and UpDown1 are one control: the spin position follows every valid number
    // typed, and keeps its last valid value otherwise. What cannot become a number of the
    // range is refused as it is typed; an unfinished one left behind shows the position.
    m_ui->edtRate->setValidator(new NumberRange(m_ui->UpDown1->minimum(), m_ui->UpDown1->maximum(),
                                                [this] { return m_ui->UpDown1->value(); }, m_ui->edtRate));
    connect(m_ui->UpDown1, &QSpinBox::valueChanged, this,
            [this](int position) { m_ui->edtRate->setText(QString::number(position)); });
    connect(m_ui->edtRate, &QLineEdit::textEdited, this, [this](const QString &text) {
        bool ok = false;
        const int position = text.toInt(&ok);
        if (ok && position >= m_ui->UpDown1->minimum() && position <= m_ui->UpDown1->maximum()) {
            const QSignalBlocker keepTyping(m_ui->UpDown1);
            m_ui->UpDown1->setValue(position);
        }
    });

    connect(m_ui->btnFamilyCert, &QPushButton::clicked, this, [this] { Application::Guarded([this] { btnFamilyCertClick(); }); });
    connect(m_ui->Button1, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button1Click(); }); });
    connect(m_ui->Button2, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button2Click(); }); });
}

std::string TForm1::SettingsPath() const
{
    return Application::Files().SettingsFile;
}

void TForm1::LoadSettings()
{
    // What a save cut off by a kill left beside the file.
    for (const std::string &stray : RemoveStrayTemporaries(SettingsPath(), strayAge))
        qCInfo(lcFiles).noquote() << QStringLiteral("途中で終わった保存の一時ファイルを消しました:")
                                  << QFile::decodeName(QByteArray::fromStdString(stray));
    const Settings settings = LoadSettingsFile(SettingsPath());
    const QString file = QFile::decodeName(SettingsPath().c_str());
    if (settings.ReadError != 0)
        qCWarning(lcFiles).noquote() << "cannot read" << file + ':' << qt_error_string(settings.ReadError)
                                     << "- the defaults stand in for it, and it is not written over";
    if (settings.ReadAsUtf8)
        qCWarning(lcFiles).noquote() << file << "is saved as UTF-8, not Shift_JIS: its texts were converted,"
                                     << "and the next save writes it in Shift_JIS";
    SetSettingsFields(settings);
    m_fileSettings = settings;
    m_familyLocal = settings.local;
    const FamilyServerChoice server = ChooseFamilyServer(settings, KIRORU_FAMILY_HOST);
    FamilyServer = server.address;
    if (server.problem != HostPortProblem::None)
        m_familyHostWarning = familyHostWarning(settings.FamilyHost, server.problem, server.address);
    m_settingsLoaded = true;
    m_settingsWatch.OnChanged = [this] { SettingsFileChanged(); };
    WatchSettingsFile();
}

void TForm1::WatchSettingsFile()
{
    // The folder too: an editor that saves by putting a new file in the old one's place
    // changes the folder, and the file watched before is gone; so is one made later.
    const std::string path = SettingsPath();
    m_settingsWatch.SetPaths({path, std::filesystem::path(path).parent_path().string()});
}

Settings TForm1::SettingsFields() const
{
    Settings settings = m_fileSettings;
    settings.BalloonEnable = BalloonEnable;
    settings.Birth = Birth;
    settings.Chihou = Chihou;
    settings.Rate = Rate;
    settings.ShellStart = ShellStart;
    settings.DisplayName = DisplayName;
    settings.Comment = Comment;
    settings.FamilyAuto = FamilyAuto;
    settings.FamilyHost = FamilyHost;
    settings.FamilyCert = FamilyCert;
    settings.TalkRelayOnly = TalkRelayOnly;
    return settings;
}

void TForm1::SetSettingsFields(const Settings &settings)
{
    BalloonEnable = settings.BalloonEnable;
    Birth = settings.Birth;
    Chihou = settings.Chihou;
    Rate = settings.Rate;
    ShellStart = settings.ShellStart;
    DisplayName = settings.DisplayName;
    Comment = settings.Comment;
    FamilyAuto = settings.FamilyAuto;
    FamilyHost = settings.FamilyHost;
    FamilyCert = settings.FamilyCert;
    TalkRelayOnly = settings.TalkRelayOnly;
}

void TForm1::SettingsFileChanged()
{
    WatchSettingsFile();
    const std::string path = SettingsPath();
    const QString file = QFile::decodeName(path.c_str());
    // A file removed, or one that cannot be read, says nothing of what the person wants:
    // the fields stay, and the next save writes them.
    if (!QFileInfo::exists(file))
        return;
    const Settings onDisk = LoadSettingsFile(path);
    if (onDisk.ReadError != 0)
        return;
    const Settings before = SettingsFields();
    const Settings now = MergeSettings(m_fileSettings, before, onDisk);
    m_fileSettings = onDisk;
    const std::vector<std::string_view> changed = ChangedSettings(before, now);
    if (changed.empty())
        return;
    SetSettingsFields(now);
    QStringList keys;
    for (std::string_view key : changed)
        keys << QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
    qCInfo(lcFiles).noquote() << file << "changed on disk; taken:" << keys.join(QStringLiteral(", "));
    const auto has = [&](std::string_view key) { return std::find(changed.begin(), changed.end(), key) != changed.end(); };
    // A new interval counts from now, as after OK; a timer a talk stopped stays stopped.
    if (!m_firstStart && (has("BalloonEnable") || (has("Rate") && Timer1.Active())))
        ArmTimer(true);
    if ((has("DisplayName") || has("Comment")) && SendFamilySettings)
        SendFamilySettings();
}

bool TForm1::SaveSettings()
{
    if (!m_settingsLoaded)
        return true;
    const std::string path = SettingsPath();
    // A value a person changed in the file since it was last read (and the watch has not
    // brought yet) is not written over with the older one of the fields.
    Settings settings = SettingsFields();
    if (QFileInfo::exists(QFile::decodeName(path.c_str())))
        if (const Settings onDisk = LoadSettingsFile(path); onDisk.ReadError == 0)
            settings = MergeSettings(m_fileSettings, settings, onDisk);
    // An installed program's profile folder is made at the first save.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const FileResult saved = SaveSettingsFile(path, settings);
    if (saved) {
        SetSettingsFields(settings);
        m_fileSettings = settings;
        // The folder or the file may be new.
        WatchSettingsFile();
        return true;
    }
    const QString reason = writeFailureReason(saved.error);
    qCWarning(lcFiles).noquote() << QStringLiteral("設定を保存できません: %1: %2")
                                        .arg(QFile::decodeName(QByteArray::fromStdString(path)), reason);
    // Ended by the session (a log-out, a shutdown): a box would hold the log-out up, and
    // nobody would read it.
    if (Application::EndingSignal() == 0)
        MessageBox::Show(Sjis(path + " に書き込めません") + "\r\n" + FromQString(reason), Sjis("TIKO!キロル"),
                         MessageBox::Icon::Error);
    return false;
}

void TForm1::showEvent(QShowEvent *event)
{
    // A window coming back from the task bar is no new showing.
    if (!event->spontaneous())
        Application::Guarded([this] { FormShow(); });
    QDialog::showEvent(event);
}

void TForm1::FormShow()
{
    m_shownSettings = SettingsFields();
    m_ui->cbBirth->setCurrentIndex(Birth >= 1 && Birth <= 12 ? Birth - 1 : -1);
    m_ui->cbChihou->setCurrentIndex(m_ui->cbChihou->findText(ToQString(Chihou), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // The spin position holds the interval OK will store; the edit shows that position.
    m_ui->UpDown1->setValue(Rate / 1000);
    m_ui->edtRate->setText(QString::number(m_ui->UpDown1->value()));
    // What the box shows is whether this profile starts at log-on now, whatever was stored.
    m_ui->cbShellStart->setChecked(AutostartExists(Application::DirOption()));
    m_dispNameLimit->setText(ToQString(DisplayName));
    m_commentLimit->setText(ToQString(Comment));
    m_ui->cbBalloon->setChecked(BalloonEnable);
    m_ui->edtFamilyHost->setText(ToQString(FamilyHost));
    m_ui->edtFamilyCert->setText(ToQString(FamilyCert));
    m_ui->cbTalkRelayOnly->setChecked(TalkRelayOnly);
    m_ui->Button1->setFocus();
}

std::string TForm1::FamilyCertPath(const std::string &file) const
{
    const std::string path = QFile::encodeName(ToQString(file)).toStdString();
    // A name without a folder is written in setting.ini: it is taken from that file's folder.
    if (path.empty() || path.front() == '/')
        return path;
    return (std::filesystem::path(SettingsPath()).parent_path() / path).string();
}

void TForm1::btnFamilyCertClick()
{
    QFileDialog dialog(this, QStringLiteral("ふぁみりーの証明書"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("PEM の証明書 (*.pem *.crt)"), QStringLiteral("すべてのファイル (*)")});
    const QString current = m_ui->edtFamilyCert->text();
    if (!current.isEmpty())
        dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(FamilyCertPath(FromQString(current)))));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        m_ui->edtFamilyCert->setText(dialog.selectedFiles().front());
}

bool TForm1::FamilyFieldsUsable()
{
    const std::string host(Trim(FromQString(m_ui->edtFamilyHost->text())));
    const std::string certificate(Trim(FromQString(m_ui->edtFamilyCert->text())));
    std::string problem;
    QLineEdit *field = nullptr;
    HostPortProblem why = HostPortProblem::None;
    if (!host.empty() && !ReadFamilyHost(host, why)) {
        problem = Sjis("ふぁみりーのサーバー「") + QuotedFamilyHost(host) + Sjis("」は使えません: ") + problemText(why) + Sjis("。");
        field = m_ui->edtFamilyHost;
    } else if (std::string unusable = TrustedCertificatesProblem(FamilyCertPath(certificate)); !unusable.empty()) {
        problem = unusable + Sjis("。");
        field = m_ui->edtFamilyCert;
    }
    if (!field)
        return true;
    MessageBox::Show(problem, Sjis("TIKO!ｷﾛﾙ"), MessageBox::Icon::Error);
    field->setFocus();
    field->selectAll();
    return false;
}

void TForm1::Button1Click()
{
    // A server that cannot be reached as written is named now, while the person is here
    // to mend it; nothing is stored until it can be used.
    if (!FamilyFieldsUsable())
        return;
    const Settings current = SettingsFields();
    Birth = m_ui->cbBirth->currentIndex() + 1;
    if (m_ui->cbChihou->currentIndex() >= 0)
        Chihou = FromQString(m_ui->cbChihou->currentText());
    Rate = m_ui->UpDown1->value() * 1000;
    BalloonEnable = m_ui->cbBalloon->isChecked();
    ShellStart = m_ui->cbShellStart->isChecked();
    DisplayName = std::string(Trim(FromQString(m_ui->edtDispName->text())));
    Comment = std::string(Trim(FromQString(m_ui->edtComment->text())));
    const std::string host(Trim(FromQString(m_ui->edtFamilyHost->text())));
    const std::string certificate(Trim(FromQString(m_ui->edtFamilyCert->text())));
    FamilyHost = host;
    FamilyCert = certificate;
    TalkRelayOnly = m_ui->cbTalkRelayOnly->isChecked();
    // Only what the person changed in the dialog goes over the fields: a value that
    // setting.ini brought while the dialog was open stays where the dialog still showed
    // the one before.
    SetSettingsFields(MergeSettings(m_shownSettings, current, SettingsFields()));
    const bool hostChanged = FamilyHost != current.FamilyHost;
    const bool certificateChanged = FamilyCert != current.FamilyCert;
    if (hostChanged) {
        Settings chosen;
        chosen.local = m_familyLocal;
        chosen.FamilyHost = FamilyHost;
        FamilyServer = ChooseFamilyServer(chosen, KIRORU_FAMILY_HOST).address;
    }
    const bool moved = hostChanged || (certificateChanged && FamilyServer.tls);
    ArmTimer(true);
    // Starting with the session is a convenience: a failure to set it up is only logged.
    // Each profile has an entry of its own, which starts it with its own folder.
    const std::string dir = Application::DirOption();
    if (const FileResult set = SetAutostart(ShellStart, Application::ExePath(), dir); !set)
        qCWarning(lcFiles).noquote() << (ShellStart ? "cannot write the log-on entry" : "cannot remove the log-on entry")
                                     << QFile::decodeName(AutostartEntryPath(dir).c_str()) + ':'
                                     << qt_error_string(set.error);
    if (!SaveSettings()) {
        // The first-start dialog stays, so the user can try again or cancel.
        if (!m_firstStart)
            accept();
        return;
    }
    // A link to another server introduces the person there with the new name and comment.
    if (moved)
        FamilyDo(FamilyRules.ServerChanged());
    else if (SendFamilySettings)
        SendFamilySettings();
    accept();
}

void TForm1::Button2Click()
{
    reject();
}

void TForm1::done(int result)
{
    QDialog::done(result);
    if (!m_firstStart)
        return;
    m_firstStart = false;
    // A person who has just set the mascot up expects it to stay: only a first start that
    // is cancelled ends the program.
    if (result == QDialog::Accepted)
        Greet();
    else
        Application::Terminate();
}

void TForm1::miSettingClick()
{
    // Already on screen (the first-start dialog, or a modal one reached again from the
    // tray): bring it to the front instead of opening it twice.
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    exec();
}

void TForm1::AnotherStart(const std::string &request)
{
    if (!Started())
        return;
    if (request == SettingsRequest)
        // After the handler that was asked: a modal dialog must not hold it.
        QMetaObject::invokeMethod(this, [this] { Application::Guarded([this] { miSettingClick(); }); },
                                  Qt::QueuedConnection);
    else
        Application::Guarded([this] { Say("Hello"); });
}

void TForm1::ShowFirstStartDialog()
{
    m_firstStart = true;
    setModal(false);
    show();
}
