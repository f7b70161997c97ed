// SPDX-License-Identifier: MIT
// The family wire format, the member identifiers and the identity hash.
#include "family/md5.h"
#include "family/untCommuni.h"

#include <QSysInfo>
#include <QTest>

#include <cstring>
#include <stdexcept>

namespace {

// Qt Test runs each private slot on its own, and a slot with a matching _data slot once per table
// row, with QFETCH reading the columns by name. The tests build their own contexts, buffers and
// recorders, so none depends on what another left behind. The hash and text tests compare one
// returned value with a literal. The buffer tests follow the path of received bytes: Append stores
// a read, Extract hands complete frames to a callback as tag and payload, and Pending shows what
// is still waiting. The later ones re-enter, throw, limit or release from that loop to fix its
// state between frames.
std::string bytes(const QByteArray &data)
{
    // The copy goes by length, not up to a NUL, so start markers and binary payloads arrive whole.
    return data.toStdString();
}

/// Bytes whose value follows a simple pattern, so every length has a distinct digest.
std::string pattern(std::size_t length, unsigned step, unsigned offset)
{
    std::string text(length, '\0');
    // The mask keeps the low eight bits. With step 7 and offset 3 the bytes run 3, 10, 17 and so
    // on; index 36 gives 255 and index 37 gives 262, which is stored as 6.
    for (std::size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>((i * step + offset) & 0xff);
    return text;
}

// Builds a frame by hand, apart from FamilyFrame, so the two can be compared. The start marker
// needs the count-and-character constructor, because a NUL in a plain C string would end it at
// once. The payload may hold NULs, but the tag is a C string and may not.
QByteArray frame(const char *tag, const QByteArray &payload = {})
{
    return QByteArray(1, '\0') + tag + payload + '\x01';
}

/// Records every dispatched frame as "tag|payload".
struct Recorder
{
    // Grows over all calls that use this recorder, so a test sees the frames of several
    // extractions in one list.
    QStringList frames;
    FamilyFrameBuffer::Dispatch dispatch()
    {
        // The callback holds a pointer to this recorder, so the recorder must outlive it.
        return [this](std::string_view tag, std::string_view payload) {
            // The views are copied into strings before the callback returns. Latin-1 turns each
            // byte into one character, so NUL and high bytes stay visible in the comparison.
            frames << QString::fromLatin1(QByteArray::fromStdString(std::string(tag) + "|" + std::string(payload)));
        };
    }
};

} // namespace

class TestFamilyWire : public QObject
{
    Q_OBJECT

private slots:
    void md5_data();
    void md5();
    void md5UnevenPieces();
    void md5FinalClearsContext();
    void digestToHex();
    void identityHash();

    void frameBytes();
    void splitFields_data();
    void splitFields();
    void memberID_data();
    void memberID();
    void writeMemberID();
    void protocolVersion_data();
    void protocolVersion();

    void extraction_data();
    void extraction();
    void nestedExtraction();
    void dispatchThatThrows();
    void extractionInTurns();
    void releaseAfterAFrame_data();
    void releaseAfterAFrame();
};

// Each row pairs an input with its digest in lower-case hex. Column names and types must match the
// QFETCH lines in md5().
void TestFamilyWire::md5_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");

    // The test suite of RFC 1321, appendix A.5.
    QTest::newRow("empty") << QByteArray("") << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("a") << QByteArray("a") << "0cc175b9c0f1b6a831c399e269772661";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("message digest") << QByteArray("message digest") << "f96b697d7cb7938d525a2f31aaf161d0";
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz") << "c3fcd3d76192e4007dfb496cca67e13b";
    // These 62 bytes leave no room for the length field in their own block, so the padding runs
    // into a second one.
    QTest::newRow("alphanumerics")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        << "d174ab98d277d9f5a5611c2c9f419d9f";
    // 80 bytes are one full block and a tail of 16.
    QTest::newRow("eight times 1234567890")
        << QByteArray("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
        << "57edf4a22be3c955ac49da2e2107b67a";

    // Lengths around the padding boundaries: the length field fits after 55 bytes, not
    // after 56, and whole blocks of 64 take a block of padding of their own.
    const struct
    {
        int length;
        const char *digest;
    } boundaries[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
    };
    // 119 and 120 repeat the 55 and 56 case behind a full block: 119 is 64 + 55 and still ends in
    // its second block, while 120 is 64 + 56 and needs a third.
    for (const auto &row : boundaries)
        QTest::addRow("%d bytes", row.length)
            << QByteArray::fromStdString(pattern(row.length, 7, 3)) << row.digest;
    // The explicit length of 4 is needed because the first byte is NUL. The expected text comes
    // from DigestToHex and MD5 themselves, so this row shows that MD5Hex agrees with them and that
    // the QByteArray detour loses no byte.
    QTest::newRow("zero and high bytes")
        << QByteArray("\x00\xff\x80\x7f", 4) << QString::fromLatin1(QByteArray::fromStdString(
                                                     DigestToHex(MD5(std::string("\x00\xff\x80\x7f", 4)))));
}

void TestFamilyWire::md5()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    // Both ways to a hex digest must agree: the two separate steps here, and MD5Hex in one call.
    QCOMPARE(QString::fromStdString(DigestToHex(MD5(bytes(input)))), digest);
    QCOMPARE(QString::fromStdString(MD5Hex(bytes(input))), digest);
}

