// SPDX-License-Identifier: MIT
// Sealed talk lines and the talk's rules, without sockets: bytes in, lines or a fault out.
#include "family/untCommuni.h"
#include "talk/TalkRelayJoin.h"
#include "talk/TalkSeal.h"
#include "talk/TalkSession.h"
#include "web/Utf8ToCp932.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

/// Both sides of one talk, keys exchanged, one link opened each way.
struct Pair
{
    // Declared ahead of the links, so the keys are destroyed after them: members go in reverse
    // order of declaration.
    TalkKeys asker{TalkKeys::Side::Asker};
    TalkKeys asked{TalkKeys::Side::Asked};
    // Pointers, because a link can't be made along with the struct: SealedLink throws on keys that
    // have no peer key yet, and the exchange happens only in the constructor's body.
    std::unique_ptr<SealedLink> askerLink;
    std::unique_ptr<SealedLink> askedLink;
    // What each side sends first. The other side's link must be fed these bytes before a line
    // sealed by the same sender, or that line has no stream to belong to.
    std::string askerOpening;
    std::string askedOpening;

    Pair()
    {
        // Both directions are needed before the links below: a side is ready only once it holds
        // the other's public key.
        QVERIFY(asker.SetPeerKey(asked.PublicKey()));
        QVERIFY(asked.SetPeerKey(asker.PublicKey()));
        askerLink = std::make_unique<SealedLink>(asker);
        askedLink = std::make_unique<SealedLink>(asked);
        // Taken from each link before a test seals with it, so that the opening stands at the head
        // of that link's stream.
        askerOpening = askerLink->Opening();
        askedOpening = askedLink->Opening();
    }
};

// Feeds one read and returns the lines it completed. The link's verdict goes to ok when the caller
// passes it; without it a failed read looks the same as one that completed no line.
std::vector<std::string> Feed(SealedLink &link, std::string_view bytes, bool *ok = nullptr)
{
    std::vector<std::string> lines;
    const bool result = link.Feed(bytes, lines);
    if (ok)
        *ok = result;
    return lines;
}

/// The mascot's key pair on the asked side and a peer that the test drives with libsodium
/// alone, so it can send what the mascot never would.
struct RawAsker
{
    // The peer's own key pair, the two session keys derived from it, and the state of the one
    // stream it sends. There is no pull state, since this peer never reads what the mascot
    // answers.
    unsigned char pk[crypto_kx_PUBLICKEYBYTES];
    unsigned char sk[crypto_kx_SECRETKEYBYTES];
    unsigned char rx[crypto_kx_SESSIONKEYBYTES];
    unsigned char tx[crypto_kx_SESSIONKEYBYTES];
    crypto_secretstream_xchacha20poly1305_state push;

    explicit RawAsker(TalkKeys &asked)
    {
        // The pair must exist before the next line hands its public half to the asked side.
        crypto_kx_keypair(pk, sk);
        QVERIFY(asked.SetPeerKey({reinterpret_cast<const char *>(pk), sizeof pk}));
        // The asker takes the server's part in the key exchange, so the asked side has to take the
        // client's. The two parts derive the same keys with rx and tx swapped: what is sealed here
        // with tx opens with the asked side's receiving key.
        QCOMPARE(crypto_kx_server_session_keys(rx, tx, pk, sk, reinterpret_cast<const unsigned char *>(asked.PublicKey().data())), 0);
    }
    // Starts the stream and returns the header that the receiver needs to open it. Call it before
    // Message, which pushes on the state set up here; a second call would start another stream.
    std::string Header()
    {
        std::string header(crypto_secretstream_xchacha20poly1305_HEADERBYTES, '\0');
        crypto_secretstream_xchacha20poly1305_init_push(&push, reinterpret_cast<unsigned char *>(header.data()), tx);
        return header;
    }
    // One frame of the stream: four bytes of length, high byte first, then the sealed text. Each
    // call moves the push state on, so messages must reach the link in the order they were made.
    // The tag can be set to end the stream.
    std::string Message(std::string_view text, unsigned char tag = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
    {
        // A seal adds 17 bytes to the text, and the length counts them but not its own four bytes:
        // "hello" gives 5 + 17 = 22, sent as 00 00 00 16, in a frame of 26 bytes.
        const std::size_t length = text.size() + crypto_secretstream_xchacha20poly1305_ABYTES;
        std::string bytes(4 + length, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * (3 - i)) & 0xff);
        // The sealed bytes go in behind the prefix. The length out is null because it is already
        // known, and no additional data is bound to the message.
        crypto_secretstream_xchacha20poly1305_push(&push, reinterpret_cast<unsigned char *>(bytes.data() + 4), nullptr,
                                                   reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                                   nullptr, 0, tag);
        return bytes;
    }
};

