// SPDX-License-Identifier: MIT
#include "app/Unit1.h"
#include "platform/Application.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "script/untLearn.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Drives the dialog that makes a script from an example, from the menu click to the saved file,
// against a page server on this machine. Before each test, init lays out a program folder with
// Msg.txt and an empty Scripts and starts the server, so a form is built only after it. The tests
// then go the same way: open fills in the fields, preview fetches and waits, and then the labels,
// the save button, the file or the server's request count are read.
const char *const messageFile = "###Hello\r\nh1\r\n###Tiko\r\nt1\r\n###ByeBye\r\nb1\r\n";

// The menu list comes first and uses the same li tags, so the first item of the page is not the
// headline wanted. The second headline writes its ampersand as a reference, while a test below
// types it plainly.
const QByteArray newsPage = "<html><head><meta charset=\"utf-8\"></head><body><ul class=\"menu\"><li>トップ</li></ul>\n"
                            "<ul class=\"news\">\n<li><a href=\"/n/1.html\">大雪に注意</a></li>\n"
                            "<li><a href=\"/n/2.html\">駅伝 &amp; マラソン</a></li></ul></body></html>\n";

// Matches the whole caption, access key included. Null means the entry is not there yet, which
// lets a caller poll until the menu has picked up a new script.
TMenuItem *entry(TForm1 &form, const QString &caption)
{
    for (int i = 0; i < form.miScriptMenu->Count(); ++i)
        if (ToQString(form.miScriptMenu->Items(i).Caption()) == caption)
            return &form.miScriptMenu->Items(i);
    return nullptr;
}

// Looks the widget up by type and object name. A miss ends the whole run through qFatal, so
// callers use the result without a null check.
template<typename T>
T *child(QWidget &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(name);
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

} // namespace

// The dialog that makes a script from an example, driven as a person would from the menu.
class TestLearnDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void previewSaveAndTheMenu();
    void previewSaysWhyNot_data();
    void previewSaysWhyNot();
    void saveAsksBeforeReplacing();
    void typedAfterThePreview_data();
    void typedAfterThePreview();

private:
    /// Opens the dialog from the menu and fills it in.
    TfrmLearn &open(TForm1 &form, const QString &path, const QString &example, const QString &caption);
    /// Presses the preview button and waits for the page.
    static bool preview(TfrmLearn &dialog);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PageServer> m_server;
};

// Qt Test calls this before each test function and again before each data row, so no row sees
// files or requests left by another.
void TestLearnDialog::init()
{
    // The new folder is made before the old one is destroyed and removed, because the assignment
    // comes last.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(WriteFileBytes(m_dir->filePath("Msg.txt"), messageFile));
    QVERIFY(QDir(m_dir->path()).mkdir("Scripts"));
    Application::SetExeDir(m_dir->path().toStdString());
    m_server = std::make_unique<PageServer>();
    m_server->SetPage("/news.html", newsPage, "text/html; charset=utf-8");
}

void TestLearnDialog::cleanup()
{
    // Only the server goes here. The folder stays until the next init replaces it, so the program
    // folder set there still exists while the test winds down.
    m_server.reset();
}

// The click comes first because LearnWindow is read only after it. The reference returned is used
// while the form is alive.
TfrmLearn &TestLearnDialog::open(TForm1 &form, const QString &path, const QString &example, const QString &caption)
{
    TMenuItem *make = entry(form, QStringLiteral("スクリプトを作る(&M)..."));
    if (!make)
        qFatal("no menu entry to make a script");
    make->Click();
    TfrmLearn &dialog = *form.LearnWindow;
    child<QLineEdit>(dialog, "edtAddress")->setText(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server->Port()).arg(path));
    child<QPlainTextEdit>(dialog, "memExample")->setPlainText(example);
    child<QLineEdit>(dialog, "edtCaption")->setText(caption);
    return dialog;
}

bool TestLearnDialog::preview(TfrmLearn &dialog)
{
    QPushButton *button = child<QPushButton>(dialog, "btnPreview");
    button->click();
    // The button counts as disabled for as long as the page is being fetched, so its return marks
    // the end. True says only that the preview is over within 20 seconds, not that it found
    // anything; callers read the labels for that.
    return QTest::qWaitFor([button] { return button->isEnabled(); }, 20000);
}

