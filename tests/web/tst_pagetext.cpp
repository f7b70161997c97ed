// SPDX-License-Identifier: MIT
// A page brought into Shift_JIS before a script runs, and the references of its result.
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "web/PageText.h"
#include "web/Utf8ToCp932.h"

#include <QFile>
#include <QTest>

#include <iconv.h>

#include <clocale>
#include <map>
#include <optional>

class TestPageText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyCharacterAsGlibcTransliterates();
    void fastPathAtEveryOffset_data();
    void fastPathAtEveryOffset();
    void lookalikes_data();
    void lookalikes();
    void malformedBecomesTheGetaMark_data();
    void malformedBecomesTheGetaMark();
    void declaredCharset_data();
    void declaredCharset();
    void pagesBroughtToShiftJis_data();
    void pagesBroughtToShiftJis();
    void everyCellOfIso2022Jp();
    void references_data();
    void references();
    void everyNameOfTheTable();
};

namespace {

/// What glibc's converter writes for the whole of input; nothing when it refuses it.
std::optional<std::string> iconvOnce(iconv_t cd, std::string_view input)
{
    // Room for what one character becomes, not for a whole text: a full buffer makes iconv fail,
    // and the result is then nothing.
    char out[64];
    // iconv takes a pointer to non-const input although it only reads it.
    char *inPtr = const_cast<char *>(input.data());
    char *outPtr = out;
    std::size_t inLeft = input.size();
    std::size_t outLeft = sizeof out;
    // Returns the converter to its initial state, so that nothing left from an earlier call, such
    // as a failed one, affects this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Covers input that is invalid, incomplete or without any counterpart, as well as a full
    // buffer.
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    return std::string(out, static_cast<std::size_t>(outPtr - out));
}

/// What CP932 writes for one code point by glibc's transliterating converter in the C.UTF-8
/// locale, with the yen sign and the overline as their full-width forms, and the geta mark
/// where glibc gives "?" or nothing.
std::string glibcTransliterated(iconv_t cd, char32_t codePoint)
{
    // ASCII never reaches the converter. This also keeps a real question mark apart from the "?"
    // that is turned into the geta mark below.
    if (codePoint < 0x80)
        return std::string(1, static_cast<char>(codePoint));
    if (codePoint == 0xA5)
        return "\x81\x8F";
    if (codePoint == 0x203E)
        return "\x81\x50";
    // UTF-32LE by hand, low byte first: U+1F600 becomes 00 F6 01 00. The fourth byte is always 0,
    // as code points end at 10FFFF.
    const char in[4] = {static_cast<char>(codePoint), static_cast<char>(codePoint >> 8), static_cast<char>(codePoint >> 16), 0};
    const std::optional<std::string> written = iconvOnce(cd, std::string_view(in, sizeof in));
    return !written || written->empty() || *written == "?" ? std::string(GetaMark) : *written;
}

/// By hand: QString drops a leading U+FEFF.
std::string utf8Of(char32_t c)
{
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    std::string out;
    // The number of bytes after the lead byte, which also picks the lead's marker bits below.
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
    // The lead takes the top bits, and each further byte takes six more. U+3042 has a tail of 2:
    // E0 | 3 gives E3, then 81 and 82 follow.
    out += static_cast<char>(lead[tail] | c >> (6 * tail));
    for (int k = tail - 1; k >= 0; --k)
        out += static_cast<char>(0x80 | (c >> (6 * k) & 0x3F));
    return out;
}

} // namespace

// Runs once before the first test and holds for the whole process. Under another locale glibc may
// spell a lookalike differently; a German one, for instance, writes ä as "ae".
void TestPageText::initTestCase()
{
    // Transliteration follows the locale's tables; the converter's are those of C.UTF-8.
    QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
}

