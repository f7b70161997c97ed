// SPDX-License-Identifier: MIT
// The main form's script menu: finding the scripts, fetching a chosen script's page and
// running the script over it.

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "script/ScriptFiles.h"
#include "script/ScriptRun.h"
#include "script/untLearn.h"
#include "web/PageText.h"

#include <QFile>

#include <filesystem>
#include <system_error>

namespace {

QString pathText(const std::string &path)
{
    return QFile::decodeName(path.c_str());
}

/// A fetch failure on one line: what failed and the address (the text a person is shown),
/// then what the system said.
QString failureText(const FetchFailure &failure)
{
    QString text = ToQString(failure.text);
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    return text + " (" + QString::fromStdString(failure.detail) + ')';
}

/// A script line as a box or a log line shows it: a line of a whole page stays readable.
constexpr std::size_t shownLineBytes = 160;
/// Each watched file takes one of the session's inotify watches: past this many scripts, an
/// edit in place shows at the folder's next change (an added, removed or renamed file).
constexpr std::size_t watchedScripts = 512;

} // namespace

void TForm1::FindScripts()
{
    const std::vector<std::string> &folders = Application::Files().ScriptFolders;
    // The person's own folder is where a new script goes; made here, it is there to open and watch.
    if (!folders.empty()) {
        std::error_code error;
        if (std::filesystem::create_directories(folders.front(), error); error)
            qCWarning(lcFiles).noquote() << "cannot make the Scripts folder" << pathText(folders.front()) + ':'
                                         << QString::fromStdString(error.message());
    }
    for (const ScriptListNote &note : ScriptFileList.Build(folders)) {
        const QString path = pathText(note.path);
        switch (note.kind) {
        case ScriptListNote::NotAFile:
            qCWarning(lcFiles).noquote() << "script left out of the menu:" << path + ':'
                                         << "not an ordinary file (a folder, or a link to nothing)";
            break;
        case ScriptListNote::Unreadable:
            qCWarning(lcFiles).noquote() << "script left out of the menu:" << path + ':' << qt_error_string(note.error);
            break;
        case ScriptListNote::TooLarge:
            qCWarning(lcFiles).noquote() << "script left out of the menu:" << path + ':' << "larger than"
                                         << MaxScriptBytes / 1024 << "KiB, far more than a script holds";
            break;
        case ScriptListNote::SavedAsUtf8:
            // Read right all the same: a note for whoever looks (--verbose), not a warning.
            qCInfo(lcFiles).noquote() << "the script" << path
                                         << "is saved as UTF-8, not Shift_JIS: it is converted each time it runs";
            break;
        }
    }
    std::vector<std::string> watched = folders;
    for (std::size_t i = 0; i < ScriptFileList.size() && i < watchedScripts; ++i)
        watched.push_back(ScriptFileList[i].path);
    ScriptWatch.SetPaths(watched);
}

void TForm1::BuildScriptMenu()
{
    miScriptMenu->Clear();
    for (std::size_t i = 0; i < ScriptFileList.size(); ++i) {
        const ScriptEntry &entry = ScriptFileList[i];
        qCInfo(lcFiles).noquote() << "script menu entry" << ToQString(entry.caption) << "from" << pathText(entry.path);
        TMenuItem &item = miScriptMenu->Add(entry.caption, ImageList1[1]);
        item.Tag = static_cast<int>(i);
        item.OnClick = [this, &item] { ScriptItemClick(item); };
    }
    if (!ScriptFileList.empty())
        miScriptMenu->AddSeparator();
    miScriptMenu->Add(Sjis("スクリプトを作る(&M)...")).OnClick = [this] { LearnScriptClick(); };
    miScriptMenu->Add(Sjis("スクリプトのフォルダを開く(&O)")).OnClick = [this] { OpenScriptFolderClick(); };
}

void TForm1::LearnScriptClick()
{
    const std::vector<std::string> &folders = Application::Files().ScriptFolders;
    if (folders.empty())
        return;
    // The folder watch puts a saved script into the menu.
    if (!LearnWindow)
        LearnWindow = std::make_unique<TfrmLearn>(folders.front());
    LearnWindow->show();
    LearnWindow->raise();
    LearnWindow->activateWindow();
}

void TForm1::OpenScriptFolderClick()
{
    const std::vector<std::string> &folders = Application::Files().ScriptFolders;
    if (folders.empty())
        return;
    std::error_code ignored; // a folder that cannot be made is what the file manager then says
    std::filesystem::create_directories(folders.front(), ignored);
    if (!FileManager::Open(folders.front())) {
        qCWarning(lcFiles).noquote() << "no file manager opened the Scripts folder" << pathText(folders.front());
        throw std::runtime_error(Sjis("フォルダ \"" + FromQString(pathText(folders.front())) +
                                      "\" を開けるファイルマネージャが見つかりません。"));
    }
}

