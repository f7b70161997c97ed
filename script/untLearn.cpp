// SPDX-License-Identifier: MIT
#include "script/untLearn.h"

#include "ui_untLearn.h"

#include "app/FileReplace.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "web/HttpResponse.h"

#include <QFile>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

const char *const boxCaption = "TIKO!ｷﾛﾙ";

} // namespace

// Preview, learning and saving are joined through two members: a fetched page goes into m_page,
// Learn turns that into m_learnt, and Button1 writes the lines of m_learnt. m_fetch is handed
// httprLearn, which the class declares before it, so the reader is constructed first and destroyed
// last; keep that order.
TfrmLearn::TfrmLearn(std::string scriptFolder, QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::TfrmLearn>()), m_fetch(httprLearn), m_folder(std::move(scriptFolder))
{
    // Creates the widgets, so it has to run before anything below reaches through m_ui.
    m_ui->setupUi(this);
    setWindowTitle(Application::ProfileTitle(windowTitle()));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(456, 272);
    setFont(FormFont());
    QFont bold = m_ui->lblBalloonTitle->font();
    bold.setBold(true);
    m_ui->lblBalloonTitle->setFont(bold);
    // Saving stays off until Learn has lines to write.
    m_ui->Button1->setEnabled(false);
    ShowBalloon({}, QStringLiteral("ページのアドレスとほしい文字を入れて、「見本を見る」を押します。"));

    m_fetch.OnDone = [this](THTTPReader &reader) { PageArrived(reader); };
    // A failed fetch must give the preview button back, since btnPreviewClick turned it off.
    // m_page and m_learnt were already emptied there.
    m_fetch.OnFailed = [this](const FetchFailure &failure) {
        m_ui->btnPreview->setEnabled(true);
        ShowBalloon({}, ToQString(failure.text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    };
    connect(m_ui->edtAddress, &QLineEdit::textChanged, this, [this] { Forget(); });
    connect(m_ui->memExample, &QPlainTextEdit::textChanged, this, [this] { Forget(); });
    connect(m_ui->edtCaption, &QLineEdit::textChanged, this, [this] {
        // The rule does not depend on the caption: only a learnt script takes the new one.
        if (!m_learnt.lines.empty())
            Learn();
    });
    connect(m_ui->btnPreview, &QPushButton::clicked, this, [this] { Application::Guarded([this] { btnPreviewClick(); }); });
    connect(m_ui->Button1, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button1Click(); }); });
    connect(m_ui->Button2, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button2Click(); }); });
}

// Defaulted here because unique_ptr needs the complete Ui::TfrmLearn to delete it, and the header
// only declares that type.
TfrmLearn::~TfrmLearn() = default;

void TfrmLearn::ShowBalloon(const QString &title, const QString &text)
{
    m_ui->lblBalloonTitle->setText(title);
    m_ui->lblBalloonText->setText(text);
}

// Clears the page and the result together with the save button, so that the button is not left
// enabled over an empty script.
void TfrmLearn::Forget()
{
    m_page = {};
    m_learnt = {};
    m_ui->Button1->setEnabled(false);
}

void TfrmLearn::btnPreviewClick()
{
    const QString address = m_ui->edtAddress->text().trimmed();
    // Trimming serves only this test for blanks; Learn later takes the example with its spaces and
    // line breaks as typed.
    if (address.isEmpty() || m_ui->memExample->toPlainText().trimmed().isEmpty()) {
        ShowBalloon({}, QStringLiteral("ページのアドレスと、そのページにあるほしい文字を入れてください。"));
        return;
    }
    Forget();
    // Keeps a second click from starting another fetch while one runs; both outcomes, OnDone and
    // OnFailed, enable it again.
    m_ui->btnPreview->setEnabled(false);
    ShowBalloon({}, QStringLiteral("ページを読み込んでいます…"));
    m_fetch.Fetch(address.toStdString());
}

void TfrmLearn::PageArrived(THTTPReader &reader)
{
    m_ui->btnPreview->setEnabled(true);
    // A reply without the header gives an empty type.
    m_page.contentType = HeaderField(reader.Header(), "Content-Type").value_or("");
    m_page.page = reader.TakeBody();
    m_page.address = m_ui->edtAddress->text().trimmed().toStdString();
    Learn();
}

// Rereads the example and caption on each call but leaves the page, type and address alone, which
// lets a caption edit relearn without a new fetch.
void TfrmLearn::Learn()
{
    m_page.examples = {FromQString(m_ui->memExample->toPlainText())};
    m_page.caption = FromQString(m_ui->edtCaption->text().trimmed());
    // Bounded on any page the reader takes (at most its largest body), so it runs here.
    m_learnt = LearnScript(m_page);
    // An empty line list is the sign of failure throughout this dialog.
    m_ui->Button1->setEnabled(!m_learnt.lines.empty());
    if (m_learnt.lines.empty()) {
        qCInfo(lcWeb).noquote() << "no script learnt from" << ToQString(m_page.address) + ':'
                                << QString::fromStdString(m_learnt.failureEnglish);
        ShowBalloon({}, ToQString(m_learnt.failure));
        return;
    }
    ShowBalloon(ToQString(m_learnt.title), ToQString(m_learnt.shown));
}

void TfrmLearn::Button1Click()
{
    if (m_learnt.lines.empty())
        return;
    const std::string name = ScriptFileName(m_ui->edtCaption->text().trimmed().toStdString());
    const std::string path = (std::filesystem::path(m_folder) / name).string();
    // With an error code these calls report failure instead of throwing. A folder that could not
    // be made is not handled here; it shows up when ReplaceFile fails.
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    // The question is asked only when the file exists, and any answer but Ok returns with the
    // dialog open and the script kept.
    if (std::filesystem::exists(path, error) &&
        MessageBox::Show(Sjis("スクリプト「" + name + "」はもうあります。作ったスクリプトで置き換えますか？"),
                         Sjis(boxCaption), MessageBox::Icon::Warning,
                         MessageBox::Buttons::OkCancel) != MessageBox::Result::Ok)
        return;
    // Each line gets CR LF, the last included: "ab" and "c" become 7 bytes.
    std::string bytes;
    for (const std::string &line : m_learnt.lines)
        bytes += line + "\r\n";
    if (const FileResult written = ReplaceFile(path, bytes); !written) {
        qCWarning(lcFiles).noquote() << "cannot write the script" << QFile::decodeName(path.c_str()) + ':'
                                     << QString::fromLocal8Bit(std::strerror(written.error));
        // The dialog stays open after this, so the save can be tried again.
        MessageBox::Show(Sjis("スクリプト「" + name + "」を保存できません: " + std::strerror(written.error)),
                         Sjis(boxCaption), MessageBox::Icon::Error);
        return;
    }
    qCInfo(lcFiles).noquote() << "script learnt from an example saved as" << QFile::decodeName(path.c_str());
    // Reached only once the file is written, so an accepted dialog means a saved script.
    accept();
}

void TfrmLearn::Button2Click()
{
    reject();
}