void TestPageText::everyCharacterAsGlibcTransliterates()
{
    // //TRANSLIT asks for lookalikes where CP932 lacks a character. The explicit LE matches the
    // bytes glibcTransliterated() builds and needs no byte order mark.
    const iconv_t cd = iconv_open("CP932//TRANSLIT", "UTF-32LE");
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    // Every code point in one text, so that a lookalike longer than its UTF-8 form grows it.
    std::string utf8;
    std::string expected;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form; utf8Of() does not check for
        // them.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        utf8 += utf8Of(c);
        expected += glibcTransliterated(cd, c);
    }
    const std::string converted = Utf8ToCp932(utf8);
    // The whole text is compared once. Only after a mismatch does the slow loop go through the
    // characters one by one, to name the first that differs.
    if (converted != expected) {
        for (char32_t c = 1; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const std::string one = Utf8ToCp932(utf8Of(c));
            QVERIFY2(one == glibcTransliterated(cd, c),
                     qPrintable(QString("U+%1 gives %2").arg(static_cast<uint>(c), 4, 16, QChar('0')).arg(QByteArray::fromStdString(one).toHex())));
        }
        // Reached only when each character alone agrees with glibc, so the difference must come
        // from neighbours, position or the length of the text.
        QFAIL("each character alone converts, the whole text does not");
    }
    iconv_close(cd);
}

void TestPageText::fastPathAtEveryOffset_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII, longer than a word") << "<p class=\"a\">Hello, world 0123456789</p>";
    QTest::newRow("kana and kanji") << "東京都で雪が降った。ひらがなカタカナ";
    // Three bytes each in UTF-8 but only one in CP932, so the text shrinks.
    QTest::newRow("half-width katakana") << "ﾗｯｷｰｱｲﾃﾑ";
    // ㈱ and 髙 each have two codes in CP932; the converter must pick the one glibc picks.
    QTest::newRow("NEC and IBM extensions") << "①②Ⅻ㈱髙﨑";
    QTest::newRow("wave dash and full-width tilde") << "〜～－";
    QTest::newRow("lookalikes among kanji") << "東©京€都«é»";
    // Runs of one to four ASCII letters between the kanji, so that the switch between the two
    // kinds falls at different places.
    QTest::newRow("mixed at every offset") << "a東b京cd都efg雪hijk";
}

void TestPageText::fastPathAtEveryOffset()
{
    // A text converts as its characters do one by one, wherever the ASCII words fall.
    QFETCH(QString, text);
    const iconv_t cd = iconv_open("CP932//TRANSLIT", "UTF-32LE");
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    // Nine shifts move the text through each position within an eight-byte word and once round to
    // the start again.
    for (int offset = 0; offset < 9; ++offset) {
        const QString shifted = QString(offset, 'x') + text;
        std::string expected;
        // By code points, not UTF-16 units: a character beyond the BMP is two units in a QString
        // but must be converted as one.
        for (const char32_t c : shifted.toUcs4())
            expected += glibcTransliterated(cd, c);
        QCOMPARE(QByteArray::fromStdString(Utf8ToCp932(shifted.toStdString())), QByteArray::fromStdString(expected));
    }
    iconv_close(cd);
}

void TestPageText::lookalikes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("cp932");
    // The literal is split because a hex escape takes in as many hex digits as follow: "\x8F100"
    // would be read as one number.
    QTest::newRow("yen sign as the full-width yen") << "¥100" << QByteArray("\x81\x8F" "100");
    QTest::newRow("overline as the full-width macron") << "‾" << QByteArray("\x81\x50");
    QTest::newRow("backslash and tilde stay ASCII") << "\\~" << QByteArray("\\~");
    QTest::newRow("copyright and registered") << "©®" << QByteArray("(C)(R)");
    QTest::newRow("accented letters") << "éÅüñ" << QByteArray("eAun");
    QTest::newRow("dashes") << "–—" << QByteArray("-\x81\x5C");
    QTest::newRow("euro") << "€5" << QByteArray("EUR5");
    QTest::newRow("guillemets") << "«x»" << QByteArray("<<x>>");
    QTest::newRow("sharp s and ligature") << "ßœ" << QByteArray("ssoe");
    QTest::newRow("no-break space") << "a\u00A0b" << QByteArray("a b");
    QTest::newRow("mathematical letter beyond the BMP") << "\U0001D400" << QByteArray("A");
    // A heart and an emoji, one mark each, although the emoji takes four bytes in UTF-8.
    QTest::newRow("glibc's ? is the geta mark") << "♥😀" << QByteArray("\x81\xAC\x81\xAC");
    // The letter and its combining accent are converted separately and not composed into é: the e
    // stays, and the accent alone becomes the mark.
    QTest::newRow("glibc's nothing is the geta mark") << "e\u0301" << QByteArray("e\x81\xAC");
    // One plain question mark plus the two that U+2047 becomes; neither may turn into the geta
    // mark.
    QTest::newRow("question mark and a double one stay") << "?⁇" << QByteArray("???");
}