// A bare length prefix in the same byte order as Message writes, for announcing sizes that no real
// message has: 16u << 20 becomes 01 00 00 00.
std::string Length(std::uint32_t n)
{
    // The braces build the string from a list of four chars, so zero bytes are kept; a C string
    // would end at the first of them.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 8 & 0xff),
            static_cast<char>(n & 0xff)};
}

} // namespace

// Qt Test runs the private slots as tests. A slot with a partner ending in _data runs once for
// each row of it, and the row's columns are read back by name with QFETCH, so names and types must
// agree in both. Each test builds its own keys, links or session; nothing is carried from one to
// the next.
class TestTalkSeal : public QObject
{
    Q_OBJECT

private slots:
    void linesBothWays();
    void linesCutAnywhere();
    void safetyCode();
    void peerKeyOnce_data();
    void peerKeyOnce();
    void badStream_data();
    void badStream();
    void cutStreamHoldsOneMessage();
    void otherTalksLink();
    void hex_data();
    void hex();
    void join_data();
    void join();

    // From here on the tests ask TalkSession for its decisions, given plain facts; no stream is
    // opened.
    void relayAbility_data();
    void relayAbility();
    void links_data();
    void links();
    void askedJoins_data();
    void askedJoins();
    void reasons();
    void howText_data();
    void howText();
    void turnedAwayLogged_data();
    void wayLeft_data();
    void wayLeft();
    void turnedAwayLogged();
};

void TestTalkSeal::linesBothWays()
{
    Pair pair;
    bool ok = false;
    // The proof alone is no line.
    QVERIFY(Feed(*pair.askerLink, pair.askedOpening, &ok).empty());
    QVERIFY(ok);
    QVERIFY(pair.askerLink->Proved());
    // Each direction is proved by itself: the asker has read the asked side's opening, but the
    // asked side has read nothing yet.
    QVERIFY(!pair.askedLink->Proved());
    QVERIFY(Feed(*pair.askedLink, pair.askerOpening).empty());
    QVERIFY(pair.askedLink->Proved());

    // Two lines in one read stay two; an empty line is a line; a line of the longest size passes.
    const std::string longest(kMaxTalkLine, 'x');
    // Sealed one after the other: the operands of + may be evaluated in any order.
    std::string both = pair.askedLink->Seal("abc");
    // An empty line still makes a frame, holding nothing but the seal, which is the shortest
    // length a link accepts.
    both += pair.askedLink->Seal("");
    both += pair.askedLink->Seal(longest);
    QCOMPARE(Feed(*pair.askerLink, both), (std::vector<std::string>{"abc", "", longest}));
    // The bytes are a CP932 character and must come through unconverted. The blank after \xa0 also
    // ends the escape, which would otherwise take in the hex digits of "face".
    QCOMPARE(Feed(*pair.askedLink, pair.askerLink->Seal("\x82\xa0 face")), (std::vector<std::string>{"\x82\xa0 face"}));
    // A longer one is cut to the longest, not refused by the other side.
    QCOMPARE(Feed(*pair.askerLink, pair.askedLink->Seal(longest + "yz")), (std::vector<std::string>{longest}));
    // The path sees no line in clear.
    QVERIFY(both.find("abc") == std::string::npos);
    // Whole messages leave nothing behind; Pending counts only the bytes of one that is still
    // incomplete.
    QCOMPARE(pair.askerLink->Pending(), std::size_t(0));
}