void TestFamilyWire::md5UnevenPieces()
{
    const std::string input = pattern(100000, 31, 5);
    MD5Context context;
    MD5Init(context);
    // Pieces of 0, 1, 2, ... 150 bytes, then again: they start and end at every offset in
    // the 64-byte block, including empty updates and pieces that span several blocks.
    std::size_t at = 0;
    // One round of pieces is 11325 bytes. Eight rounds make 90600, and the ninth reaches the end
    // at piece 137, where 84 bytes remain. The piece of 0 adds nothing to the position, but the
    // size still moves on, so the loop ends.
    for (std::size_t piece = 0; at < input.size(); piece = (piece + 1) % 151) {
        // Without the cap the last piece would read past the end of the input.
        const std::size_t take = std::min(piece, input.size() - at);
        MD5Update(context, input.data() + at, take);
        at += take;
    }
    QCOMPARE(QString::fromStdString(DigestToHex(MD5Final(context))), "c34b30eed094f93f1c01c2a2e46de8da");
}

void TestFamilyWire::md5FinalClearsContext()
{
    MD5Context context;
    MD5Init(context);
    // Sixteen bytes do not fill a 64-byte block, so they cannot have been hashed yet and the
    // context still has to carry them when MD5Final is called.
    MD5Update(context, "secret host name");
    MD5Final(context);
    static const MD5Context zero{};
    // The comparison covers sizeof context bytes rather than named fields, so a field added to
    // MD5Context is checked as well.
    QVERIFY(std::memcmp(&context, &zero, sizeof context) == 0);
}

void TestFamilyWire::digestToHex()
{
    // The values catch the usual slips in hex output: 0x01 must give "01" and not "1", and bytes
    // from 0x80 up must give two digits even where a char is signed.
    const MD5Digest digest = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0x9a, 0xab,
                              0xbc, 0xcd, 0xde, 0xef, 0xf0, 0xfe, 0xff, 0x42};
    QCOMPARE(QString::fromStdString(DigestToHex(digest)), "00010f107f809aabbccddeeff0feff42");
}

void TestFamilyWire::identityHash()
{
    // The whole host name, byte for byte, as the system reports it.
    const std::string name = ReadComputerName();
    QVERIFY(!name.empty());
    QCOMPARE(QString::fromStdString(name), QSysInfo::machineHostName());
    // A digest of 16 bytes gives two hex digits for each.
    QCOMPARE(MD5Hex(name).size(), std::size_t(32));

    // A long host name is hashed whole; letter case counts.
    const std::string longName = "a-host-name-far-longer-than-fifteen-characters";
    QCOMPARE(MD5Hex(longName), DigestToHex(MD5(longName)));
    // If the name were cut to 15 characters before hashing, both sides would be equal.
    QVERIFY(MD5Hex(longName) != MD5Hex(longName.substr(0, 15)));
    QVERIFY(MD5Hex("Kiroru-PC") != MD5Hex("kiroru-pc"));
}

