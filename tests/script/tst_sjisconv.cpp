// SPDX-License-Identifier: MIT
#include "script/sjisconv.h"

#include <QTest>

#include <iconv.h>

namespace {

// Checks EucToSjis from two sides: a table of small byte strings, each with the KatakanaShift
// state before and after, and a sweep of two-byte codes against glibc's iconv as an independent
// reference. The shift holder is passed in by the test and changed by the call, so one test also
// follows it across several calls. The two helpers here move bytes between the standard string
// types and QByteArray, the type in which the tests compare results, with explicit lengths so that
// NUL bytes survive.
QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string view(const QByteArray &data)
{
    // Returns an owning string despite the name, so the temporary stays alive through the full
    // expression that converts it.
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. convert_data() is not a test
// itself: its suffix ties it to convert(), which runs once for each row.
class TestSjisConv : public QObject
{
    Q_OBJECT

private slots:
    void convert_data();
    void convert();
    void shiftCarriesIntoTheNextCall();
    void everyJisX0208CharacterMatchesGlibc();
};

void TestSjisConv::convert_data()
{
    // Column names and types must match the QFETCH lines in convert(), and each row streams its
    // values in this order.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("shiftedBefore");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("shiftedAfter");

    QTest::newRow("empty") << QByteArray() << false << QByteArray() << false;
    QTest::newRow("empty keeps the shift") << QByteArray() << true << QByteArray() << true;
    QTest::newRow("ASCII unchanged") << QByteArray("Hello, <b>world</b> 0-9 ~\x7F") << false
                                     << QByteArray("Hello, <b>world</b> 0-9 ~\x7F") << false;
    QTest::newRow("hiragana a") << QByteArray("\xA4\xA2") << false << QByteArray("\x82\xA0") << false;
    // Worked in seven-bit form, B4 C1 is 34 41. 0x34 - 0x21 = 19, half of it is 9, so the lead is
    // 0x81 + 9 = 0x8A; 19 is odd, so the trail is 0x41 + 0x7E = 0xBF.
    QTest::newRow("kanji") << QByteArray("\xB4\xC1") << false << QByteArray("\x8A\xBF") << false;
    // An even row distance takes the other trail offset: 0x23 - 0x21 = 2 gives lead 0x82, and 0x41
    // + 0x1F = 0x60.
    QTest::newRow("full-width A") << QByteArray("\xA3\xC1") << false << QByteArray("\x82\x60") << false;
    // The lead would be 0x81 + 46 = 0xAF, inside the half-width katakana range, so it moves up by
    // 0x40 to 0xEF.
    QTest::newRow("last cell of the grid") << QByteArray("\xFE\xFE") << false << QByteArray("\xEF\xFC") << false;
    // A second byte outside 0xA1 to 0xFE still forms a pair. Its low seven bits are 0, and 0 +
    // 0x1F = 0x1F, with the lead left at 0x81.
    QTest::newRow("second byte below 0xA1 truncates toward zero") << QByteArray("\xA1\x80") << false
                                                                  << QByteArray("\x81\x1F") << false;
    // The odd pair fills bytes 6 and 7, the end of the first eight bytes, so converting several
    // pairs at once must neither change its result nor disturb its neighbours.
    QTest::newRow("odd pair inside a run of pairs")
        << QByteArray("\xA4\xA2\xA4\xA2\xA4\xA2\xA1\x80\xA4\xA2\xA4\xA2") << false
        << QByteArray("\x82\xA0\x82\xA0\x82\xA0\x81\x1F\x82\xA0\x82\xA0") << false;
    QTest::newRow("second byte ASCII") << QByteArray("\xA1\x41") << false << QByteArray("\x81\x60") << false;
    QTest::newRow("half-width katakana") << QByteArray("\x8E\xB1") << false << QByteArray("\xB1") << false;
    // Without katakana after it, 0x8E becomes its low seven bits, 0x0E. That byte is output only:
    // it does not turn the shift on.
    QTest::newRow("0x8E without katakana after it") << QByteArray("\x8E\x41") << false << QByteArray("\x0E\x41")
                                                    << false;
    QTest::newRow("0x8E at the end") << QByteArray("a\x8E") << false << QByteArray("a\x0E") << false;
    // The prefix is reduced to 0x0F and the two bytes after it convert as an ordinary pair, B0 A1
    // to 88 9F.
    QTest::newRow("JIS X 0212 prefix") << QByteArray("\x8F\xB0\xA1") << false << QByteArray("\x0F\x88\x9F")
                                       << false;
    // The low seven bits of 0x80 are zero, and the output ends there although a valid pair
    // follows.
    QTest::newRow("0x80 cuts the output") << QByteArray("ab\x80\xA4\xA2") << false << QByteArray("ab") << false;
    // Only the output is cut; the input is still read to its end, so the SO after 0x80 leaves the
    // shift on.
    QTest::newRow("controls after 0x80 still shift") << QByteArray("a\x80\x0E") << false << QByteArray("a")
                                                     << true;
    // The explicit length keeps the bytes after the NUL in the array. A real NUL stops the reading
    // too, so this SO, unlike the one above, has no effect.
    QTest::newRow("NUL ends the input") << QByteArray("ab\0\x0E", 4) << false << QByteArray("ab") << false;
    QTest::newRow("high bytes outside the rules") << QByteArray("\xFF\xA0\x9F") << false << QByteArray("\x7F\x20\x1F")
                                                  << false;
    QTest::newRow("lone lead byte at the end is dropped") << QByteArray("a\xA4") << false << QByteArray("a") << false;
    QTest::newRow("lead byte before NUL is dropped") << QByteArray("a\xA4\0\xA2", 4) << false << QByteArray("a")
                                                     << false;
    QTest::newRow("SO digit SI") << QByteArray("\x0E\x31\x0F") << false << QByteArray("\xB1") << false;
    QTest::newRow("shifted pairs pass byte by byte") << QByteArray("\x0E\xA4\xA2") << false
                                                     << QByteArray("\xA4\xA2") << true;
    // Only 0x21 to 0x5F gain 0x80 while shifted, so both edges and their outer neighbours are
    // tested. 0x80 passes here and does not cut the output.
    QTest::newRow("shifted range edges") << QByteArray("\x20\x21\x5F\x60\x7E\x80\x1B") << true
                                         << QByteArray("\x20\xA1\xDF\x60\x7E\x80\x1B") << true;
    // The expected literal is split because a hex escape would otherwise take the following digit
    // as part of itself.
    QTest::newRow("ESC ( I and ESC ( J") << QByteArray("1\x1B(I1\x1B(J1") << false << QByteArray("1\xB1" "1")
                                         << false;
    QTest::newRow("ESC ( J between characters") << QByteArray("\xA4\xA2\x1B(J\xA4\xA4") << false
                                                << QByteArray("\x82\xA0\x82\xA2") << false;
    QTest::newRow("ESC ( J ends a shift begun earlier") << QByteArray("1\x1B(J1") << true << QByteArray("\xB1" "1")
                                                       << false;
    QTest::newRow("other escapes pass") << QByteArray("\x1B$B\x1B(B") << false << QByteArray("\x1B$B\x1B(B")
                                        << false;
    QTest::newRow("ESC ( cut short at the end") << QByteArray("\x1B(") << false << QByteArray("\x1B(") << false;
    // SO and SI, the 0x8E prefix and ESC ( J remove two, one and three bytes, so the 14 input
    // bytes give 8 and later text must move up by the right amount.
    QTest::newRow("removals keep the text after a line feed")
        << QByteArray("a\x0E\x0F\nb\x8E\xB1\x1B(J\nc\xA4\xA2") << false << QByteArray("a\nb\xB1\nc\x82\xA0")
        << false;
}

void TestSjisConv::convert()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, shiftedBefore);
    QFETCH(QByteArray, output);
    QFETCH(bool, shiftedAfter);
    KatakanaShift shift{shiftedBefore};
    QCOMPARE(bytes(EucToSjis(view(input), shift)), output);
    // Read only after the conversion, which updates the holder it was given.
    QCOMPARE(shift.on, shiftedAfter);
}

