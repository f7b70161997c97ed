// SPDX-License-Identifier: MIT
// A page brought into Shift_JIS before a script runs, and the references of its result.
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "web/PageText.h"
#include "web/Utf8ToCp932.h"

#include <QTest>

class TestPageText : public QObject
{
    Q_OBJECT

private slots:
    void conversionMatchesGlibc_data();
    void conversionMatchesGlibc();
    void malformedBecomesTheGetaMark_data();
    void malformedBecomesTheGetaMark();
    void declaredCharset_data();
    void declaredCharset();
    void pagesBroughtToShiftJis_data();
    void pagesBroughtToShiftJis();
    void references_data();
    void references();
};

void TestPageText::conversionMatchesGlibc_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII, longer than a word") << "<p class=\"a\">Hello, world 0123456789</p>";
    QTest::newRow("kana and kanji") << "東京都で雪が降った。ひらがなカタカナ";
    QTest::newRow("half-width katakana") << "ﾗｯｷｰｱｲﾃﾑ";
    QTest::newRow("NEC and IBM extensions") << "①②Ⅻ㈱髙﨑";
    QTest::newRow("wave dash and full-width tilde") << "〜～－";
    QTest::newRow("yen and backslash") << "¥\\~";
    QTest::newRow("mixed at every offset") << "a東b京cd都efg雪hijk";
}

void TestPageText::conversionMatchesGlibc()
{
    // The platform's conversion is glibc's iconv: the page's must agree with it byte for byte.
    QFETCH(QString, text);
    const std::string utf8 = text.toStdString();
    QCOMPARE(QByteArray::fromStdString(Utf8ToCp932(utf8)), QByteArray::fromStdString(Sjis(utf8)));
}

void TestPageText::malformedBecomesTheGetaMark_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QString>("shown");
    QTest::newRow("character CP932 lacks") << QByteArray("a\xF0\x9F\x98\x80z") << "a〓z";
    QTest::newRow("lone continuation byte") << QByteArray("a\x80z") << "a〓z";
    QTest::newRow("truncated at the end") << QByteArray("a\xE3\x81") << "a〓";
    QTest::newRow("truncated before ASCII") << QByteArray("\xE3\x81z") << "〓z";
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << "〓〓";
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << "〓〓〓";
    QTest::newRow("many malformed bytes grow the text") << QByteArray(40, '\xFF') << QString(40, QChar(0x3013));
}

void TestPageText::malformedBecomesTheGetaMark()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QString, shown);
    QCOMPARE(ToQString(Utf8ToCp932(utf8.toStdString())), shown);
    QVERIFY(!IsNonAsciiUtf8(utf8.toStdString()) || shown == "a〓z");
}

void TestPageText::declaredCharset_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("charset");
    QTest::newRow("header") << QByteArray("text/html; charset=UTF-8") << QByteArray("<meta charset=euc-jp>") << "UTF-8";
    QTest::newRow("header, quoted") << QByteArray("text/html;charset=\"Shift_JIS\"") << QByteArray() << "Shift_JIS";
    QTest::newRow("meta charset") << QByteArray("text/html") << QByteArray("<html><META CHARSET='utf-8'>") << "utf-8";
    QTest::newRow("http-equiv meta")
        << QByteArray() << QByteArray("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=EUC-JP\">") << "EUC-JP";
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
    const std::string utf8 = "<p>雪が降った</p>";
    const QByteArray u = QByteArray::fromStdString(utf8);
    const QByteArray s = QByteArray::fromStdString(sj(utf8));
    const QByteArray e = QByteArray::fromStdString(euc(utf8));
    QTest::newRow("UTF-8 declared") << QByteArray("text/html; charset=utf-8") << u << "" << s;
    QTest::newRow("UTF-8 undeclared") << QByteArray() << u << "" << s;
    QTest::newRow("Shift_JIS unchanged") << QByteArray() << s << "" << s;
    QTest::newRow("EUC-JP unchanged") << QByteArray() << e << "" << e;
    QTest::newRow("EUC-JP declared unchanged") << QByteArray("text/html; charset=EUC-JP") << e << "" << e;
    QTest::newRow("other charset unchanged") << QByteArray("text/html; charset=ISO-8859-1") << u << "" << u;
    QTest::newRow("forced none") << QByteArray("text/html; charset=utf-8") << u << "none" << u;
    QTest::newRow("forced utf-8 over a wrong declaration") << QByteArray("text/html; charset=Shift_JIS") << u << "utf-8" << s;
    QTest::newRow("ASCII stays ASCII") << QByteArray() << QByteArray("plain") << "" << QByteArray("plain");
}

void TestPageText::pagesBroughtToShiftJis()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, page);
    QFETCH(QString, forced);
    QFETCH(QByteArray, result);
    std::string text = page.toStdString();
    BringToScriptEncoding(text, contentType.toStdString(), forced.toStdString());
    QCOMPARE(QByteArray::fromStdString(text), result);
}

void TestPageText::references_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("markup characters") << "&lt;b&gt; &amp; &quot;x&quot; &apos;y&apos;" << "<b> & \"x\" 'y'";
    QTest::newRow("named characters CP932 has") << "&times;&hellip;&mdash;&yen;" << "×…―\\";
    QTest::newRow("named characters CP932 lacks") << "&copy;&reg;&ndash;&laquo;&raquo;&middot;" << "〓〓〓〓〓〓";
    QTest::newRow("no-break space is a space") << "a&nbsp;b" << "a b";
    QTest::newRow("decimal and hexadecimal") << "&#26481;&#x4EAC;&#X41;&#65;" << "東京AA";
    QTest::newRow("numeric CP932 lacks") << "&#128512;" << "〓";
    QTest::newRow("unknown and malformed stay") << "&bogus; &amp &#; &#xZZ; &#0; &#x110000; & ;" << "&bogus; &amp &#; &#xZZ; &#0; &#x110000; & ;";
    QTest::newRow("amp of an amp decodes once") << "&amp;amp;" << "&amp;";
    QTest::newRow("between Shift_JIS characters") << "ソ&amp;表" << "ソ&表";
}

void TestPageText::references()
{
    QFETCH(QString, text);
    QFETCH(QString, decoded);
    QCOMPARE(ToQString(DecodeReferences(FromQString(text))), decoded);
}

QTEST_GUILESS_MAIN(TestPageText)
#include "tst_pagetext.moc"