void TestTalkSeal::linesCutAnywhere()
{
    // Every cut of the stream into two reads gives the same lines, each whole.
    Pair pair;
    // The stream is recorded once, opening first, and then played to many links below.
    std::string stream = pair.askedOpening;
    stream += pair.askedLink->Seal("first");
    stream += pair.askedLink->Seal("second");
    // Both ends are included, so the first and last turns also feed an empty read, which must
    // neither fail nor yield a line.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        TalkKeys &keys = pair.asker;
        // A fresh link for each cut: a link's place in the stream moves on as it reads, while the
        // keys stay the same, so the same recording opens again from its start.
        SealedLink link(keys);
        std::vector<std::string> lines;
        // A read that stops inside the header, a length or a seal is no fault; the link must say
        // yes and wait.
        QVERIFY(link.Feed(std::string_view(stream).substr(0, cut), lines));
        QVERIFY(link.Feed(std::string_view(stream).substr(cut), lines));
        QCOMPARE(lines, (std::vector<std::string>{"first", "second"}));
    }
    // And byte by byte.
    SealedLink link(pair.asker);
    std::vector<std::string> lines;
    // The hardest cutting: the header and each length prefix arrive in single bytes and have to be
    // gathered across calls.
    for (char c : stream)
        QVERIFY(link.Feed(std::string_view(&c, 1), lines));
    QCOMPARE(lines, (std::vector<std::string>{"first", "second"}));
}

void TestTalkSeal::safetyCode()
{
    Pair pair;
    const QString code = QString::fromLatin1(pair.asker.SafetyCode());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4} \\d{4} \\d{4} \\d{4}$")).match(code).hasMatch(), qPrintable(code));
    // Both members must see the same digits, since comparing them is how they learn that they hold
    // the same two keys.
    QCOMPARE(pair.asked.SafetyCode(), pair.asker.SafetyCode());
    // Another talk between the same two has other keys and another code.
    Pair other;
    QVERIFY(other.asker.SafetyCode() != pair.asker.SafetyCode());
    // The code is the keys' digest: asker's key, then the asked member's.
    unsigned char digest[32];
    // The order is fixed by side, not by who computes it. If each put its own key first, the two
    // codes would differ.
    const std::string both = std::string(pair.asker.PublicKey()) + std::string(pair.asked.PublicKey());
    // The digest is made at its full 32 bytes although only eight are used. The output length goes
    // into the hash itself, so asking for eight bytes would give other digits.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(both.data()), both.size(), nullptr, 0);
    // The first eight bytes are read as one number, high byte first, which just fills 64 bits.
    unsigned long long number = 0;
    for (int i = 0; i < 8; ++i)
        number = number << 8 | digest[i];
    // The remainder by 10^16 leaves at most 16 digits, and the padding restores leading zeros: a
    // remainder of 42 becomes "0000 0000 0000 0042".
    QString digits = QString::number(number % 10000000000000000ull).rightJustified(16, u'0');
    QCOMPARE(code, digits.left(4) + u' ' + digits.mid(4, 4) + u' ' + digits.mid(8, 4) + u' ' + digits.mid(12));
    // Without a peer key there is nothing to compare, so the code is empty rather than a digest of
    // one key.
    QVERIFY(TalkKeys(TalkKeys::Side::Asker).SafetyCode().empty());
}

void TestTalkSeal::peerKeyOnce_data()
{
    // Read only when twice is false; the row that sends two keys takes them from real TalkKeys. A
    // public key has 32 bytes, so 31 and 33 test both sides of the limit.
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("twice");
    QTest::newRow("a key sent twice keeps the first") << 32 << true;
    QTest::newRow("too short") << 31 << false;
    QTest::newRow("too long") << 33 << false;
    QTest::newRow("empty") << 0 << false;
}

void TestTalkSeal::peerKeyOnce()
{
    QFETCH(int, length);
    QFETCH(bool, twice);
    TalkKeys keys(TalkKeys::Side::Asker);
    TalkKeys first(TalkKeys::Side::Asked);
    TalkKeys second(TalkKeys::Side::Asked);
    if (twice) {
        QVERIFY(keys.SetPeerKey(first.PublicKey()));
        const std::string code = keys.SafetyCode();
        // The second key is valid in itself and is refused only for coming second. The unchanged
        // code shows that the refusal left the first key in place, so a peer can't be swapped once
        // set.
        QVERIFY(!keys.SetPeerKey(second.PublicKey()));
        QCOMPARE(keys.SafetyCode(), code);
    } else {
        QVERIFY(!keys.SetPeerKey(std::string(static_cast<std::size_t>(length), 'k')));
        QVERIFY(!keys.Ready());
        // Refused keys leave the side not ready, and a link on it must throw instead of sealing
        // without a session key.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, SealedLink{keys});
    }
}