void TestLearnDialog::previewSaveAndTheMenu()
{
    TForm1 form(7);
    // The blanks and the line break around the example must not matter: the balloon text below is
    // the bare headline. The access key likewise drops out of the title and the file name, but
    // stays in the caption saved.
    TfrmLearn &dialog = open(form, "/news.html", QStringLiteral("  大雪に注意\n"), QStringLiteral("ニュース(&N)"));
    QVERIFY(dialog.isVisible());
    QPushButton *save = child<QPushButton>(dialog, "Button1");
    QVERIFY(!save->isEnabled()); // nothing learnt yet

    QVERIFY(preview(dialog));
    // What the balloon would say, from the page fetched now.
    QCOMPARE(child<QLabel>(dialog, "lblBalloonTitle")->text(), QStringLiteral("ニュース"));
    QCOMPARE(child<QLabel>(dialog, "lblBalloonText")->text(), QStringLiteral("大雪に注意"));
    QVERIFY(save->isEnabled());

    save->click();
    const QString file = m_dir->filePath("Scripts/ニュース.tks");
    QVERIFY(!dialog.isVisible());
    // Shift_JIS, as the mascot's scripts are; the address is the page's.
    const std::string bytes = ReadFileBytes(file);
    QVERIFY(bytes.find(sj("@caption='ニュース(&N)'\r\n")) != std::string::npos);
    // The address is plain ASCII, so its bytes are the same in UTF-8 and Shift_JIS and need no sj.
    QVERIFY(bytes.find(QStringLiteral("@address='http://127.0.0.1:%1/news.html'\r\n").arg(m_server->Port()).toStdString()) !=
            std::string::npos);

    // The menu shows it without a restart, and choosing it shows the headline.
    QTRY_VERIFY(entry(form, QStringLiteral("ニュース(&N)")));
    // Set up before the click, so that the balloon the script raises is recorded.
    BalloonRecorder balloons;
    entry(form, QStringLiteral("ニュース(&N)"))->Click();
    QTRY_COMPARE(balloons.shown.size(), 1u);
    QCOMPARE(balloons.shown[0].text, QStringLiteral("大雪に注意"));
}

void TestLearnDialog::previewSaysWhyNot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("example");
    QTest::addColumn<QString>("said"); // what the preview says

    QTest::newRow("the text is not on the page") << "/news.html" << "台風" << "ページに見つかりません";
    // This text stands in an href of the page, so a search of the raw bytes would find it; only
    // text outside the tags counts.
    QTest::newRow("a text only in an attribute") << "/news.html" << "/n/1.html" << "ページに見つかりません";
    // The server was given no page at this path, and the status number must reach the person.
    QTest::newRow("no such page") << "/gone.html" << "大雪に注意" << "404";
    QTest::newRow("nothing pasted") << "/news.html" << " " << "ほしい文字を入れてください";
}

void TestLearnDialog::previewSaysWhyNot()
{
    QFETCH(QString, path);
    QFETCH(QString, example);
    QFETCH(QString, said);
    TForm1 form(7);
    TfrmLearn &dialog = open(form, path, example, QStringLiteral("x"));
    // Holds for failures too, since the button comes back either way.
    QVERIFY(preview(dialog));
    QVERIFY2(child<QLabel>(dialog, "lblBalloonText")->text().contains(said),
             qPrintable(child<QLabel>(dialog, "lblBalloonText")->text()));
    QVERIFY(!child<QPushButton>(dialog, "Button1")->isEnabled());
}