void TestSjisConv::shiftCarriesIntoTheNextCall()
{
    KatakanaShift shift;
    QCOMPARE(bytes(EucToSjis("x\x0E", shift)), QByteArray("x"));
    // Digits and capitals become half-width katakana until SI; lower case passes.
    QCOMPARE(bytes(EucToSjis("1Aa\x0F" "1", shift)), QByteArray("\xB1\xC1" "a1"));
    // The SI at the end of the previous call's shifted part must have been stored in the holder,
    // or this digit would become katakana.
    QCOMPARE(bytes(EucToSjis("1", shift)), QByteArray("1"));
    KatakanaShift other; // a separate holder starts unshifted
    QCOMPARE(bytes(EucToSjis("\x0E", shift)), QByteArray());
    QCOMPARE(bytes(EucToSjis("1", other)), QByteArray("1"));
}

void TestSjisConv::everyJisX0208CharacterMatchesGlibc()
{
    // For the assigned characters of JIS X 0208 the pair arithmetic is the standard mapping,
    // so it must agree byte for byte with glibc's EUC-JP to SHIFT_JIS tables.
    iconv_t cd = iconv_open("SHIFT_JIS", "EUC-JP");
    // iconv_open reports failure as -1 cast to the handle type, not as null.
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    int compared = 0;
    std::string run; // every character in a row, so the word-wide path converts them too
    QByteArray runExpected;
    for (int e1 = 0xA1; e1 <= 0xFE; ++e1) {
        for (int e2 = 0xA1; e2 <= 0xFE; ++e2) {
            char in[2] = {static_cast<char>(e1), static_cast<char>(e2)};
            char out[8];
            char *inPtr = in;
            char *outPtr = out;
            std::size_t inLeft = 2;
            std::size_t outLeft = sizeof out;
            // A call without input resets the converter, so a pair refused in one round leaves
            // nothing behind for the next.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
                continue; // unassigned in glibc's table
            KatakanaShift shift;
            // iconv advances outPtr past what it wrote, so the distance from out is the length of
            // the result.
            const QByteArray expected(out, static_cast<qsizetype>(outPtr - out));
            QCOMPARE(bytes(EucToSjis(std::string_view(in, 2), shift)), expected);
            run.append(in, 2);
            runExpected += expected;
            ++compared;
        }
    }
    iconv_close(cd);
    KatakanaShift shift;
    QCOMPARE(bytes(EucToSjis(run, shift)), runExpected);
    // The leading x moves each pair to an odd offset, which tests the run again with the other
    // alignment.
    QCOMPARE(bytes(EucToSjis("x" + run, shift)), "x" + runExpected);
    // Refused pairs are skipped silently, so without this count the test would pass even if iconv
    // rejected all 94 * 94 combinations.
    QVERIFY2(compared > 6800, "glibc's table should cover the 6879 characters of JIS X 0208");
}

QTEST_GUILESS_MAIN(TestSjisConv)
#include "tst_sjisconv.moc"