void TestPageText::lookalikes()
{
    // The same for a page and for any other text of the program bound for CP932.
    QFETCH(QString, text);
    QFETCH(QByteArray, cp932);
    QCOMPARE(QByteArray::fromStdString(Utf8ToCp932(text.toStdString())), cp932);
    // FromQString must give the same bytes, so that text from Qt and text from a page agree within
    // the program.
    QCOMPARE(QByteArray::fromStdString(FromQString(text)), cp932);
}

void TestPageText::malformedBecomesTheGetaMark_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QString>("shown");
    // Well-formed UTF-8 for U+1F600, so its four bytes give a single mark.
    QTest::newRow("character CP932 lacks") << QByteArray("a\xF0\x9F\x98\x80z") << "a〓z";
    QTest::newRow("lone continuation byte") << QByteArray("a\x80z") << "a〓z";
    // The two bytes begin a valid three-byte character, so they count as one broken character and
    // give one mark.
    QTest::newRow("truncated at the end") << QByteArray("a\xE3\x81") << "a〓";
    QTest::newRow("truncated before ASCII") << QByteArray("\xE3\x81z") << "〓z";
    // C0 can begin no valid character, so each byte is marked by itself; the pair must not be read
    // as "/".
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << "〓〓";
    // A0 is not allowed after ED, so the three bytes do not form a unit and give three marks.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << "〓〓〓";
    // Each bad byte becomes a two-byte mark: 40 bytes in, 80 out. The output may therefore not be
    // assumed to fit in the input's length.
    QTest::newRow("many malformed bytes grow the text") << QByteArray(40, '\xFF') << QString(40, QChar(0x3013));
}

void TestPageText::malformedBecomesTheGetaMark()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QString, shown);
    QCOMPARE(ToQString(Utf8ToCp932(utf8.toStdString())), shown);
    // Works in one direction: a row shown as anything but "a〓z" must be refused as UTF-8. For rows
    // with that text, either answer passes.
    QVERIFY(!IsNonAsciiUtf8(utf8.toStdString()) || shown == "a〓z");
}

void TestPageText::declaredCharset_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("charset");
    // The header wins over a meta that says otherwise.
    QTest::newRow("header") << QByteArray("text/html; charset=UTF-8") << QByteArray("<meta charset=euc-jp>") << "UTF-8";
    // The quotes are dropped, but the name keeps its spelling: the result is compared exactly, not
    // regardless of case.
    QTest::newRow("header, quoted") << QByteArray("text/html;charset=\"Shift_JIS\"") << QByteArray() << "Shift_JIS";
    QTest::newRow("meta charset") << QByteArray("text/html") << QByteArray("<html><META CHARSET='utf-8'>") << "utf-8";
    QTest::newRow("http-equiv meta")
        << QByteArray() << QByteArray("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=EUC-JP\">") << "EUC-JP";
    // The meta begins at byte 1020, so only "<met" lies within the first 1,024 bytes and the
    // charset is not found.
    QTest::newRow("meta past the first 1,024 bytes") << QByteArray() << QByteArray(1020, ' ') + "<meta charset=utf-8>"
                                                     << "";
    QTest::newRow("charset outside a meta") << QByteArray() << QByteArray("<p>charset=utf-8</p>") << "";
    QTest::newRow("none") << QByteArray() << QByteArray("<html>") << "";
}

void TestPageText::declaredCharset()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, page);
    QFETCH(QString, charset);
    QCOMPARE(QString::fromStdString(DeclaredCharset(contentType.toStdString(), page.toStdString())), charset);
}

