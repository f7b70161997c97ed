// SPDX-License-Identifier: MIT
// The main form's script menu: finding the scripts, fetching a chosen script's page and
// running the script over it.

#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "script/ScriptFiles.h"
#include "script/ScriptRun.h"
#include "web/PageText.h"

void TForm1::FindScripts()
{
    ScriptFileList = ::FindScripts(Application::Files().ScriptFolders);
}

void TForm1::BuildScriptMenu()
{
    miScriptMenu->Clear();
    for (std::size_t i = 0; i < ScriptFileList.size(); ++i) {
        // A script that cannot be read now gets no entry; the start goes on without it.
        const auto lines = LoadLines(ScriptFileList[i]);
        if (!lines)
            continue;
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
    m_quietFetch = m_idleChoice;
    const std::string &path = ScriptFileList.at(static_cast<std::size_t>(item.Tag));
    auto lines = LoadLines(path);
    if (!lines)
        throw std::runtime_error(Sjis("ファイル \"" + path + "\" を開けません。"));
    *CurrentScript = std::move(*lines);
    PageFetch.Fetch(ReadScriptKey(*CurrentScript, "address"));
}

void TForm1::FetchFailed(const FetchFailure &failure)
{
    if (m_quietFetch)
        ShowBalloon(Sjis("TIKO!ｷﾛﾙ"), failure.text, 3);
    else
        Application::ShowException(failure.text);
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
    CurrentScript.reset();
    BringToScriptEncoding(page, contentType);
    const ScriptBalloon result =
        RunPageScript(lines, std::move(page), Birth, Chihou, m_messages, m_random, m_katakanaShift);
    if (result.errorLine)
        MessageBox::Show(Sjis("スクリプト実行エラー\r\n") + std::to_string(*result.errorLine) + Sjis("行目"),
                         Sjis("TIKO!ｷﾛﾙ"), MessageBox::Icon::Error);
    ShowBalloon(DecodeReferences(result.title), DecodeReferences(result.text), 1);
}
