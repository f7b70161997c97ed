// SPDX-License-Identifier: MIT
#pragma once
// The main form: the tray icons and their menus, the idle timer, the mascot's balloons,
// and (shown as a dialog) the settings.

#include "app/Random.h"
#include "app/Settings.h"
#include "app/untTiko.h"
#include "family/FamilyLink.h"
#include "family/untCommuni.h"
#include "platform/FileWatch.h"
#include "platform/NetworkWatch.h"
#include "platform/PopupMenu.h"
#include "platform/SjisByteLimit.h"
#include "platform/Sockets.h"
#include "platform/TrayIcon.h"
#include "platform/WindowTimer.h"
#include "script/ScriptList.h"
#include "script/sjisconv.h"
#include "talk/TalkHost.h"
#include "web/CUnit_Sckt.h"
#include "web/PageFetch.h"

#include <QDialog>
#include <QIcon>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ui {
class TForm1;
}
class TfrmLearn;
class TfrmTalk;

class TForm1 : public QDialog, public TalkHost
{
    Q_OBJECT

public:
    /// Runs the start sequence. seed replaces the clock as the generator's seed (tests).
    explicit TForm1(std::optional<std::uint32_t> seed = std::nullopt, QWidget *parent = nullptr);
    ~TForm1() override;

    // Presenter.
    void Say(const std::string &name);
    void ShowBalloon(const std::string &title, const std::string &text, int icon) override;

    void ArmTimer(bool enable) override;
    int Random(int n) { return m_random(n); }

    // Menu and icon handlers.
    void N3Click();
    void Exit1Click();
    void TrayIconMouseDown(Qt::MouseButton button);
    void TimerTick();

    /// False when the start ended early because Msg.txt could not be loaded.
    bool Started() const { return m_started; }

    /// What a later start of this profile asks of the running mascot.
    static constexpr const char *StartRequest = "start";
    static constexpr const char *SettingsRequest = "settings";
    /// Another start of this profile reached the mascot: it greets, or opens the settings
    /// dialog for a start with --settings.
    void AnotherStart(const std::string &request);

    // Settings fields.
    bool BalloonEnable = true;
    int Birth = 1;
    std::string Chihou;
    int Rate = 300000;
    bool ShellStart = false;
    std::string DisplayName;
    std::string Comment;
    /// The person was in the family when the program last ended: it connects at start.
    bool FamilyAuto = false;
    /// The family server as the person wrote it (host:port or tls://host:port), empty for the
    /// default; FamilyServer is where it leads.
    std::string FamilyHost;
    /// The PEM certificate a TLS family server is trusted by, empty for the system's authorities.
    std::string FamilyCert;
    /// A talk goes through the relay only, never straight to the peer's address.
    bool TalkRelayOnly = false;

    // Components, named as the form's resources.
    TTrayIcon TrayIcon;
    TTrayIcon TrayIcon2;
    TPopupMenu PopupMenu1;
    TPopupMenu PopupMenu2;
    std::vector<QIcon> ImageList1;
    TWindowTimer Timer1;

    // Entries of the main menu and the talk icon menu.
    TMenuItem *miScriptMenu = nullptr;
    TMenuItem *F1 = nullptr;
    TMenuItem *miFam0 = nullptr;
    TMenuItem *N8 = nullptr;
    TMenuItem *miFam1 = nullptr;
    TMenuItem *miFam2 = nullptr;
    TMenuItem *N1 = nullptr;
    TMenuItem *miSetting = nullptr;
    TMenuItem *N3 = nullptr;
    TMenuItem *Exit1 = nullptr;
    TMenuItem *N10 = nullptr;
    TMenuItem *N11 = nullptr;
    TMenuItem *N9 = nullptr;

    /// Computed at start (MachineIdentityHash); the family knows this member by it.
    std::string IdentityHash;

    const MessageFile &Messages() const override { return m_messages; }

    // The family client.
    void miFam0Click();
    void miFam1Click();
    void RequestComment();
    void SetFamilyMenu(bool connected);
    void csTikoConnect(TCustomWinSocket &socket);
    void csTikoDisconnect(TCustomWinSocket &socket);
    void csTikoRead(TCustomWinSocket &socket);
    void csTikoError(TCustomWinSocket &socket, TErrorEvent errorEvent, int &errorCode);
    /// Acts on one message from the server; a malformed one raises, for the general error
    /// report.
    void DispatchFamilyMessage(std::string_view tag, std::string_view payload);
    /// The messages that arrange talks, for the talk window.
    void DispatchTalkMessage(std::string_view tag, std::string_view payload);
    /// Takes what the family socket has received and hands its frames to the dispatcher,
    /// for a moment at a time: a long burst goes on at the event loop's next turn.
    void ReadFamilyFrames();