void TestPageText::pagesBroughtToShiftJis_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("forced");
    QTest::addColumn<QByteArray>("result");
    // One sentence in three encodings: u is its UTF-8, s its Shift_JIS and e its EUC-JP. Rows that
    // convert expect s, and rows that must leave the page alone expect their own input.
    const std::string utf8 = "<p>雪が降った</p>";
    const QByteArray u = QByteArray::fromStdString(utf8);
    const QByteArray s = QByteArray::fromStdString(sj(utf8));
    const QByteArray e = QByteArray::fromStdString(euc(utf8));
    QTest::newRow("UTF-8 declared") << QByteArray("text/html; charset=utf-8") << u << "" << s;
    // Without a declaration, the bytes themselves must be recognised as UTF-8.
    QTest::newRow("UTF-8 undeclared") << QByteArray() << u << "" << s;
    QTest::newRow("Shift_JIS unchanged") << QByteArray() << s << "" << s;
    QTest::newRow("EUC-JP unchanged") << QByteArray() << e << "" << e;
    QTest::newRow("EUC-JP declared unchanged") << QByteArray("text/html; charset=EUC-JP") << e << "" << e;
    // A declared charset that is not converted leaves the page as it is, even though these bytes
    // would pass as UTF-8.
    QTest::newRow("other charset unchanged") << QByteArray("text/html; charset=ISO-8859-1") << u << "" << u;
    // "none" turns the conversion off despite a correct declaration.
    QTest::newRow("forced none") << QByteArray("text/html; charset=utf-8") << u << "none" << u;
    QTest::newRow("forced utf-8 over a wrong declaration") << QByteArray("text/html; charset=Shift_JIS") << u << "utf-8" << s;
    QTest::newRow("ASCII stays ASCII") << QByteArray() << QByteArray("plain") << "" << QByteArray("plain");
    QTest::newRow("UTF-8 by another of its labels")
        << QByteArray("text/html; charset=unicode-1-1-utf-8") << u << "" << s;
    // The mark outweighs the header and does not appear in the result.
    QTest::newRow("UTF-8 with a byte order mark over its header")
        << QByteArray("text/html; charset=Shift_JIS") << "\xEF\xBB\xBF" + u << "" << s;

    const auto bytesIn = [](const char *charset, const std::string &text) {
        return QByteArray::fromStdString(InCharset(charset, text));
    };
    const QByteArray jis = bytesIn("ISO-2022-JP", utf8);
    QTest::newRow("ISO-2022-JP by its header") << QByteArray("text/html; charset=ISO-2022-JP") << jis << "" << s;
    QTest::newRow("ISO-2022-JP by another label") << QByteArray("text/html; charset=csISO2022JP") << jis << "" << s;
    // ISO-2022-JP starts out in ASCII, so the tag can be read before decoding and passes through
    // unchanged.
    QTest::newRow("ISO-2022-JP by its meta")
        << QByteArray() << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-2022-jp\">" + jis << ""
        << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-2022-jp\">" + s;
    QTest::newRow("ISO-2022-JP forced over a wrong header") << QByteArray("text/html; charset=utf-8") << jis
                                                           << "iso-2022-jp" << s;
    // Its bytes are all plain ASCII, so nothing but a declaration or a forced charset gives it
    // away.
    QTest::newRow("ISO-2022-JP undeclared stays") << QByteArray() << jis << "" << jis;
    const QByteArray iso = "text/html; charset=iso-2022-jp";
    // ESC ( J selects the Roman set, where 5C is the yen sign and 7E the overline. After ESC ( B
    // the same 5C is a backslash again.
    QTest::newRow("ISO-2022-JP Roman: yen sign and overline") << iso << QByteArray("\x1B(J\\100~\x1B(B\\") << ""
                                                              << QByteArray("\x81\x8F" "100\x81\x50\\");
    QTest::newRow("ISO-2022-JP half-width katakana") << iso << QByteArray("\x1B(I1\x1B(Bz") << "" << QByteArray("\xB1z");
    // "-!" is 2D 21; less 20 each, that is row 13, cell 1, which CP932 has at 87 40.
    QTest::newRow("ISO-2022-JP NEC row 13") << iso << QByteArray("\x1B$B-!\x1B(B") << "" << QByteArray("\x87\x40");
    QTest::newRow("ISO-2022-JP empty cell") << iso << QByteArray("\x1B$B)!\x1B(B") << "" << QByteArray("\x81\xAC");
    // The first escape selects kanji, but no character follows before the next one; that emptiness
    // is itself marked.
    QTest::newRow("ISO-2022-JP two escapes in a row") << iso << QByteArray("a\x1B$B\x1B(Bb") << ""
                                                      << QByteArray("a\x81\xAC" "b");
    // Only the ESC becomes a mark. The "$A" after it is not swallowed but read as ordinary text.
    QTest::newRow("ISO-2022-JP unknown escape read again as text") << iso << QByteArray("a\x1B$Ab") << ""
                                                                   << QByteArray("a\x81\xAC$Ab");
    // "@c" is 雪. The line break becomes one mark and kanji mode goes on, so the second "@c" is
    // still read as a pair.
    QTest::newRow("ISO-2022-JP line break inside kanji") << iso << QByteArray("\x1B$B@c\n@c\x1B(B") << ""
                                                         << QByteArray::fromStdString(sj("雪〓雪"));
    QTest::newRow("ISO-2022-JP kanji cut off") << iso << QByteArray("\x1B$B@c@") << ""
                                               << QByteArray::fromStdString(sj("雪〓"));
    QTest::newRow("ISO-2022-JP bytes outside its range") << iso << QByteArray("a\x0E\x80\xFF" "b") << ""
                                                         << QByteArray("a\x81\xAC\x81\xAC\x81\xAC" "b");

    const QByteArray le = bytesIn("UTF-16LE", utf8);
    const QByteArray be = bytesIn("UTF-16BE", utf8);
    QTest::newRow("UTF-16LE byte order mark over its header") << QByteArray("text/html; charset=Shift_JIS")
                                                              << "\xFF\xFE" + le << "" << s;
    QTest::newRow("UTF-16BE byte order mark, undeclared") << QByteArray() << "\xFE\xFF" + be << "" << s;
    // The page's own mark says big-endian and wins even over a forced utf-16le.
    QTest::newRow("byte order mark over a forced charset") << QByteArray() << "\xFE\xFF" + be << "utf-16le" << s;
    // "none" is the one setting stronger than the mark: the page stays as it is, mark included.
    QTest::newRow("byte order mark and forced none") << QByteArray() << "\xFF\xFE" + le << "none" << "\xFF\xFE" + le;
    QTest::newRow("utf-16 declared without a mark is little-endian")
        << QByteArray("text/html; charset=UTF-16") << le << "" << s;
    QTest::newRow("utf-16be declared without a mark") << QByteArray("text/html; charset=utf-16be") << be << "" << s;
    QTest::newRow("utf-16le forced") << QByteArray() << le << "utf-16le" << s;
    // A page whose meta can be read byte by byte cannot be UTF-16, so the label is taken to mean
    // UTF-8.
    QTest::newRow("UTF-16 in a meta is read as UTF-8")
        << QByteArray() << "<meta charset=utf-16>" + u << "" << "<meta charset=utf-16>" + s;
    // The length is given because the data holds zero bytes. D835 DC00 is U+1D400 and becomes "A";
    // the lone D800 before "b" and the lone DC00 before "c" give a mark each. Byte 15 is half a
    // unit and gives the last mark.
    QTest::newRow("UTF-16 beyond the plane, lone surrogates, one mark for a cut-off end")
        << QByteArray("text/html; charset=utf-16le") << QByteArray("\x35\xD8\x00\xDC" "a\x00\x00\xD8" "b\x00\x00\xDC" "c\x00\x00\xD8" "d", 15)
        << "" << QByteArray("Aa\x81\xAC" "b\x81\xAC" "c\x81\xAC");
}