void TestTalkSeal::badStream_data()
{
    // Picks the case in badStream's switch; the numbers are labels only and need not follow the
    // order of the rows.
    QTest::addColumn<int>("what");
    QTest::addColumn<int>("fault");
    QTest::newRow("a byte changed on the way") << 0 << int(SealedLink::Fault::NotOpened);
    QTest::newRow("a length of 16 MiB is refused at once") << 1 << int(SealedLink::Fault::TooLong);
    // TooLong stands for a length out of range at either end, so one too short for a seal gives it
    // too.
    QTest::newRow("a length shorter than a seal") << 2 << int(SealedLink::Fault::TooLong);
    QTest::newRow("first message not the proof") << 3 << int(SealedLink::Fault::NoProof);
    QTest::newRow("a message after the stream's end") << 4 << int(SealedLink::Fault::Ended);
    QTest::newRow("a stranger's plain line") << 5 << int(SealedLink::Fault::TooLong);
    QTest::newRow("a stranger's short line") << 7 << int(SealedLink::Fault::NotOpened);
    QTest::newRow("a message replayed") << 6 << int(SealedLink::Fault::NotOpened);
}

void TestTalkSeal::badStream()
{
    QFETCH(int, what);
    QFETCH(int, fault);
    TalkKeys asked(TalkKeys::Side::Asked);
    // Sets the asked side's peer key, so it must come before the link is made further down.
    RawAsker peer(asked);
    std::string bytes = peer.Header();
    switch (what) {
    case 0: {
        bytes += peer.Message(kTalkProof);
        // The last byte belongs to the seal's authentication code. The length before it is
        // untouched, so the message is complete and fails in the opening, not in the framing.
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        break;
    }
    // Only 64 bytes follow the announced 16 MiB. The fault must come from the length alone; a link
    // that waited for the rest would report none.
    case 1: bytes += Length(16u << 20) + std::string(64, 'a'); break;
    // One byte less than a seal needs, 16 against 17, and again nothing follows that the link
    // could wait for.
    case 2: bytes += Length(crypto_secretstream_xchacha20poly1305_ABYTES - 1); break;
    // Properly sealed with the right keys, so it does open; the fault is that its text isn't
    // kTalkProof.
    case 3: bytes += peer.Message("hello"); break;
    case 4:
        // The proof itself carries the final tag. What follows is sealed in order, so the fault is
        // its coming after the end and not a broken seal.
        bytes += peer.Message(kTalkProof, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
        bytes += peer.Message("after");
        break;
    // The first 24 bytes, up to the question mark, are taken for the header. The next four, "
    // thi", then read as a length of 0x20746869, over 500 million, and are refused.
    case 5: bytes = "hello, is anybody there? this is not a talk at all\r\n"; break;
    // Here the length is believable: 20 is at least the 17 of a seal, and all 20 bytes are there.
    // The link gets as far as opening them, and that fails.
    case 7: bytes = std::string(24, 'h') + Length(20) + std::string(20, 'i'); break;
    case 6: {
        // One sealed proof, sent twice byte for byte. The first copy opens and moves the stream
        // on, so the second no longer fits its place.
        const std::string proof = peer.Message(kTalkProof);
        bytes += proof + proof;
        break;
    }
    }
    SealedLink link(asked);
    // The link's own opening is made and dropped, as this peer reads nothing; only the receiving
    // way is tested.
    link.Opening();
    bool ok = true;
    QVERIFY(Feed(link, bytes, &ok).empty());
    QVERIFY(!ok);
    QCOMPARE(int(link.Failure()), fault);
    // A link that failed takes nothing more and keeps nothing.
    QVERIFY(Feed(link, peer.Message("more"), &ok).empty());
    QVERIFY(!ok);
    QCOMPARE(link.Pending(), std::size_t(0));
}

void TestTalkSeal::cutStreamHoldsOneMessage()
{
    // A stream cut in the middle of a message waits for the rest, holding no more than it.
    Pair pair;
    // The longest line allowed, so this is also the most that a link has to hold for one message.
    const std::string line = pair.askedLink->Seal(std::string(kMaxTalkLine, 'q'));
    bool ok = false;
    Feed(*pair.askerLink, pair.askedOpening, &ok);
    // All but the last byte: no line may come out, not even the part already received.
    QVERIFY(Feed(*pair.askerLink, std::string_view(line).substr(0, line.size() - 1), &ok).empty());
    QVERIFY(ok);
    QVERIFY(pair.askerLink->Pending() < line.size());
    QCOMPARE(pair.askerLink->Failure(), SealedLink::Fault::None);
    // The one missing byte completes the line, so the earlier bytes were kept and not asked for
    // again.
    QCOMPARE(Feed(*pair.askerLink, line.substr(line.size() - 1)).size(), std::size_t(1));
    QCOMPARE(pair.askerLink->Pending(), std::size_t(0));
}

void TestTalkSeal::otherTalksLink()
{
    // A link of another talk (another key pair) never proves this one.
    Pair ours;
    Pair theirs;
    bool ok = true;
    QVERIFY(Feed(*ours.askerLink, theirs.askedOpening, &ok).empty());
    QVERIFY(!ok);
    // The stranger's opening is well formed, but its proof is sealed under other session keys. It
    // fails to open, which is NotOpened; NoProof is for a message that opens and says something
    // else.
    QCOMPARE(ours.askerLink->Failure(), SealedLink::Fault::NotOpened);
    QVERIFY(!ours.askerLink->Proved());
}

void TestTalkSeal::hex_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("valid");
    QTest::newRow("lower case") << QByteArray("00ff10ab") << true;
    QTest::newRow("upper case") << QByteArray("00FF10AB") << true;
    // Valid input for no bytes: the result holds an empty string, which differs from the missing
    // value that bad input gives.
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("odd length") << QByteArray("abc") << false;
    QTest::newRow("not a digit") << QByteArray("zz") << false;
    QTest::newRow("a blank inside") << QByteArray("00 ff") << false;
}

