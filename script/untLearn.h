// SPDX-License-Identifier: MIT
#pragma once
// The dialog that makes a script from an example: a page's address, the text wanted on it
// and a caption; a preview of the balloon from the page fetched now; a save into the
// person's own Scripts folder.

#include "script/ScriptLearn.h"
#include "web/CUnit_Sckt.h"
#include "web/PageFetch.h"

#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class TfrmLearn;
}

class TfrmLearn : public QDialog
{
    Q_OBJECT

public:
    /// scriptFolder: where a saved script goes.
    explicit TfrmLearn(std::string scriptFolder, QWidget *parent = nullptr);
    ~TfrmLearn() override;

    /// 見本を見る: fetches the page and learns the script; the preview shows the balloon or why not.
    void btnPreviewClick();
    /// 保存: writes the learnt script as Shift_JIS, asking before it replaces a file.
    void Button1Click();
    /// キャンセル.
    void Button2Click();

    /// The reader the page is fetched with (its ports are a test's to change).
    THTTPReader httprLearn;

private:
    void PageArrived(THTTPReader &reader);
    /// Learns from the fetched page with the text and caption as they are typed now.
    void Learn();
    void ShowBalloon(const QString &title, const QString &text);
    /// Another address or text makes the fetched page and what was learnt stale; another
    /// caption is learnt again from the same page.
    void Forget();

    std::unique_ptr<Ui::TfrmLearn> m_ui;
    TPageFetch m_fetch;
    std::string m_folder;
    /// The page of the last preview, its type and address, kept while the dialog is open.
    LearnRequest m_page;
    LearnResult m_learnt;
};