void TestPageText::pagesBroughtToShiftJis()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, page);
    QFETCH(QString, forced);
    QFETCH(QByteArray, result);
    std::string text = page.toStdString();
    // Converts in place: text goes in as the page and comes out as the result.
    BringToScriptEncoding(text, contentType.toStdString(), forced.toStdString());
    QCOMPARE(QByteArray::fromStdString(text), result);
}

void TestPageText::everyCellOfIso2022Jp()
{
    // Each cell of JIS X 0208 as glibc reads the same cell in CP932, then brought to CP932 as
    // every text is; the geta mark where glibc has no character.
    const iconv_t cd = iconv_open("UTF-8", "CP932");
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    // A single escape into kanji mode at the start; the cells then follow as byte pairs with
    // nothing between them.
    std::string page = "\x1B$B";
    std::string expected;
    for (int pointer = 0; pointer < 94 * 94; ++pointer) {
        // Row and cell both count from 0 to 93 and are written as 21 to 7E.
        page += static_cast<char>(0x21 + pointer / 94);
        page += static_cast<char>(0x21 + pointer % 94);
        // CP932 packs two rows of 94 into each lead byte. 雪, at 40 63, has pointer 31 * 94 + 66 =
        // 2980, so lead 15 and trail 160, which gives 90 E1.
        const int lead = pointer / 188;
        const int trail = pointer % 188;
        // Lead bytes jump from 9F to E0, past the half-width katakana, and trail bytes skip 7F;
        // the two offsets each step over one of these gaps.
        const char sjis[2] = {static_cast<char>(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                              static_cast<char>(trail + (trail < 0x3F ? 0x40 : 0x41))};
        const std::optional<std::string> utf8 = iconvOnce(cd, std::string_view(sjis, sizeof sjis));
        // Taken through UTF-8 and back rather than used as it stands, because a character that
        // CP932 holds twice comes back under a single code.
        expected += utf8 ? Utf8ToCp932(*utf8) : std::string(GetaMark);
    }
    iconv_close(cd);
    BringToScriptEncoding(page, "text/html; charset=iso-2022-jp");
    // Compared as spaced hex, so that a mismatch can be read byte by byte.
    QCOMPARE(QByteArray::fromStdString(page).toHex(' '), QByteArray::fromStdString(expected).toHex(' '));
}

void TestPageText::references_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("markup characters") << "&lt;b&gt; &amp; &quot;x&quot; &apos;y&apos;" << "<b> & \"x\" 'y'";
    // The em dash comes back as ―, since both share one CP932 code and ToQString reads that code
    // as ―.
    QTest::newRow("named characters CP932 has") << "&times;&hellip;&mdash;" << "×…―";
    QTest::newRow("named characters by their lookalikes") << "&yen;&copy;&reg;&ndash;&laquo;&raquo;&middot;"
                                                          << "￥(C)(R)-<<>>.";
    QTest::newRow("no-break space is a space") << "a&nbsp;b" << "a b";
    QTest::newRow("decimal and hexadecimal") << "&#26481;&#x4EAC;&#X41;&#65;" << "東京AA";
    QTest::newRow("numeric CP932 lacks") << "&#128512;" << "〓";
    QTest::newRow("names beyond the common ones") << "&or;&dagger;&Aring;&AMP;&fnof;&Yuml;" << "∨†A&fY";
    QTest::newRow("names are case-sensitive") << "&Amp; &Hellip; &aring;&Aring;" << "&Amp; &Hellip; aA";
    // The x shows that reading goes on directly after the semicolon. The name is known, but CP932
    // lacks its character, hence the mark.
    QTest::newRow("the longest name") << "&CounterClockwiseContourIntegral;x" << "〓x";
    // The name stands for a base character and a combining stroke; each is converted by itself, so
    // there are two marks.
    QTest::newRow("a name of two characters") << "&NotEqualTilde;" << "〓〓";
    QTest::newRow("a name needs its semicolon") << "&amp &copy 2024 &hellip" << "&amp &copy 2024 &hellip";
    // Numbers from 128 to 159 are looked up in Windows-1252 first and then converted like other
    // text: 133 is the ellipsis, 128 the euro sign and so "EUR", 153 the trade mark sign and so
    // "(TM)".
    QTest::newRow("numbers read as Windows-1252") << "&#133;&#146;&#128;&#x80;&#150;&#153;&#159;" << "…’EUREUR-(TM)Y";
    QTest::newRow("numbers Windows-1252 leaves unassigned") << "&#129;&#x9D;" << "〓〓";
    QTest::newRow("any number of digits") << "&#0000000000000038;&#x000000000041;&#x0000FF21;" << "&AＡ";
    // One mark for each of the seven. The last two exceed 64 bits, so the value must not wrap
    // round to a valid code point while the digits are added up.
    QTest::newRow("zero, surrogates and past the last code point")
        << "&#0;&#xD800;&#xDFFF;&#x110000;&#1114112;&#99999999999999999999999;&#xFFFFFFFFFFFFFFFFF;" << "〓〓〓〓〓〓〓";
    QTest::newRow("a number needs its semicolon") << "&#38 &#x41 x" << "&#38 &#x41 x";
    QTest::newRow("unknown and malformed stay") << "&bogus; &amp &#; &#x; &#xZZ; &#12a; & ;" << "&bogus; &amp &#; &#x; &#xZZ; &#12a; & ;";
    // The "&" just produced is not read again together with the "amp;" that follows it.
    QTest::newRow("amp of an amp decodes once") << "&amp;amp;" << "&amp;";
    // In Shift_JIS both ソ and 表 end in 5C, the byte of an ASCII backslash; it must pass through as
    // part of its character.
    QTest::newRow("between Shift_JIS characters") << "ソ&amp;表" << "ソ&表";
}