    /// The family connection; its port is the family's, tests point it at their own server.
    TClientSocket csTiko;
    FamilyFrameBuffer FamilyBuffer;
    /// ReadFamilyFrames goes on at the next turn of the event loop.
    bool FamilyReadQueued = false;
    /// This member's identifier from the server's last "#IDENTIF#".
    std::uint32_t FamilyID = 0;

    // Coming back by itself after a lost family connection.
    /// The wait before the next attempt; its tick makes it (FamilyRetryTick).
    TWindowTimer tmFamilyRetry;
    /// How long an attempt may take to be greeted; its tick gives it up (FamilyConnectTimeout).
    TWindowTimer tmFamilyConnect;
    /// When the family link is made, made again and given up; the form carries out its answers.
    FamilyLink FamilyRules{[this](int n) { return Random(n); }};
    /// The clock that tells how long a connection stood; tests set their own.
    std::function<std::chrono::steady_clock::time_point()> FamilyClock = [] { return std::chrono::steady_clock::now(); };
    /// Made when a retry first waits: most runs never need it, and it loads the network
    /// information plugins (and GLib's GIO through one of them).
    std::unique_ptr<NetworkWatch> FamilyNetwork;
    void FamilyRetryTick();
    void FamilyConnectTimeout();
    /// The network came back or the machine woke: a waiting attempt is made at once.
    void FamilyNetworkBack();
    /// "host:port" of the family server, as balloons and the log name it.
    std::string FamilyServerName() const;
    /// Points socket at the family server the way the family link goes there: its host and
    /// port, TLS with the family's trust when the link is TLS, kept alive. A talk's join
    /// through the relay is made so.
    void PrepareFamilyConnection(TClientSocket &socket) const override;
    /// The keep-alive of the family link and of the connections made like it.
    KeepAlive FamilyKeepAlive;

    // The talk window's entries on this form.
    void miFam2Click();
    void N9Click();
    void N10Click();
    void TrayIcon2MouseDown(Qt::MouseButton button);
    /// The talk window once it is made; it sets and clears this itself.
    TfrmTalk *frmTalk = nullptr;
    // What the talk window asks of this form.
    void SendToFamily(std::string_view tag, std::string_view payload = {}) override;
    bool FamilyConnected() const override { return csTiko.Socket().Connected(); }
    const std::string &FamilyServerHost() const override { return FamilyServer.host; }
    const KeepAlive &TalkKeepAlive() const override { return FamilyKeepAlive; }
    bool RelayOnly() const override { return TalkRelayOnly; }
    const std::string &UserName() const override { return DisplayName; }
    TTrayIcon &MainIcon() override { return TrayIcon; }
    TTrayIcon &TalkIcon() override { return TrayIcon2; }
    TMenuItem &TalkMenuEntry() override { return *miFam2; }
    void SetTalkWindow(TfrmTalk *window) override { frmTalk = window; }
    /// The talk window, made when first needed: most runs never talk, and the window with
    /// its Japanese font is a good part of the program's memory.
    TfrmTalk &TalkWindow();

    // Web scripts and the update notice.
    void FindScripts();
    /// The script submenu, in one place: an entry per script, then the entries that look
    /// after the person's own scripts.
    void BuildScriptMenu();
    void ScriptItemClick(TMenuItem &item);
    /// Shows the person's own Scripts folder in the desktop's file manager.
    void OpenScriptFolderClick();
    /// Opens the dialog that makes a script from an example (one at a time).
    void LearnScriptClick();
    /// That dialog, made when first asked for.
    std::unique_ptr<TfrmLearn> LearnWindow;
    void httprInfoHTTPRead(THTTPReader &sender);
    void StartUpdateCheck();

    enum FetchKinds { FetchUpdate = 0, FetchScript = 1 };

    THTTPReader httprInfo;
    /// Fetches through httprInfo: redirects followed, failures in words.
    TPageFetch PageFetch{httprInfo};
    /// The scripts of the menu, read again whenever a Scripts folder changes; an entry's tag
    /// is its position here.
    ScriptList ScriptFileList;
    /// Watches the Scripts folders and their scripts, so the menu follows what they hold.
    FileWatch ScriptWatch;
    /// The lines of the script whose page is being fetched.
    std::optional<std::vector<std::string>> CurrentScript;
    /// The file CurrentScript was loaded from, for what a failure says.
    std::string CurrentScriptPath;
    int FetchKind = FetchUpdate;
    /// Where the update-information file is published; empty builds no update check.
    std::string UpdateAddress;