void TForm1::ScriptItemClick(TMenuItem &item)
{
    CurrentScript.reset();
    CurrentScript.emplace();
    FetchKind = FetchScript;
    m_idleFetch = m_idleChoice;
    const std::string &path = ScriptFileList[static_cast<std::size_t>(item.Tag)].path;
    CurrentScriptPath = path;
    ScriptText script = LoadScript(path);
    if (script.error) {
        qCWarning(lcFiles).noquote() << "cannot read the script" << pathText(path) + ':' << qt_error_string(script.error);
        throw std::runtime_error(Sjis("ファイル \"" + path + "\" を開けません。"));
    }
    *CurrentScript = std::move(script.lines);
    const std::string address = ReadScriptKey(*CurrentScript, "address");
    // Said plainly, instead of a failed connection to a host with no name.
    if (address.empty()) {
        qCWarning(lcWeb).noquote() << "the script" << pathText(path) << "names no page (no @address line)";
        throw std::runtime_error(Sjis("スクリプト \"" + path + "\" には @address (ページのアドレス) がありません。"));
    }
    PageFetch.Fetch(address);
}

void TForm1::FetchFailed(const FetchFailure &failure)
{
    if (FetchKind == FetchUpdate) {
        qCWarning(lcWeb).noquote() << "update check failed:" << failureText(failure);
        return;
    }
    const QString script = pathText(CurrentScriptPath);
    if (!m_idleFetch) {
        qCWarning(lcWeb).noquote() << "page of the script" << script << "not fetched:" << failureText(failure);
        Application::ShowException(failure.text);
        return;
    }
    // Unasked, a failure stays in the log: a page that is down must not make the mascot
    // complain every few minutes, and one that keeps failing is left alone for this run.
    qCWarning(lcWeb).noquote() << "idle fetch for the script" << script << "failed:" << failureText(failure);
    IdleRunFailed(CurrentScriptPath);
}

void TForm1::IdleRunFailed(const std::string &path)
{
    if (ScriptFileList.Failed(path))
        qCWarning(lcWeb).noquote() << "script" << pathText(path)
                                   << "left out of idle draws until the next start (or until it is edited) after"
                                   << ScriptList::FailuresToLeaveOut << "failed idle runs in a row";
}

std::vector<int> TForm1::IdleScriptEntries() const
{
    // The script entries come first in the submenu, in the list's order.
    std::vector<int> entries;
    for (const std::size_t i : ScriptFileList.IdleCandidates())
        entries.push_back(static_cast<int>(i));
    return entries;
}

void TForm1::httprInfoHTTPRead(THTTPReader &sender)
{
    if (FetchKind == FetchUpdate)
        ShowUpdateNotice(sender.Body());
    else if (FetchKind == FetchScript)
        RunFetchedScript(sender.TakeBody(), std::string(HeaderField(sender.Header(), "Content-Type").value_or("")));
}

void TForm1::RunFetchedScript(std::string page, const std::string &contentType)
{
    if (!CurrentScript)
        return;
    // The run takes its script out first: a script chosen while the error box is open
    // becomes the current one and runs on its own page later.
    const std::vector<std::string> lines = std::move(*CurrentScript);
    const std::string path = CurrentScriptPath;
    const bool idle = m_idleFetch;
    CurrentScript.reset();
    BringToScriptEncoding(page, contentType);
    const ScriptBalloon result =
        RunPageScript(lines, std::move(page), Birth, Chihou, m_messages, m_random, m_katakanaShift);
    if (result.error) {
        const std::size_t line = static_cast<std::size_t>(result.error->line);
        const std::string reason = ScriptFaultText(*result.error);
        const std::string written = line >= 1 && line <= lines.size() ? CutText(lines[line - 1], shownLineBytes) : "";
        qCWarning(lcWeb).noquote() << "script error in" << pathText(path) + ", line " + QString::number(line) + " of " +
                                          QString::number(lines.size()) + ": " + ToQString(reason) + ": " +
                                          ToQString(written);
        // Unasked, a broken script stays in the log, as a page that is down does.
        if (idle) {
            IdleRunFailed(path);
            return;
        }
        // The box names the script after its line, so a person knows which file to open.
        MessageBox::Show(Sjis("スクリプト実行エラー\r\n") + std::to_string(line) + Sjis("行目\r\n") + reason + "\r\n" +
                             written + "\r\n" + FromQString(pathText(path)),
                         Sjis("TIKO!ｷﾛﾙ"), MessageBox::Icon::Error);
        ShowBalloon(DecodeReferences(result.title), DecodeReferences(result.text), 1);
        return;
    }
    if (const ResultFault fault = CheckResult(result.text); fault != ResultFault::None) {
        qCWarning(lcWeb).noquote() << "the script" << pathText(path)
                                   << (fault == ResultFault::Empty ? "left an empty text" : "left markup in its text")
                                   << "(its page may have changed)";
        if (idle) {
            IdleRunFailed(path);
            return;
        }
        const bool titleFine = CheckResult(result.title) == ResultFault::None;
        ShowBalloon(titleFine ? DecodeReferences(result.title) : Sjis("TIKO!ｷﾛﾙ"),
                    Sjis("このスクリプトの読み取り方がページと合わなくなったようです"), 2);
        return;
    }
    ScriptFileList.Succeeded(path);
    ShowBalloon(DecodeReferences(result.title), DecodeReferences(result.text), 1);
}
