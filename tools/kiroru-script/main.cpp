// SPDX-License-Identifier: MIT
// kiroru-script: runs a web script the way the mascot does and prints its balloon.

#include "app/Random.h"
#include "app/untTiko.h"
#include "platform/Application.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "script/ScriptFiles.h"
#include "script/ScriptLearn.h"
#include "script/ScriptRun.h"
#include "script/kiroruscript.h"
#include "web/CUnit_Sckt.h"
#include "web/PageFetch.h"
#include "web/PageText.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// The values are the exit statuses that --help promises, so changing one breaks scripts that test
// them. Being unscoped, they also pass as int to QCoreApplication::exit and fail.
enum Exit { Ok = 0, ScriptFailed = 1, UsageError = 2, NoResponse = 3 };

void write(std::FILE *stream, std::string_view bytes)
{
    // Written by length and not as a C string, so NUL bytes and Shift_JIS go through unchanged.
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

/// Prints a UTF-8 message on standard error and gives the exit status for the caller to return.
int fail(int status, const QString &message)
{
    write(stderr, ("kiroru-script: " + message + "\n").toStdString());
    return status;
}

/// Prints a failure of the fetch: the text the mascot shows (what failed, the address),
/// then what the system said, in words.
void printFailure(const FetchFailure &failure)
{
    std::string text = Utf8(failure.text);
    // The search restarts from the beginning after each replacement, so a run of carriage returns
    // before a line feed collapses too: "a\r\r\nb" becomes "a\r\nb" and then "a\nb".
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.replace(at, 2, "\n");
    write(stderr, "kiroru-script: " + text + "\nkiroru-script: no response: " + failure.detail + "\n");
}

/// Fetches the page as the mascot does: redirects followed, failures in the mascot's words.
/// The general error report (a message box) has no screen here: what reaches it is printed.
std::optional<std::string> fetchPage(const std::string &address, const std::optional<int> &port, int timeoutSeconds,
                                     std::string &header)
{
    // Stays empty unless OnDone runs. A page of zero bytes therefore still counts as fetched, and
    // callers must test the optional and not its text.
    std::optional<std::string> body;
    // The responder is shared by the whole program, so it is set before the reader exists and
    // taken away again once the loop has ended.
    MessageBox::SetResponder([](const MessageBox::Box &box) {
        printFailure({box.text, "error report"});
        QCoreApplication::exit(NoResponse);
        return MessageBox::Result::Ok;
    });
    THTTPReader reader;
    // Both ports are set because the address may be http or https, and a redirect may switch
    // between them. Without --port the reader keeps its own defaults.
    if (port) {
        reader.SetPort(*port);
        reader.SetTlsPort(*port);
    }
    TPageFetch fetch(reader);
    // Milliseconds in an int: main caps the seconds at 86400, which gives 86,400,000 and fits.
    fetch.SetTimeouts(30000, timeoutSeconds * 1000);
    // The callbacks write to locals of this function by reference; that holds because exec below
    // does not return before the fetch is over.
    fetch.OnDone = [&body, &header](THTTPReader &sender) {
        header = sender.Header();
        body = sender.TakeBody();
        QCoreApplication::exit(Ok);
    };
    fetch.OnFailed = [](const FetchFailure &failure) {
        printFailure(failure);
        QCoreApplication::exit(NoResponse);
    };
    // Starting from a zero timer puts the fetch inside the running loop. QCoreApplication::exit
    // does nothing before exec, so a fetch that failed at once would otherwise leave exec waiting
    // forever.
    QTimer::singleShot(0, [&fetch, &address] { Application::Guarded([&] { fetch.Fetch(address); }); });
    // The loop's exit code is dropped: the callers learn of success from body, and the failure has
    // been printed by then.
    QCoreApplication::exec();
    MessageBox::SetResponder(nullptr);
    return body;
}

/// --trace: each statement as it runs, the slots it changed, and the markers the page lacks,
/// on standard error so that standard output stays the balloon.
class PrintedTrace : public ScriptTrace
{
public:
    // raw has to match the choice made for standard output in main, so that the trace and the
    // balloon come out in the same encoding.
    explicit PrintedTrace(bool raw) : m_raw(raw) {}

    void Statement(int line, std::string_view text) override
    {
        write(stderr, std::to_string(line) + ": " + shown(text) + "\n");
    }
    void SlotChanged(int slot, const std::string &value) override
    {
        // A whole page is no help on a terminal: its size and its start say enough.
        constexpr std::size_t shownBytes = 200;
        // The text is cut before it is converted, so the limit counts bytes in the script's
        // encoding and not the UTF-8 bytes that are printed.
        std::string line = "    $" + std::to_string(slot) + " = '" + shown(CutText(value, shownBytes)) + "'";
        // A value of exactly 200 bytes gets no note; one of 5000 shows its start and "(5000
        // bytes)", the full size before the cut.
        if (value.size() > shownBytes)
            line += " (" + std::to_string(value.size()) + " bytes)";
        write(stderr, line + "\n");
    }
    void MarkerNotFound(int line, std::string_view name, const std::string &marker) override
    {
        write(stderr, "kiroru-script: warning: line " + std::to_string(line) + ": " + std::string(name) + " did not find '" +
                          shown(marker) + "' on the page; the slot is unchanged\n");
    }
    void LabelNotFound(int line, const std::string &label) override
    {
        write(stderr, "kiroru-script: warning: line " + std::to_string(line) + ": no label #" + shown(label) +
                          " after the jump; every later line was skipped\n");
    }

private:
    std::string shown(std::string_view sjis) const { return m_raw ? std::string(sjis) : Utf8(sjis); }
    bool m_raw;
};

std::optional<std::string> readFile(const QString &path)
{
    // Returns nothing when the file cannot be opened or fails midway; an empty file gives an empty
    // string, so callers can tell the two apart.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    // readAll has no way to report an error in its result. Without this check a read that broke
    // off would pass for a shorter file.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return data.toStdString();
}

/// --learn: the script for the examples, from the page of a file or of an address, on
/// standard output as a script file is saved (Shift_JIS, CR LF).
int learn(const QCommandLineParser &parser, const QStringList &examples, const QString &caption,
          const std::optional<QString> &pagePath, const QString &charset, const std::optional<int> &port, int timeout)
{
    // The command line is UTF-8 while the learner works in the scripts' encoding, so examples and
    // caption are converted here; the charset's name and the address go in as they are.
    LearnRequest request;
    for (const QString &example : examples)
        request.examples.push_back(Sjis(example.toStdString()));
    request.caption = Sjis(caption.toStdString());
    request.charset = charset.toStdString();
    if (pagePath) {
        // A page from a file has no header, so the request keeps its initial address and content
        // type, and --charset is the way to name an encoding from outside.
        std::optional<std::string> page = readFile(*pagePath);
        if (!page)
            return fail(UsageError, "cannot read page file " + *pagePath);
        request.page = std::move(*page);
    } else {
        // front() relies on main having checked that exactly one URL is given when --page is not.
        request.address = parser.positionalArguments().front().toStdString();
        std::string header;
        std::optional<std::string> page = fetchPage(request.address, port, timeout, header);
        // fetchPage has printed the reason already, so only the status is passed on.
        if (!page)
            return NoResponse;
        request.page = std::move(*page);
        request.contentType = HeaderField(header, "Content-Type").value_or("");
    }
    const LearnResult result = LearnScript(request);
    // No lines means that no script was found; the reason then comes in two languages, the first
    // of which needs converting for the terminal.
    if (result.lines.empty())
        return fail(ScriptFailed, QString::fromStdString(Utf8(result.failure) + " / " + result.failureEnglish));
    std::string file;
    // Every line gets its CR LF, the last one included.
    for (const std::string &line : result.lines)
        file += line + "\r\n";
    write(stdout, file);
    // Standard output may be buffered while standard error is not; flushing first keeps the script
    // ahead of the note when both go to one terminal.
    std::fflush(stdout);
    write(stderr, "kiroru-script: このスクリプトの吹き出し / the script's balloon: " + Utf8(result.shown) + "\n");
    return Ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kiroru-script");
    QCoreApplication::setApplicationVersion(KIRORU_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Runs a web script (.tks) the way the mascot does and prints the balloon's title and text.\n"
        "Without --page it fetches the script's address as the mascot does.\n"
        "Exit status: 0 after a run without error, 1 after a script error, 2 for a usage error or\n"
        "a file that cannot be read, 3 when the fetch fails (no response, an HTTP status of 400 or\n"
        "above, too many redirects, a page too large, a proxy that refuses or cannot be reached).\n"
        "Proxies come from http_proxy, https_proxy, all_proxy and no_proxy, as curl reads them.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption pageOption("page", "Use FILE's bytes as the fetched page (no network).", "FILE");
    const QCommandLineOption portOption(
        "port", "Fetch the script's address on port N instead of 80 (443 for https) when it names none.", "N", "80");
    const QCommandLineOption timeoutOption("timeout", "Give up a fetch after S seconds (default 30).", "S", "30");
    const QCommandLineOption birthOption("birth", "Birth month for slot 10 (default 1).", "N", "1");
    const QCommandLineOption chihouOption("chihou", "Region for slot 11 (default 東京).", "TEXT", "東京");
    const QCommandLineOption msgOption("msg", "Message file for gettiko (default: the mascot's own Msg.txt).",
                                       "FILE");
    const QCommandLineOption keyOption("key", "Print the header entry NAME and exit.", "NAME");
    const QCommandLineOption rawOption("raw", "Print Shift_JIS bytes as they are instead of UTF-8.");
    const QCommandLineOption learnOption(
        "learn", "Write a script that shows the --example text, learnt from the page of --page FILE or of URL;\n"
                 "it goes to standard output as a script file (Shift_JIS). Exit status 1 when no rule holds.");
    const QCommandLineOption exampleOption(
        "example", "With --learn: the text wanted, as the page shows it; a second one names another item of the\n"
                   "same list.", "TEXT");
    const QCommandLineOption captionOption("caption", "With --learn: the menu caption of the script.", "CAPTION");
    const QCommandLineOption charsetOption(
        "charset",
        "Read the page as NAME instead of what it declares: utf-8, iso-2022-jp, utf-16, utf-16le and utf-16be\n"
        "convert it; shift_jis, euc-jp and none leave it as it is (none even with a byte order mark).",
        "NAME");
    const QCommandLineOption traceOption(
        "trace", "Print each statement as it runs, the slots it changed, and a warning for each marker\n"
                 "that delstr or cutstr did not find, on standard error.");
    const QCommandLineOption verboseOption("verbose", "Also say when the script is converted from UTF-8.");
    parser.addOptions({pageOption, portOption, timeoutOption, birthOption, chihouOption, msgOption, keyOption,
                       rawOption, charsetOption, traceOption, verboseOption, learnOption, exampleOption,
                       captionOption});
    parser.addPositionalArgument("SCRIPT.tks", "The script file to run (with --learn: the page's URL, unless --page).");

    // parse() is used instead of process(), which would exit with status 1 on a bad option, the
    // status kept here for script errors. That is why --help and --version are handled by hand
    // below.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(UsageError, parser.errorText() + " (see --help)");
    // Checked after parsing has succeeded, so --help next to an unknown option still ends with
    // status 2.
    if (parser.isSet("help")) {
        write(stdout, parser.helpText().toStdString());
        return Ok;
    }
    if (parser.isSet("version")) {
        write(stdout, "kiroru-script " KIRORU_VERSION "\n");
        return Ok;
    }
    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    // The default "80" passes this test, so an error here always comes from a value the user gave.
    if (!portOk || port < 1 || port > 65535)
        return fail(UsageError, "--port needs a port from 1 to 65535, not " + parser.value(portOption));
    // Keeps "not given" apart from 80: an explicit --port 80 applies to https as well, while
    // leaving the option out lets https use 443.
    const std::optional<int> portSet = parser.isSet(portOption) ? std::optional<int>(port) : std::nullopt;
    bool timeoutOk = false;
    const int timeout = parser.value(timeoutOption).toInt(&timeoutOk);
    // The upper limit of one day also keeps the multiplication by 1000 in fetchPage within an int.
    if (!timeoutOk || timeout < 1 || timeout > 86400)
        return fail(UsageError, "--timeout needs whole seconds from 1, not " + parser.value(timeoutOption));
    const QString charset = parser.value(charsetOption);
    // Only a given name is checked; left out, charset is an empty string and the page's own
    // declaration is used.
    if (parser.isSet(charsetOption) && !IsKnownCharset(charset.toStdString()))
        return fail(UsageError,
                    "--charset needs one of " + QString::fromStdString(std::string(KnownCharsets)) + ", not " + charset);

    // This mode ends here, before the checks for a script file, because its positional argument is
    // the page's URL.
    if (parser.isSet(learnOption)) {
        const QStringList examples = parser.values(exampleOption);
        if (examples.isEmpty() || examples.size() > 2)
            return fail(UsageError, "--learn needs one or two --example TEXT (see --help)");
        const std::optional<QString> pagePath =
            parser.isSet(pageOption) ? std::optional<QString>(parser.value(pageOption)) : std::nullopt;
        // With --page no positional argument may remain, without it exactly one; giving both a
        // file and a URL is refused instead of one being silently ignored.
        if (parser.positionalArguments().size() != (pagePath ? 0 : 1))
            return fail(UsageError, "--learn needs the page: --page FILE or one URL (see --help)");
        return learn(parser, examples, parser.value(captionOption), pagePath, charset, portSet, timeout);
    }
    if (parser.isSet(exampleOption) || parser.isSet(captionOption))
        return fail(UsageError, "--example and --caption go with --learn (see --help)");
    // From here on the one positional argument is the script, so front() below has something to
    // return.
    if (parser.positionalArguments().size() != 1)
        return fail(UsageError, "expected one script file (see --help)");

    const bool raw = parser.isSet(rawOption);
    const auto shown = [raw](std::string_view sjis) { return raw ? std::string(sjis) : Utf8(sjis); };

    const QString scriptPath = parser.positionalArguments().front();
    // encodeName turns the path into the bytes the file system uses, as LoadScript takes a plain
    // string.
    const ScriptText loaded = LoadScript(QFile::encodeName(scriptPath).toStdString());
    // error is a system error number with 0 for success, which qt_error_string puts into words.
    if (loaded.error)
        return fail(UsageError, "cannot read script file " + scriptPath + ": " + qt_error_string(loaded.error));
    if (loaded.convertedFromUtf8 && parser.isSet(verboseOption))
        write(stderr, "kiroru-script: " + scriptPath.toStdString() +
                          " は UTF-8 で保存されています。Shift_JIS に直して実行します"
                          " / saved as UTF-8, not Shift_JIS: converted before the run\n");
    // A reference into loaded, which lives to the end of main; the error report at the bottom
    // still quotes lines from it.
    const std::vector<std::string> &lines = loaded.lines;

    // Answered before the birth month, the message file and the page are looked at, so --key needs
    // neither network nor message file. The name is converted first, because the script's lines
    // are Shift_JIS.
    if (parser.isSet(keyOption)) {
        write(stdout, shown(ReadScriptKey(lines, Sjis(parser.value(keyOption).toStdString()))) + "\n");
        return Ok;
    }

    bool birthOk = false;
    const int birth = parser.value(birthOption).toInt(&birthOk);
    if (!birthOk)
        return fail(UsageError, "--birth needs a whole number, not " + parser.value(birthOption));
    // Converted to the scripts' encoding like the script and the page, since the run mixes their
    // bytes.
    const std::string chihou = Sjis(parser.value(chihouOption).toStdString());
    const QString msgPath = parser.isSet(msgOption) ? parser.value(msgOption)
                                                    : QFile::decodeName(Application::Files().MessageFile.c_str());
    MessageFile messages;
    // Loaded before the page, so a missing message file is reported without a fetch.
    if (!messages.Load(msgPath.toStdString()))
        return fail(UsageError, "cannot read message file " + msgPath + " (missing, unreadable or blank)");

    // Both branches below either fill page or return, so it can be dereferenced after them. header
    // stays empty for a page from a file, and the content type is then passed on as an empty
    // string.
    std::optional<std::string> page;
    std::string header;
    if (parser.isSet(pageOption)) {
        const QString pagePath = parser.value(pageOption);
        page = readFile(pagePath);
        if (!page)
            return fail(UsageError, "cannot read page file " + pagePath);
    } else {
        // An empty address is caught here with its own message; it ends with the fetch status 3
        // and not with the usage status 2.
        if (ReadScriptKey(lines, "address").empty())
            return fail(NoResponse, "スクリプトには @address (ページのアドレス) がありません / the script names no page "
                                    "(no @address line): " + scriptPath);
        page = fetchPage(ReadScriptKey(lines, "address"), portSet, timeout, header);
        if (!page)
            return NoResponse;
    }

    // The page in the scripts' encoding, as the mascot brings it before a run.
    BringToScriptEncoding(*page, HeaderField(header, "Content-Type").value_or(""), charset.toStdString());

    // Seeded from the clock, so a script that draws random numbers can print a different balloon
    // on each run. The cast keeps the low 32 bits of the count, the part that changes.
    Random random(static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    KatakanaShift katakanaShift;
    PrintedTrace trace(raw);
    // The page is moved into the run, so its text must not be used afterwards. A null trace means
    // that the statements are not reported.
    const ScriptBalloon balloon = RunPageScript(lines, std::move(*page), birth, chihou, messages, random, katakanaShift,
                                                parser.isSet(traceOption) ? &trace : nullptr);

    // The mascot shows its balloon after an error too, so the slots are printed either way.
    write(stdout, shown(DecodeReferences(balloon.title)) + "\n" + shown(DecodeReferences(balloon.text)) + "\n");
    // Only a warning: the exit status stays 0. It is left out after a script error, whose own
    // report explains an empty or unfinished balloon.
    if (!balloon.error && CheckResult(balloon.text) != ResultFault::None) {
        std::fflush(stdout);
        write(stderr, CheckResult(balloon.text) == ResultFault::Empty
                          ? "kiroru-script: warning: the text is empty; the mascot would say that the script no longer "
                            "fits its page (the page may have changed)\n"
                          : "kiroru-script: warning: the text still holds markup; the mascot would say that the script "
                            "no longer fits its page (the page may have changed)\n");
    }
    if (balloon.error) {
        // Puts the balloon ahead of the error report when both streams share a terminal.
        std::fflush(stdout);
        const auto line = static_cast<std::size_t>(balloon.error->line);
        write(stderr, "スクリプト実行エラー\n" + std::to_string(line) + "行目\n" + shown(ScriptFaultText(*balloon.error)) +
                          "\n" + (line <= lines.size() ? shown(lines[line - 1]) : std::string()) + "\n");
        // The balloon has been printed all the same, so a caller must go by the status and not by
        // whether there was output.
        return ScriptFailed;
    }
    return Ok;
}
