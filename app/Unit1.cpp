// SPDX-License-Identifier: MIT
#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "family/untCommuni.h"
#include "platform/Application.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Pictures.h"
#include "platform/Text.h"
#include "script/untLearn.h"
#include "talk/untTalk.h"
#include "web/UpdateInfo.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>
#include <chrono>

namespace {

constexpr int idleTimerId = 1;
// A Rate below this (only possible by editing setting.ini by hand) would make the mascot
// speak without pause; the dialog itself stores at least 30000.
constexpr int shortestRate = 2000;

/// One of the form's XPM pictures, sharp at every size.
QIcon picture(const char *name)
{
    // Read as the XPM it is: a reader left to find the format itself loads every image
    // format plugin first, to ask each whether it knows the file.
    QImageReader reader(QStringLiteral(":/icons/%1.xpm").arg(QLatin1String(name)), "xpm");
    reader.setAutoDetectImageFormat(false);
    return SharpPicture(reader.read());
}

/// A picture of the tray menu, named as the icon theme has it: a desktop that draws the menu
/// itself is told the name, where the picture alone would be written out as a PNG for it
/// (and every image format plugin loaded to write it).
QIcon menuPicture(const char *name)
{
    return NamedIcon(QStringLiteral("kiroru-%1").arg(QLatin1String(name)), picture(name));
}

/// The program's own icon, the launcher's: drawn from its scalable picture at each tray size.
QIcon programIcon()
{
    QIcon pixmaps;
    for (int size : TrayIconSizes) {
        // Read as the PNG it is, like the XPM pictures: QIcon::addFile would ask every image
        // format plugin about the file first.
        QImageReader reader(QStringLiteral(":/icons/%1x%1/kiroru.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        pixmaps.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return NamedIcon(QStringLiteral("kiroru"), pixmaps);
}

std::uint32_t clockSeed()
{
    return static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

} // namespace

TForm1::TForm1(std::optional<std::uint32_t> seed, QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::TForm1>())
{
    Chihou = Sjis("東京");
    UpdateAddress = KIRORU_UPDATE_URL;
    PageFetch.OnDone = [this](THTTPReader &sender) { httprInfoHTTPRead(sender); };
    PageFetch.OnFailed = [this](const FetchFailure &failure) { FetchFailed(failure); };
    Timer1.OnTimer = [this](int) { TimerTick(); };
    // A script added, removed or edited shows in the menu at once.
    ScriptWatch.OnChanged = [this] {
        FindScripts();
        BuildScriptMenu();
    };
    TrayIcon.OnMouseDown = [this](Qt::MouseButton button) { TrayIconMouseDown(button); };
    BuildMenus();
    SetupFamilyClient();
    FormCreate(seed);
}

TForm1::~TForm1()
{
    // The talk window goes first, as it always has.
    m_talkWindow.reset();
    FormDestroy();
}

void TForm1::BuildMenus()
{
    for (const char *name : {"menu0", "menu1", "menu2", "menu3", "menu4", "menu5"})
        ImageList1.push_back(menuPicture(name));

    miScriptMenu = &PopupMenu1.AddSubmenu(Sjis("めにゅー(&M)"), ImageList1[3]);
    F1 = &PopupMenu1.AddSubmenu(Sjis("ふぁみりー(&F)"), ImageList1[2]);
    miFam0 = &F1->Add(Sjis("ふぁみりーと接続(&C)"));
    N8 = &F1->AddSeparator();
    miFam1 = &F1->Add(Sjis("ふぁみりーのコメントを聞く(&L)"));
    miFam2 = &F1->Add(Sjis("ふぁみりーに話しかける(&T)"));
    N1 = &PopupMenu1.AddSeparator();
    miSetting = &PopupMenu1.Add(Sjis("設定(&S)"), ImageList1[4]);
    N3 = &PopupMenu1.Add(Sjis("バージョン情報(&I)"), ImageList1[0]);
    Exit1 = &PopupMenu1.Add(Sjis("終了(&X)"), ImageList1[5]);
    miSetting->OnClick = [this] { miSettingClick(); };
    N3->OnClick = [this] { N3Click(); };
    Exit1->OnClick = [this] { Exit1Click(); };

    N10 = &PopupMenu2.Add(Sjis("切断する(&D)"));
    N11 = &PopupMenu2.AddSeparator();
    N9 = &PopupMenu2.Add(Sjis("発言する(&S)"));
    miFam2->OnClick = [this] { miFam2Click(); };
    N9->OnClick = [this] { N9Click(); };
    N10->OnClick = [this] { N10Click(); };
    TrayIcon2.OnMouseDown = [this](Qt::MouseButton button) { TrayIcon2MouseDown(button); };

    TrayIcon.SetIcon(programIcon());
    TrayIcon.SetHint(Sjis("TIKO!ｷﾛﾙ"));
    TrayIcon.SetPopupMenu(&PopupMenu1);

    TrayIcon2.SetIcon(picture("talk"));
    TrayIcon2.SetHint(Sjis("TIKO!ｷﾛﾙ(ふぁみりー)"));
    TrayIcon2.SetPopupMenu(&PopupMenu2);
    TrayIcon2.BalloonTimeout = 0;
}

void TForm1::FormCreate(std::optional<std::uint32_t> seed)
{
    if (!LoadMessageFile())
        return;
    m_random.seed(seed.value_or(clockSeed()));
    // The settings dialog's picture (Image1) shows it once the dialog is made.
    setWindowIcon(programIcon());
    TrayIcon.BalloonTimeout = 0;
    TrayIcon.BalloonTitle = Sjis("キロル");
    SetFamilyMenu(false);
    FindScripts();
    BuildScriptMenu();
    // Shown with its menu whole: the menu of a shown icon is published on the session bus,
    // and every entry added after would be an update there, thousands for a large Scripts
    // folder, that the desktop's tray works through long after this program has ended.
    TrayIcon.SetVisible(true);
    const bool firstStart = !QFileInfo::exists(QString::fromStdString(SettingsPath()));
    LoadSettings();
    IdentityHash = MachineIdentityHash();
    // At the first start the mascot greets once its settings dialog has been confirmed, so
    // that the greeting is not hidden behind the dialog; its idle timer waits for it too.
    if (!firstStart)
        Greet();
    // Back in the family the person was in when the program last ended; an attempt that
    // fails is retried as after a lost connection.
    if (FamilyAuto && !DisplayName.empty())
        FamilyDo(FamilyRules.Join(true));
    ArmTimer(!firstStart);
    StartUpdateCheck();
    m_started = true;
    if (firstStart)
        ShowFirstStartDialog();
}

void TForm1::Greet()
{
    Say("Hello");
    // After the greeting, which would otherwise take its place at once.
    if (!m_familyHostWarning.empty())
        ShowBalloon("FAMILY!", m_familyHostWarning, 2);
}

void TForm1::FormDestroy()
{
    Timer1.Kill();
    m_messages.Clear();
    ScriptFileList.clear();
    SaveSettings();
}

bool TForm1::LoadMessageFile()
{
    const std::string path = Application::Files().MessageFile;
    if (m_messages.Load(path)) {
        if (!m_messages.ShiftJisText())
            qCWarning(lcFiles).noquote()
                << QStringLiteral("%1 は Shift_JIS のテキストではありません (NUL バイトか、Shift_JIS にないバイトが"
                                  "いくつもあります)。そのまま読みます。")
                       .arg(QFile::decodeName(QByteArray::fromStdString(path)));
        return true;
    }
    const QFileInfo file(QFile::decodeName(path.c_str()));
    const QString why = !file.exists()     ? QStringLiteral("no such file")
                        : file.isDir()     ? QStringLiteral("it is a folder")
                        : !file.isReadable() ? QStringLiteral("permission denied")
                                             : QStringLiteral("it holds no line");
    qCCritical(lcFiles).noquote() << "cannot read the message file" << file.filePath() + ':' << why;
    MessageBox::Show(Sjis("メッセージファイルを読み込めません。\r\nMsg.txt"), Sjis("Tiko!ｷﾛﾙ"),
                     MessageBox::Icon::Error);
    Application::Terminate();
    return false;
}

void TForm1::Say(const std::string &name)
{
    ShowBalloon(Sjis("TIKO！"), m_messages.RandomLine(name, m_random), 1);
}

void TForm1::ShowBalloon(const std::string &title, const std::string &text, int icon)
{
    TrayIcon2.HideBalloon();
    ShowMainBalloon(title, text, icon);
}

void TForm1::ShowMainBalloon(const std::string &title, const std::string &text, int icon)
{
    TrayIcon.BalloonTitle = title;
    TrayIcon.BalloonIcon = icon;
    TrayIcon.BalloonText = text;
    TrayIcon.HideBalloon();
    TrayIcon.ShowBalloon();
}

void TForm1::N3Click()
{
    ShowBalloon(Sjis("TIKO!ｷﾛﾙ"), "ver." + std::string(ProgramVersion) + Sjis("\r\nトレイに住む小さな相棒です。\r\nクリックするとおしゃべりします。"), 1);
}

void TForm1::ArmTimer(bool enable)
{
    if (enable && BalloonEnable) {
        const int rate = std::max(Rate, shortestRate);
        const int half = rate / 2;
        Timer1.Set(idleTimerId, half + m_random(rate - half));
    } else {
        Timer1.Kill();
    }
}

void TForm1::TimerTick()
{
    const int r = m_random(12);
    // With no script file to draw, a script draw says a line like the other idle draws.
    const std::vector<int> scripts = r >= 1 && r <= 3 ? IdleScriptEntries() : std::vector<int>();
    if (!scripts.empty()) {
        m_idleChoice = true;
        miScriptMenu->Items(scripts[static_cast<std::size_t>(m_random(static_cast<int>(scripts.size())))]).Click();
        m_idleChoice = false;
    } else if (r == 4 && csTiko.Socket().Connected())
        RequestComment();
    else
        Say("Tiko");
    ArmTimer(true);
}

void TForm1::TrayIconMouseDown(Qt::MouseButton button)
{
    if (button == Qt::LeftButton || button == Qt::MiddleButton)
        Say("Tiko");
}

void TForm1::Exit1Click()
{
    if (m_saidGoodbye)
        return;
    m_saidGoodbye = true;
    Timer1.Kill();
    Say("ByeBye");
    Application::Sleep(2000);
    Application::Terminate();
}

// ---- the main form's ways into the talk window ----------------------------------------

TfrmTalk &TForm1::TalkWindow()
{
    if (!frmTalk)
        m_talkWindow = std::make_unique<TfrmTalk>(*this);
    return *frmTalk;
}

void TForm1::miFam2Click()
{
    miFam2->SetEnabled(false);
    TalkWindow().OpenSelection();
}

void TForm1::N9Click()
{
    if (frmTalk)
        frmTalk->ShowTalkPage();
}

void TForm1::N10Click()
{
    // Ends the talk as the window's own "切断(&D)" does; the icon shows only during one.
    if (frmTalk && frmTalk->Session.Talking())
        frmTalk->Button4Click();
}

void TForm1::TrayIcon2MouseDown(Qt::MouseButton button)
{
    if (button == Qt::LeftButton || button == Qt::MiddleButton)
        N9Click();
}