void TestFamilyWire::frameBytes()
{
    // The expected bytes are spelled out in hex so that this check does not lean on frame(), which
    // the next two use. Without a payload the end marker follows the tag directly.
    QCOMPARE(QByteArray::fromStdString(FamilyFrame("#GETCMNT#")),
             QByteArray::fromHex("0023474554434d4e542301"));
    QCOMPARE(QByteArray::fromStdString(FamilyFrame("#TLKFLAG#", "1")), frame("#TLKFLAG#", "1"));
    // Six Shift_JIS bytes, among them 0x4c, which is also an ASCII letter. The payload must pass
    // through as bytes, with no conversion to UTF-8.
    const std::string sjisName = "\x83\x4c\x83\x8d\x83\x8b"; // キロル
    QCOMPARE(QByteArray::fromStdString(FamilyFrame("#DSPNAME#", sjisName)),
             frame("#DSPNAME#", QByteArray::fromStdString(sjisName)));
}

// The separator is three percent signs, matched from the left without overlap. Text after the last
// separator becomes a field only if it is not empty, while empty fields in front of a separator
// are kept.
void TestFamilyWire::splitFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("fields");

    QTest::newRow("two fields") << QByteArray("a%%%b") << QStringList{"a", "b"};
    QTest::newRow("empty first field") << QByteArray("%%%b") << QStringList{"", "b"};
    QTest::newRow("empty middle field") << QByteArray("a%%%%%%b") << QStringList{"a", "", "b"};
    // The first three signs are the separator, and the fourth begins the next field.
    QTest::newRow("four percent signs") << QByteArray("a%%%%b") << QStringList{"a", "%b"};
    QTest::newRow("no empty last field") << QByteArray("a%%%") << QStringList{"a"};
    QTest::newRow("empty text") << QByteArray("") << QStringList{};
    QTest::newRow("no separator") << QByteArray("abc") << QStringList{"abc"};
    // One empty field stands before the separator, and the empty rest after it adds none.
    QTest::newRow("separator alone") << QByteArray("%%%") << QStringList{""};
    QTest::newRow("member record") << QByteArray("name%%%comment%%%42%%%0123abcd")
                                   << QStringList{"name", "comment", "42", "0123abcd"};
    // Of five signs the first three separate, and the other two stay with "off".
    QTest::newRow("lone percent signs stay") << QByteArray("50%%%%%off") << QStringList{"50", "%%off"};
}

void TestFamilyWire::splitFields()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, fields);
    QStringList got;
    for (const auto &field : SplitFields(bytes(text)))
        got << QString::fromStdString(field);
    QCOMPARE(got, fields);
}

// The text must be a whole signed decimal number within 64 bits, and the identifier is its low 32
// bits. In the refused rows the id column is only a filler that memberID() does not compare.
void TestFamilyWire::memberID_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("id");

    QTest::newRow("small") << QByteArray("12") << true << quint32(12);
    QTest::newRow("zero") << QByteArray("0") << true << quint32(0);
    QTest::newRow("above signed 32-bit") << QByteArray("2147483648") << true << quint32(2147483648u);
    // As a 64-bit value -1 has all bits set, and its low half is 4294967295.
    QTest::newRow("minus one wraps") << QByteArray("-1") << true << quint32(4294967295u);
    QTest::newRow("2^32 keeps the low bits") << QByteArray("4294967296") << true << quint32(0);
    QTest::newRow("2^32 + 5") << QByteArray("4294967301") << true << quint32(5);
    QTest::newRow("leading zeros") << QByteArray("007") << true << quint32(7);
    QTest::newRow("plus sign") << QByteArray("+7") << true << quint32(7);
    // Only the top bit of -2^63 is set, so the low 32 bits are zero. The next row, 2^63, is one
    // past the largest value and is refused instead of wrapped.
    QTest::newRow("lowest 64-bit") << QByteArray("-9223372036854775808") << true << quint32(0);
    QTest::newRow("beyond 64-bit") << QByteArray("9223372036854775808") << false << quint32(0);
    QTest::newRow("garbage") << QByteArray("abc") << false << quint32(0);
    QTest::newRow("empty") << QByteArray("") << false << quint32(0);
    QTest::newRow("trailing letters") << QByteArray("12a") << false << quint32(0);
    QTest::newRow("leading blank") << QByteArray(" 12") << false << quint32(0);
    QTest::newRow("sign alone") << QByteArray("-") << false << quint32(0);
    QTest::newRow("two signs") << QByteArray("+-1") << false << quint32(0);
    QTest::newRow("hexadecimal") << QByteArray("0x10") << false << quint32(0);
}