void TestPageText::references()
{
    QFETCH(QString, text);
    QFETCH(QString, decoded);
    // The decoder works on CP932 text, so the row is converted before the call and its result
    // converted back for the comparison.
    QCOMPARE(ToQString(DecodeReferences(FromQString(text))), decoded);
}

void TestPageText::everyNameOfTheTable()
{
    // HTML's table as Python carries it: every name with its ";" decodes to its text, the
    // same name in capitals stays as written unless the table has it too, and a name that
    // the table has only without ";" stays as written.
    QFile file(QStringLiteral(HTML_REFERENCES));
    QVERIFY(file.open(QIODevice::ReadOnly));
    std::map<std::string, std::string> table;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
        // Each line is a name and its text's UTF-8 in hex. The check comes before fields[1] is
        // used.
        QCOMPARE(fields.size(), 2);
        table[fields[0].toStdString()] = QByteArray::fromHex(fields[1]).toStdString();
    }
    // Guards against a shortened file, with which the loops below would pass while testing less.
    QCOMPARE(table.size(), std::size_t(2231));
    std::string page;
    std::string expected;
    for (const auto &[name, utf8] : table) {
        const std::string capitals = QByteArray::fromStdString(name).toUpper().toStdString();
        // Each name is followed by an "&", so one without a semicolon cannot pick one up from its
        // neighbour. For "amp;" the page gets "<&amp;&AMP;>" and the expected text is "<&&>".
        page += "<&" + name + "&" + capitals + ">";
        expected += "<" + (name.back() == ';' ? Utf8ToCp932(utf8) : "&" + name);
        // count() is asked before table[capitals] is read, so the lookup cannot insert a new entry
        // into the map being walked.
        expected += table.count(capitals) && capitals.back() == ';' ? Utf8ToCp932(table[capitals]) : "&" + capitals;
        expected += ">";
    }
    // As with the code points, all names are tried in one text first, and only a mismatch leads to
    // the loop that finds the first wrong one.
    if (const std::string decoded = DecodeReferences(page); decoded != expected) {
        for (const auto &[name, utf8] : table)
            QCOMPARE(QByteArray::fromStdString(DecodeReferences("&" + name)),
                     QByteArray::fromStdString(name.back() == ';' ? Utf8ToCp932(utf8) : "&" + name));
        QFAIL("each name alone decodes, all of them in one text do not");
    }
}

QTEST_GUILESS_MAIN(TestPageText)
#include "tst_pagetext.moc"