void TestTalkSeal::hex()
{
    QFETCH(QByteArray, hex);
    QFETCH(bool, valid);
    const auto bytes = TalkUnhex(hex.toStdString());
    QCOMPARE(bytes.has_value(), valid);
    // TalkHex writes lower case whatever case was read, so the round trip is compared with the
    // lowered input.
    if (valid)
        QCOMPARE(QByteArray::fromStdString(TalkHex(*bytes)), hex.toLower());
}

void TestTalkSeal::join_data()
{
    // The relay's bytes on the join connection, and what the join makes of them.
    QTest::addColumn<QByteArray>("relay");
    // 0 feeds the relay's bytes in one read; another value is the size of each read.
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("link");
    const QByteArray version = QByteArray::fromStdString(FamilyFrame("#VERSION#", "1"));
    const QByteArray ok = QByteArray::fromStdString(FamilyFrame("#JOINTLK#", "ok"));
    const QByteArray theirs("\x00\x01header and proof");
    QTest::newRow("joined, the other side's bytes in the same read")
        << version + ok + theirs << 0 << int(TalkRelayJoin::State::Joined) << QByteArray() << theirs;
    QTest::newRow("joined across reads cut inside frames")
        << version + ok + theirs << 13 << int(TalkRelayJoin::State::Joined) << QByteArray() << theirs;
    QTest::newRow("a message before the answer is passed over")
        << version + QByteArray::fromStdString(FamilyFrame("#MESSAGE#", "hi")) + ok << 0 << int(TalkRelayJoin::State::Joined)
        << QByteArray() << QByteArray();
    QTest::newRow("waiting for the answer") << version << 0 << int(TalkRelayJoin::State::AwaitAnswer) << QByteArray()
                                            << QByteArray();
    // The reason is the payload without its leading percent signs: "%%%bad-ticket" is reported as
    // "bad-ticket".
    QTest::newRow("the ticket refused")
        << version + QByteArray::fromStdString(FamilyFrame("#TALKERR#", "%%%bad-ticket")) << 0
        << int(TalkRelayJoin::State::Refused) << QByteArray("bad-ticket") << QByteArray();
    // The right answer frame with other content than "ok" is a refusal too, but there is no reason
    // to report.
    QTest::newRow("an answer that is not ok")
        << version + QByteArray::fromStdString(FamilyFrame("#JOINTLK#", "no")) << 0 << int(TalkRelayJoin::State::Refused)
        << QByteArray() << QByteArray();
    // Bytes that don't start as a frame does end the join at once, instead of being skipped in
    // search of one.
    QTest::newRow("no frames at all") << QByteArray("SSH-2.0-OpenSSH\r\n") << 0 << int(TalkRelayJoin::State::Refused)
                                      << QByteArray() << QByteArray();
    // Begins like a frame, with a zero byte, but no end follows in 5000 more. The join must give
    // up rather than gather without limit.
    QTest::newRow("a frame that never ends") << QByteArray(1, '\0') + QByteArray(5000, 'x') << 0
                                             << int(TalkRelayJoin::State::Refused) << QByteArray() << QByteArray();
}