void TestFamilyWire::memberID()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(quint32, id);
    const auto got = ReadMemberID(bytes(text));
    QCOMPARE(got.has_value(), valid);
    // QCOMPARE leaves the function on a mismatch, so the optional holds a value whenever it is
    // dereferenced here.
    if (valid)
        QCOMPARE(*got, id);
}

void TestFamilyWire::writeMemberID()
{
    QCOMPARE(QString::fromStdString(WriteMemberID(0)), "0");
    QCOMPARE(QString::fromStdString(WriteMemberID(7)), "7");
    // From 2^31 up the number must be written unsigned, without a minus sign.
    QCOMPARE(QString::fromStdString(WriteMemberID(2147483648u)), "2147483648");
    QCOMPARE(QString::fromStdString(WriteMemberID(4294967295u)), "4294967295");
    QCOMPARE(*ReadMemberID(WriteMemberID(4294967295u)), 4294967295u);
}

// Unlike a member identifier, a version has to fit a signed 32-bit int: 2147483648 is refused
// here, where ReadMemberID accepts it.
void TestFamilyWire::protocolVersion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");

    QTest::newRow("1") << QByteArray("1") << true << 1;
    QTest::newRow("0") << QByteArray("0") << true << 0;
    QTest::newRow("newer") << QByteArray("2") << true << 2;
    QTest::newRow("negative") << QByteArray("-3") << true << -3;
    QTest::newRow("largest") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("beyond 32-bit") << QByteArray("2147483648") << false << 0;
    QTest::newRow("not a number") << QByteArray("one") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("decimal point") << QByteArray("1.0") << false << 0;
}

void TestFamilyWire::protocolVersion()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(int, version);
    const auto got = ReadProtocolVersion(bytes(text));
    QCOMPARE(got.has_value(), valid);
    if (valid)
        QCOMPARE(*got, version);
}

void TestFamilyWire::extraction_data()
{
    // One entry per socket read; extraction() appends and extracts after each.
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("frames"); // after the last read, "tag|payload"
    // What Pending() must return after the last read, including the start marker of an unfinished
    // frame.
    QTest::addColumn<QByteArray>("pending");

    const QByteArray start(1, '\0');
    QTest::newRow("frame split over two reads")
        << QList<QByteArray>{start + "#MESSAGE#ab", "c\x01"} << QStringList{"#MESSAGE#|abc"} << QByteArray();
    QTest::newRow("two frames and the start of a third")
        << QList<QByteArray>{frame("#IDENTIF#", "1") + frame("#MESSAGE#", "hi") + start + "#COMM"}
        << QStringList{"#IDENTIF#|1", "#MESSAGE#|hi"} << start + "#COMM";
    QTest::newRow("bytes before a start marker are dropped")
        << QList<QByteArray>{"xyz" + frame("#IDENTIF#", "12")} << QStringList{"#IDENTIF#|12"} << QByteArray();
    QTest::newRow("end marker before the start marker")
        << QList<QByteArray>{"\x01" + frame("#IDENTIF#", "12")} << QStringList{"#IDENTIF#|12"} << QByteArray();
    QTest::newRow("end markers with no start marker, then a frame")
        << QList<QByteArray>{"\x01\x01junk\x01", "more\x01", frame("#VERSION#", "1")}
        << QStringList{"#VERSION#|1"} << QByteArray();
    QTest::newRow("garbage without markers is not kept")
        << QList<QByteArray>{"garbage", "more garbage"} << QStringList{} << QByteArray();
    QTest::newRow("garbage in front of an unfinished frame")
        << QList<QByteArray>{"junk" + start + "#VERS"} << QStringList{} << start + "#VERS";
    // The tags in use are nine bytes long. A shorter body is still dispatched, with all of it as
    // the tag and an empty payload.
    QTest::newRow("body shorter than a tag")
        << QList<QByteArray>{start + "#ABC\x01"} << QStringList{"#ABC|"} << QByteArray();
    QTest::newRow("empty body") << QList<QByteArray>{start + "\x01"} << QStringList{"|"} << QByteArray();
    QTest::newRow("tag with an empty payload")
        << QList<QByteArray>{frame("#TLKACPT#")} << QStringList{"#TLKACPT#|"} << QByteArray();
    // Once a frame is open, only an end marker closes it. The expected string is joined with
    // QChar(0) because a NUL inside a literal would cut it short.
    QTest::newRow("a second start marker belongs to the body")
        << QList<QByteArray>{start + "#MESSAGE#a" + start + "b\x01"}
        << QStringList{QStringLiteral("#MESSAGE#|a") + QChar(0) + "b"} << QByteArray();
    QTest::newRow("frame over many reads, byte by byte")
        << QList<QByteArray>{start, "#", "REQFMLY", "#", "not ", "found", "\x01"}
        << QStringList{"#REQFMLY#|not found"} << QByteArray();
    // The second read closes one frame and opens another whose tag is itself cut, so the buffer
    // must keep the rest of a read after dispatching from it.
    QTest::newRow("end marker of one frame and start of the next in one read")
        << QList<QByteArray>{start + "#IDENTIF#1", "2\x01" + start + "#MESS", "AGE#x\x01"}
        << QStringList{"#IDENTIF#|12", "#MESSAGE#|x"} << QByteArray();
    QTest::newRow("unfinished frame is kept")
        << QList<QByteArray>{frame("#IDENTIF#", "3") + start + "#MESSAGE#part"} << QStringList{"#IDENTIF#|3"}
        << start + "#MESSAGE#part";
}