void TestLearnDialog::saveAsksBeforeReplacing()
{
    // The line "// mine" marks the person's own file, so the checks below can tell it from a newly
    // written one.
    QVERIFY(WriteFileBytes(m_dir->filePath("Scripts/天気.tks"), sj("@caption='天気'\r\n// mine\r\n")));
    TForm1 form(7);
    TfrmLearn &dialog = open(form, "/news.html", QStringLiteral("大雪に注意"), QStringLiteral("天気"));
    QVERIFY(preview(dialog));
    // A caption typed after the preview is learnt again from the page already fetched.
    child<QLineEdit>(dialog, "edtCaption")->setText(QStringLiteral("天気(&W)"));
    // The new caption differs only in its access key, so it still leads to 天気.tks and the clash
    // remains, while the caption line tells the new content from the old.
    QVERIFY(child<QPushButton>(dialog, "Button1")->isEnabled());
    QCOMPARE(m_server->requests.size(), 1);

    std::vector<MessageBox::Box> asked;
    MessageBox::Result answer = MessageBox::Result::Cancel;
    // The answer is captured by reference, so this one responder cancels the first save and
    // accepts the second, after answer is changed.
    MessageBox::SetResponder([&](const MessageBox::Box &box) {
        asked.push_back(box);
        return answer;
    });
    child<QPushButton>(dialog, "Button1")->click();
    QCOMPARE(asked.size(), 1u);
    QVERIFY(asked[0].buttons == MessageBox::Buttons::OkCancel);
    QVERIFY(ToQString(asked[0].text).contains(QStringLiteral("天気.tks")));
    // Cancel must leave the file byte for byte as it was, and the dialog open for another try.
    QCOMPARE(QByteArray::fromStdString(ReadFileBytes(m_dir->filePath("Scripts/天気.tks"))),
             QByteArray::fromStdString(sj("@caption='天気'\r\n// mine\r\n")));
    QVERIFY(dialog.isVisible());

    answer = MessageBox::Result::Ok;
    child<QPushButton>(dialog, "Button1")->click();
    MessageBox::SetResponder(nullptr);
    QCOMPARE(asked.size(), 2u);
    QVERIFY(ReadFileBytes(m_dir->filePath("Scripts/天気.tks")).find(sj("@caption='天気(&W)'")) != std::string::npos);
}

void TestLearnDialog::typedAfterThePreview_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("saveable"); // 保存 without another preview
    QTest::addColumn<QString>("title"); // the balloon's title afterwards, when saveable
    QTest::newRow("a caption") << "edtCaption" << "速報(&S)" << true << "速報";
    QTest::newRow("a caption cleared") << "edtCaption" << "" << true << "新しいスクリプト";
    // Nothing is fetched from this address: the test puts the server's own back before it previews
    // again.
    QTest::newRow("another address") << "edtAddress" << "http://127.0.0.1:1/other.html" << false << "";
    // The page's second headline, so the later preview can succeed.
    QTest::newRow("another text") << "memExample" << "駅伝 & マラソン" << false << "";
}

void TestLearnDialog::typedAfterThePreview()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(bool, saveable);
    QFETCH(QString, title);
    TForm1 form(7);
    TfrmLearn &dialog = open(form, "/news.html", QStringLiteral("大雪に注意"), QStringLiteral("ニュース"));
    QVERIFY(preview(dialog));
    QPushButton *save = child<QPushButton>(dialog, "Button1");
    QVERIFY(save->isEnabled());
    // The row gives only an object name. Caption and address are line edits, so a null here means
    // the field is the multi-line example.
    if (auto *line = dialog.findChild<QLineEdit *>(field))
        line->setText(typed);
    else
        child<QPlainTextEdit>(dialog, qPrintable(field))->setPlainText(typed);
    // Read without waiting, so the button must follow the typing at once.
    QCOMPARE(save->isEnabled(), saveable);
    QCOMPARE(m_server->requests.size(), 1); // no second fetch
    if (saveable) {
        QCOMPARE(child<QLabel>(dialog, "lblBalloonTitle")->text(), title);
        QCOMPARE(child<QLabel>(dialog, "lblBalloonText")->text(), QStringLiteral("大雪に注意"));
        return;
    }
    // 保存 follows a preview of what is typed now.
    if (field == "edtAddress")
        child<QLineEdit>(dialog, "edtAddress")->setText(QStringLiteral("http://127.0.0.1:%1/news.html").arg(m_server->Port()));
    QVERIFY(preview(dialog));
    QVERIFY(save->isEnabled());
    // The second preview fetches again, even when only the example changed and the address is the
    // same.
    QCOMPARE(m_server->requests.size(), 2);
}

QTEST_MAIN(TestLearnDialog)
#include "tst_learndialog.moc"