void TestTalkSeal::join()
{
    QFETCH(QByteArray, relay);
    QFETCH(int, cut);
    QFETCH(int, state);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, link);
    const std::string ticket(32, '\x11');
    TalkRelayJoin join(ticket);
    // Both strings are handed to each Feed and gather over all the reads; what an earlier read put
    // there must survive the later ones.
    std::string send;
    std::string bytes;
    const std::string all = relay.toStdString();
    if (cut == 0) {
        join.Feed(all, send, bytes);
    } else {
        // The last piece may be shorter than cut, as substr stops at the end of the data.
        for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(cut))
            join.Feed(std::string_view(all).substr(at, static_cast<std::size_t>(cut)), send, bytes);
    }
    QCOMPARE(int(join.Current()), state);
    QCOMPARE(QByteArray::fromStdString(join.Reason()), reason);
    QCOMPARE(QByteArray::fromStdString(bytes), link);
    // The ticket is shown once, and only after the relay's greeting.
    const std::string shown = relay.startsWith('\0') && relay.contains("#VERSION#") ? FamilyFrame("#JOINTLK#", TalkHex(ticket)) : "";
    QCOMPARE(QByteArray::fromStdString(send), QByteArray::fromStdString(shown));
}

void TestTalkSeal::relayAbility_data()
{
    // A list of words parted by commas. The word has to match whole: neither "talk" nor
    // "talk-relay2" counts as "talk-relay".
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("offers");
    QTest::newRow("the word alone") << QByteArray("talk-relay") << true;
    QTest::newRow("among words not known") << QByteArray("tls,talk-relay,later") << true;
    QTest::newRow("only other words") << QByteArray("tls,talk") << false;
    QTest::newRow("a longer word") << QByteArray("talk-relay2") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TestTalkSeal::relayAbility()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, offers);
    QCOMPARE(TalkSession::RelayOffersTalks(payload.toStdString()), offers);
}

void TestTalkSeal::links_data()
{
    QTest::addColumn<bool>("sealed");
    // Keeps a sealed talk off direct links: the asker doesn't listen and the asked side doesn't
    // dial. Without it, dialing still needs an address.
    QTest::addColumn<bool>("relayOnly");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("listens");
    QTest::addColumn<bool>("dials");
    QTest::newRow("sealed, direct allowed") << true << false << QByteArray("192.0.2.1") << true << true;
    QTest::newRow("sealed, relay only") << true << true << QByteArray("192.0.2.1") << false << false;
    QTest::newRow("sealed, the relay gave no address") << true << false << QByteArray("") << true << false;
    QTest::newRow("plain talk listens whatever the setting") << false << true << QByteArray("192.0.2.1") << true << false;
}

void TestTalkSeal::links()
{
    QFETCH(bool, sealed);
    QFETCH(bool, relayOnly);
    QFETCH(QByteArray, address);
    QFETCH(bool, listens);
    QFETCH(bool, dials);
    QCOMPARE(TalkSession::AskerListens(sealed, relayOnly), listens);
    // AskedDials isn't told whether the talk is sealed. That is why the plain row, with relayOnly
    // set, expects no dialing while the asker listens.
    QCOMPARE(TalkSession::AskedDials(address.toStdString(), relayOnly), dials);
}