    // Settings store and the settings dialog (this form shown as a dialog).
    void LoadSettings();
    /// Writes setting.ini; false, after telling the user, when it cannot be written.
    bool SaveSettings();
    void FormShow();
    void Button1Click();
    void Button2Click();
    /// Chooses the family's certificate file for edtFamilyCert.
    void btnFamilyCertClick();
    void miSettingClick();
    void done(int result) override;
    void setVisible(bool visible) override;
    /// setting.ini changed on disk: what changed there since it was last read is taken,
    /// and the idle timer and the family follow.
    void SettingsFileChanged();

    /// Where the family connection csTiko goes, and how; set by LoadSettings.
    FamilyServerAddress FamilyServer;
    /// OK's link to the family client, which sets it: while csTiko is connected, send
    /// "#DSPNAME#" with DisplayName, then "#COMMENT#" with Comment. A seam for the
    /// settings dialog's tests.
    std::function<void()> SendFamilySettings;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate(std::optional<std::uint32_t> seed);
    void FormDestroy();
    /// The "Hello" line, and what the settings file could not give, after it.
    void Greet();
    bool LoadMessageFile();
    void BuildMenus();
    void SetupFamilyClient();
    /// ShowBalloon on the main icon alone: the talk icon's balloon is not taken down first.
    void ShowMainBalloon(const std::string &title, const std::string &text, int icon);
    /// The family connection could not be made, or was let go of as broken; reason in words.
    void ShowFamilyError(const std::string &reason);
    /// Connects to the family server, within the connect time limit.
    void OpenFamily();
    /// Carries out what the family link's rules answered; reason says, in words, why the
    /// attempt or the link ended, for what is told.
    void FamilyDo(const FamilyLinkAnswer &answer, const std::string &reason = {});
    /// Runs the current script over a fetched page, brought into Shift_JIS first.
    void RunFetchedScript(std::string page, const std::string &contentType);
    void ShowUpdateNotice(const std::string &body);
    /// A fetch the person asked for goes to the general error report; one started by an
    /// idle moment or the update check only to the log, so nothing speaks up unasked.
    void FetchFailed(const FetchFailure &failure);
    /// The positions of the script submenu's entries that idle draws may pick.
    std::vector<int> IdleScriptEntries() const;
    /// An idle run of the script at path came to nothing: one more failure in a row.
    void IdleRunFailed(const std::string &path);
    /// Makes the dialog's controls, once.
    void SetupSettingsDialog();
    void ShowFirstStartDialog();
    /// The family server and certificate fields can be used; else the first problem is named
    /// in a box and its field has the focus.
    bool FamilyFieldsUsable();
    /// A FamilyCert (Shift_JIS) as the system spells its path: one without a folder is in
    /// the folder of setting.ini.
    std::string FamilyCertPath(const std::string &file) const;
    std::string SettingsPath() const;
    void WatchSettingsFile();
    /// The settings fields as the settings file holds them, and back.
    Settings SettingsFields() const;
    void SetSettingsFields(const Settings &settings);

    std::unique_ptr<Ui::TForm1> m_ui;
    MessageFile m_messages;
    ::Random m_random;
    KatakanaShift m_katakanaShift;
    bool m_started = false;
    /// The settings fields hold what setting.ini said; until then nothing may overwrite it.
    bool m_settingsLoaded = false;
    /// What setting.ini said when it was last read or written: a value that differs from it
    /// there now is a person's edit.
    Settings m_fileSettings;
    /// The fields the dialog showed: OK takes only what the person changed from them.
    Settings m_shownSettings;
    FileWatch m_settingsWatch;
    /// Why the FamilyHost of setting.ini was not used, for the balloon after the greeting.
    std::string m_familyHostWarning;
    /// setting.ini's local=1: the family server is on this machine, whatever FamilyHost says.
    bool m_familyLocal = false;
    /// The dialog is on screen as the first start's: its OK greets and the mascot stays, its
    /// キャンセル and close box end the program.
    bool m_firstStart = false;
    bool m_dialogMade = false;
    std::unique_ptr<SjisByteLimit> m_dispNameLimit;
    std::unique_ptr<SjisByteLimit> m_commentLimit;
    bool m_saidGoodbye = false;
    /// The idle timer is choosing a script right now.
    bool m_idleChoice = false;
    /// The fetch under way was started by an idle draw of a script.
    bool m_idleFetch = false;
    /// The talk window this form made itself, if any.
    std::unique_ptr<TfrmTalk> m_talkWindow;
};