void TestFamilyWire::extraction()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, frames);
    QFETCH(QByteArray, pending);

    FamilyFrameBuffer buffer;
    Recorder recorder;
    for (const auto &read : reads) {
        buffer.Append(bytes(read));
        // Extracting after each read, not once at the end, makes the buffer carry partial frames
        // from call to call.
        buffer.Extract(recorder.dispatch());
    }
    QCOMPARE(recorder.frames, frames);
    QCOMPARE(QByteArray::fromStdString(std::string(buffer.Pending())), pending);
}

void TestFamilyWire::nestedExtraction()
{
    // The first dispatch opens a "modal box": more bytes arrive and are extracted inside
    // it. The consumed first frame is large, so that the nested append also moves the kept
    // bytes to the front of the buffer.
    FamilyFrameBuffer buffer;
    QStringList log;
    // The type is written out because a lambda declared with auto could not name itself in its own
    // body. It captures itself by reference and passes itself on to the nested calls.
    FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view tag, std::string_view payload) {
        log << QString::fromStdString("begin " + std::string(tag) + std::string(payload.substr(0, 4)));
        // The log has one entry only during the very first dispatch, so the nested dispatches do
        // not open a box of their own.
        if (tag == "#MESSAGE#" && log.size() == 1) {
            // These bytes queue up behind the #VERSION# frame, which the outer call has not
            // reached yet. The nested Extract therefore hands over #VERSION# first, then
            // #IDENTIF#, and keeps the unfinished #COMM.
            buffer.Append(bytes(frame("#IDENTIF#", "3") + QByteArray(1, '\0') + "#COMM"));
            buffer.Extract(dispatch);
            buffer.Append("ENT#a%%%b\x01");
            buffer.Extract(dispatch);
        }
        // The tag view is read again after two nested appends and extractions, so it must still be
        // valid although the buffer has changed underneath.
        log << QString::fromStdString("end " + std::string(tag));
    };
    buffer.Append(bytes(frame("#MESSAGE#", QByteArray(5000, 'm')) + frame("#VERSION#", "1")));
    buffer.Extract(dispatch);
    // The nested frames begin and end between the begin and end of #MESSAGE#, and each appears
    // once: the outer call does not repeat what the inner ones took.
    QCOMPARE(log, (QStringList{"begin #MESSAGE#mmmm", "begin #VERSION#1", "end #VERSION#",
                               "begin #IDENTIF#3", "end #IDENTIF#", "begin #COMMENT#a%%%", "end #COMMENT#",
                               "end #MESSAGE#"}));
    QVERIFY(buffer.Pending().empty());

    // After the box, the outer extraction goes on with what is left.
    buffer.Append(bytes(frame("#TLKDNAL#")));
    buffer.Extract(dispatch);
    QCOMPARE(log.last(), "end #TLKDNAL#");
}