void TestTalkSeal::askedJoins_data()
{
    QTest::addColumn<bool>("sealed");
    QTest::addColumn<bool>("dialing");
    QTest::addColumn<bool>("directFailed");
    QTest::addColumn<bool>("proved");
    // Milliseconds until the asked side joins through the relay: 0 is at once, -1 is never. A
    // plain talk or a proved link gives -1 whatever the other facts say, and a failed direct
    // connect cuts the 3000 of a dialing one to 0.
    QTest::addColumn<int>("delay");
    QTest::newRow("dialing: after the direct link's chance") << true << true << false << false << 3000;
    QTest::newRow("direct connect failed: at once") << true << true << true << false << 0;
    QTest::newRow("no direct attempt: at once") << true << false << false << false << 0;
    QTest::newRow("a link proved: never") << true << true << false << true << -1;
    QTest::newRow("plain talk: never") << false << true << true << false << -1;
}

void TestTalkSeal::askedJoins()
{
    QFETCH(bool, sealed);
    QFETCH(bool, dialing);
    QFETCH(bool, directFailed);
    QFETCH(bool, proved);
    QFETCH(int, delay);
    QCOMPARE(TalkSession::AskedJoinDelayMs(sealed, dialing, directFailed, proved), delay);
}

void TestTalkSeal::reasons()
{
    // The words that stand for a known failure. Each must also have a text to show, so a new word
    // needs both its mapping and its message.
    for (const char *word : {"refused", "left", "full", "plain-peer", "bad-ticket", "ended"}) {
        const auto failure = TalkSession::FailureOfReason(word);
        QVERIFY2(failure, word);
        QVERIFY(!TalkSession::FailureText(*failure).empty());
    }
    // An unknown word gives no failure at all rather than a general one; the caller has to handle
    // that case.
    QVERIFY(!TalkSession::FailureOfReason("busy"));
    // The texts are CP932, so the UTF-8 literals are converted before comparing.
    QCOMPARE(TalkSession::FailureText(TalkSession::Failure::Full),
             Utf8ToCp932("ふぁみりーのサーバーが中継する会話でいっぱいです。"));
    QCOMPARE(TalkSession::FailureText(TalkSession::Failure::Left), Utf8ToCp932("相手がふぁみりーから抜けました。"));
}

void TestTalkSeal::howText_data()
{
    // Whether the talk is sealed shows only once there is a link: with Path::None the text is
    // empty even for a sealed talk.
    QTest::addColumn<bool>("sealed");
    QTest::addColumn<int>("path");
    QTest::addColumn<QString>("text");
    QTest::newRow("no link") << true << int(TalkSession::Path::None) << QString();
    QTest::newRow("sealed, direct") << true << int(TalkSession::Path::Direct) << QStringLiteral("直接・暗号化");
    QTest::newRow("sealed, relayed") << true << int(TalkSession::Path::Relay)
                                     << QStringLiteral("中継 (family.example)・暗号化");
    QTest::newRow("plain, direct") << false << int(TalkSession::Path::Direct) << QStringLiteral("直接・暗号化されていません");
}

void TestTalkSeal::howText()
{
    QFETCH(bool, sealed);
    QFETCH(int, path);
    QFETCH(QString, text);
    TalkSession session;
    if (sealed)
        session.BeginSealed(TalkSession::Role::Asker);
    else
        session.BeginPlain(TalkSession::Role::Asker);
    session.path = TalkSession::Path(path);
    // Set for the direct rows as well, whose expected texts don't name it: the host belongs only
    // to a relayed talk.
    session.RelayHost = "family.example";
    QCOMPARE(session.HowText(), Utf8ToCp932(text.toStdString()));
    // Clear must undo both what Begin set, the sealing and the role, so that nothing of this talk
    // shows in the next.
    session.Clear();
    QVERIFY(!session.Sealed());
    QCOMPARE(session.role, TalkSession::Role::None);
}

