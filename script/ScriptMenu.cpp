// SPDX-License-Identifier: MIT
// The main form's script menu: finding the scripts, fetching a chosen script's page and
// running the script over it.

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "script/ScriptFiles.h"
#include "script/ScriptRun.h"
#include "web/PageText.h"

#include <QFile>

#include <cerrno>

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

} // namespace

void TForm1::FindScripts()
{
    std::vector<std::string> leftOut;
    ScriptFileList = ::FindScripts(Application::Files().ScriptFolders, &leftOut);
    for (const std::string &path : leftOut)
        qCWarning(lcFiles).noquote() << "script left out of the menu:" << pathText(path) + ':'
                                     << "not an ordinary file (a folder, or a link to nothing)";
}

void TForm1::BuildScriptMenu()
{
    miScriptMenu->Clear();
    for (std::size_t i = 0; i < ScriptFileList.size(); ++i) {
        // A script that cannot be read now gets no entry; the start goes on without it.
        bool utf8 = false;
        const auto lines = LoadScript(ScriptFileList[i], &utf8);
        if (!lines) {
            qCWarning(lcFiles).noquote() << "script left out of the menu:" << pathText(ScriptFileList[i]) + ':'
                                         << qt_error_string(errno);
            continue;
        }
        if (utf8)
            qCWarning(lcFiles).noquote() << "the script" << pathText(ScriptFileList[i])
                                         << "is saved as UTF-8, not Shift_JIS: it is converted each time it runs";
        qCInfo(lcFiles).noquote() << "script menu entry" << ToQString(ReadScriptKey(*lines, "caption")) << "from"
                                  << pathText(ScriptFileList[i]);
        TMenuItem &item = miScriptMenu->Add(ReadScriptKey(*lines, "caption"), ImageList1[1]);
        item.Tag = static_cast<int>(i);
        item.OnClick = [this, &item] { ScriptItemClick(item); };
    }
}

void TForm1::ScriptItemClick(TMenuItem &item)
{
    CurrentScript.reset();
    CurrentScript.emplace();
    FetchKind = FetchScript;
    m_idleFetch = m_idleChoice;
    const std::string &path = ScriptFileList.at(static_cast<std::size_t>(item.Tag));
    CurrentScriptPath = path;
    auto lines = LoadScript(path);
    if (!lines) {
        qCWarning(lcFiles).noquote() << "cannot read the script" << pathText(path) + ':' << qt_error_string(errno);
        throw std::runtime_error(Sjis("ファイル \"" + path + "\" を開けません。"));
    }
    *CurrentScript = std::move(*lines);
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
    if (++m_idleFailures[CurrentScriptPath] == IdleFailuresToLeaveOut)
        qCWarning(lcWeb).noquote() << "script" << script << "left out of idle draws until the next start after"
                                   << IdleFailuresToLeaveOut << "failed fetches in a row";
}

std::vector<int> TForm1::IdleScriptEntries() const
{
    std::vector<int> entries;
    for (int i = 0; i < miScriptMenu->Count(); ++i) {
        const auto tag = static_cast<std::size_t>(miScriptMenu->Items(i).Tag);
        if (tag < ScriptFileList.size()) {
            const std::string &path = ScriptFileList[tag];
            if (const auto failures = m_idleFailures.find(path);
                failures != m_idleFailures.end() && failures->second >= IdleFailuresToLeaveOut)
                continue;
            // A script that names no page yet (a sample waiting for one) is for the menu only.
            const auto lines = LoadScript(path);
            if (lines && ReadScriptKey(*lines, "address").empty())
                continue;
        }
        entries.push_back(i);
    }
    return entries;
}

void TForm1::httprInfoHTTPRead(THTTPReader &sender)
{
    if (FetchKind == FetchUpdate)
        ShowUpdateNotice(sender.Body());
    else if (FetchKind == FetchScript) {
        // Only failures in a row count against a script's idle draws; one left out stays out.
        if (const auto failures = m_idleFailures.find(CurrentScriptPath);
            failures != m_idleFailures.end() && failures->second < IdleFailuresToLeaveOut)
            m_idleFailures.erase(failures);
        RunFetchedScript(sender.TakeBody(), std::string(HeaderField(sender.Header(), "Content-Type").value_or("")));
    }
}

void TForm1::RunFetchedScript(std::string page, const std::string &contentType)
{
    if (!CurrentScript)
        return;
    // The run takes its script out first: a script chosen while the error box is open
    // becomes the current one and runs on its own page later.
    const std::vector<std::string> lines = std::move(*CurrentScript);
    const std::string path = CurrentScriptPath;
    CurrentScript.reset();
    BringToScriptEncoding(page, contentType);
    const ScriptBalloon result =
        RunPageScript(lines, std::move(page), Birth, Chihou, m_messages, m_random, m_katakanaShift);
    if (result.errorLine) {
        const std::size_t line = static_cast<std::size_t>(*result.errorLine);
        const QString where = pathText(path) + ", line " + QString::number(line) + " of " + QString::number(lines.size());
        qCWarning(lcWeb).noquote() << "script error in"
                                   << (line >= 1 && line <= lines.size() ? where + ": " + ToQString(lines[line - 1]) : where);
        // The box names the script after its line, so a person knows which file to open.
        MessageBox::Show(Sjis("スクリプト実行エラー\r\n") + std::to_string(line) + Sjis("行目\r\n") +
                             FromQString(pathText(path)),
                         Sjis("TIKO!ｷﾛﾙ"), MessageBox::Icon::Error);
    }
    ShowBalloon(DecodeReferences(result.title), DecodeReferences(result.text), 1);
}