void TestFamilyWire::dispatchThatThrows()
{
    // A malformed record stops its own handling; that frame is gone and the frames behind
    // it are handled at the next read.
    FamilyFrameBuffer buffer;
    Recorder recorder;
    const auto record = recorder.dispatch();
    const FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view tag, std::string_view payload) {
        // Recording comes before the throw, so the log proves that the failing frame was handed
        // over exactly once.
        record(tag, payload);
        if (tag == "#COMMENT#")
            throw std::runtime_error("malformed record");
    };
    buffer.Append(bytes(frame("#COMMENT#", "name%%%") + frame("#MESSAGE#", "next")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, buffer.Extract(dispatch));
    QCOMPARE(recorder.frames, QStringList{"#COMMENT#|name%%%"});
    // Nothing is appended in between: the frame behind the failed one was already in the buffer
    // and has to survive the exception.
    buffer.Extract(dispatch);
    QCOMPARE(recorder.frames, (QStringList{"#COMMENT#|name%%%", "#MESSAGE#|next"}));
}

void TestFamilyWire::extractionInTurns()
{
    // At most two frames a call: the rest wait, in order, and the last call says when
    // nothing is left to take, even when an unfinished frame is kept.
    FamilyFrameBuffer buffer;
    Recorder recorder;
    // The junk between the third and fourth frame is skipped and does not count towards the limit
    // of two.
    buffer.Append(bytes(frame("#IDENTIF#", "1") + frame("#IDENTIF#", "2") + frame("#IDENTIF#", "3") + "junk" +
                        frame("#IDENTIF#", "4") + QByteArray(1, '\0') + "#MESS"));
    QVERIFY(buffer.Extract(recorder.dispatch(), 2));
    QCOMPARE(recorder.frames, (QStringList{"#IDENTIF#|1", "#IDENTIF#|2"}));
    // This call takes frames 3 and 4 and still returns true, although no complete frame is left.
    // True means the limit was reached, so a caller repeats until it gets false.
    QVERIFY(buffer.Extract(recorder.dispatch(), 2));
    QCOMPARE(recorder.frames.size(), 4);
    QVERIFY(!buffer.Extract(recorder.dispatch(), 2));
    QCOMPARE(recorder.frames.last(), "#IDENTIF#|4");
    QCOMPARE(QByteArray::fromStdString(std::string(buffer.Pending())), QByteArray(1, '\0') + "#MESS");
    buffer.Append("AGE#x\x01");
    // One frame is taken here, below the limit, so the same call can already report that it is
    // done.
    QVERIFY(!buffer.Extract(recorder.dispatch(), 2));
    QCOMPARE(recorder.frames.last(), "#MESSAGE#|x");
    QVERIFY(buffer.Pending().empty());
}

void TestFamilyWire::releaseAfterAFrame_data()
{
    QTest::addColumn<QByteArray>("behind"); // what follows the frame after which the stream is raw
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("raw bytes") << QByteArray("raw\x02bytes");
    // A complete frame behind the release must come back as plain bytes and must not be
    // dispatched.
    QTest::newRow("bytes that look like a frame") << frame("#GETCMNT#");
    QTest::newRow("an unfinished frame") << QByteArray(1, '\0') + "#MESS";
    // Extract would drop these bytes in front of a frame, but Release has to return them too.
    QTest::newRow("junk and end markers") << QByteArray("\x01\x01xyz");
}

void TestFamilyWire::releaseAfterAFrame()
{
    // Every byte behind the frame, as it came, and no frame handed over after it.
    QFETCH(QByteArray, behind);
    FamilyFrameBuffer buffer;
    QStringList seen;
    std::string released;
    buffer.Append(bytes(frame("#JOINTLK#", "ticket") + behind));
    // Release is called from inside the dispatch, while Extract is still running, so the loop must
    // find an emptied buffer when the callback returns.
    buffer.Extract([&](std::string_view tag, std::string_view) {
        // The length is passed along because a string_view need not end in a NUL.
        seen << QString::fromLatin1(tag.data(), qsizetype(tag.size()));
        released = buffer.Release();
    });
    QCOMPARE(seen, QStringList{"#JOINTLK#"});
    QCOMPARE(QByteArray::fromStdString(released), behind);
    QVERIFY(buffer.Pending().empty());
    // QFAIL returns from the lambda alone but still marks the test as failed. The result must be
    // false as well, since nothing is left to take.
    QVERIFY(!buffer.Extract([&](std::string_view, std::string_view) { QFAIL("a frame after the release"); }));
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc output is
// included below because a Q_OBJECT class defined in a .cpp file needs it in the same file.
QTEST_GUILESS_MAIN(TestFamilyWire)
#include "tst_familywire.moc"