void TestTalkSeal::turnedAwayLogged_data()
{
    // Which of the connections turned away in one talk are logged, given the ones before.
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("logged");
    // Logged are the rows where the new total is a power of two: 3 before makes 4, 1023 before
    // makes 1024, while totals of 3, 7 and 1025 stay quiet. A flood of connections thus adds few
    // log lines.
    QTest::newRow("the first") << 0 << true;
    QTest::newRow("the second") << 1 << true;
    QTest::newRow("the third") << 2 << false;
    QTest::newRow("the fourth") << 3 << true;
    QTest::newRow("the seventh") << 6 << false;
    QTest::newRow("the 1024th") << 1023 << true;
    QTest::newRow("the 1025th") << 1024 << false;
}

void TestTalkSeal::turnedAwayLogged()
{
    QFETCH(int, before);
    QFETCH(bool, logged);
    TalkSession session;
    session.BeginSealed(TalkSession::Role::Asker);
    for (int i = 0; i < before; ++i)
        session.TurnedAway();
    // TurnedAway both counts the connection and tells whether to log it, so it is called once for
    // each one, and the total checked next already includes it.
    QCOMPARE(session.TurnedAway(), logged);
    QCOMPARE(session.TurnedAwayCount(), std::size_t(before + 1));
    // A new talk counts anew.
    session.BeginSealed(TalkSession::Role::Asker);
    QCOMPARE(session.TurnedAwayCount(), std::size_t(0));
    QVERIFY(session.TurnedAway());
}

void TestTalkSeal::wayLeft_data()
{
    // role: 'A' asker, 'B' asked, 'P' a plain talk's asked, 'T' a sealed asker already
    // talking. ways: l listening, w awaiting, d dialing, j joining, k links waiting, r the
    // relay tried.
    QTest::addColumn<char>("role");
    // One letter for each fact that holds; a letter left out means false, so an empty string is a
    // session with no way open and nothing tried.
    QTest::addColumn<QString>("ways");
    QTest::addColumn<int>("next");
    const int wait = int(TalkSession::Next::Wait);
    const int join = int(TalkSession::Next::JoinRelay);
    const int fail = int(TalkSession::Next::Fail);
    QTest::newRow("asker: listening, waits on") << 'A' << "lw" << wait;
    QTest::newRow("asker: joined through the relay") << 'A' << "wj" << wait;
    QTest::newRow("asker: a link still waits for its proof") << 'A' << "wk" << wait;
    // Awaiting alone is no way in. With no listening, no join and no waiting link, nobody can
    // arrive any more, so the asker fails at once. Without the w, as in the next row, there is
    // nothing left to fail.
    QTest::newRow("asker: no way left") << 'A' << "w" << fail;
    QTest::newRow("asker: the wait is over already") << 'A' << "" << wait;
    QTest::newRow("asker: talking") << 'T' << "w" << wait;
    QTest::newRow("asked: still dialing") << 'B' << "d" << wait;
    QTest::newRow("asked: joining") << 'B' << "j" << wait;
    QTest::newRow("asked: a link still waits for its proof") << 'B' << "k" << wait;
    // The asked side gets one try at the relay after the direct link. The r in the next row marks
    // it as spent, and the same loss then ends the talk.
    QTest::newRow("asked: the direct link went, the relay is left") << 'B' << "" << join;
    QTest::newRow("asked: the relay went too") << 'B' << "r" << fail;
    QTest::newRow("asked: a plain talk has no other way") << 'P' << "" << wait;
}

void TestTalkSeal::wayLeft()
{
    QFETCH(char, role);
    QFETCH(QString, ways);
    QFETCH(int, next);
    TalkSession session;
    if (role == 'P')
        session.BeginPlain(TalkSession::Role::Asked);
    else
        session.BeginSealed(role == 'B' ? TalkSession::Role::Asked : TalkSession::Role::Asker);
    TalkSession::Ways facts;
    facts.talking = role == 'T';
    facts.listening = ways.contains('l');
    facts.awaiting = ways.contains('w');
    facts.dialing = ways.contains('d');
    facts.joining = ways.contains('j');
    facts.linksWaiting = ways.contains('k');
    facts.relayTried = ways.contains('r');
    // The facts say what is left after the loss, while the role and the sealing come from the
    // session, so both must be set up before asking.
    QCOMPARE(int(session.AfterAWayWent(facts)), next);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTalkSeal)
#include "tst_talkseal.moc"
