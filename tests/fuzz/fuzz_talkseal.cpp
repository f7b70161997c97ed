// SPDX-License-Identifier: MIT
// Sealed talk links from any bytes, cut into any reads. Lines sealed on one side come out
// whole and in order on the other however the stream is cut; bytes from anyone else end the
// link with a fault, never with a line, and the link never keeps more than one message.

#include "FuzzReads.h"
#include "talk/TalkSeal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// The most a link keeps between reads: an unfinished message, its length and a read.
constexpr std::size_t kMostPending = 4 + kMaxTalkLine + crypto_secretstream_xchacha20poly1305_ABYTES + 256;

struct Talk
{
    TalkKeys asker{TalkKeys::Side::Asker};
    TalkKeys asked{TalkKeys::Side::Asked};
    Talk()
    {
        if (!asker.SetPeerKey(asked.PublicKey()) || !asked.SetPeerKey(asker.PublicKey()))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first byte chooses: even, the input's lines (cut at LF) are sealed and the sealed
    // stream arrives in the reads; odd, the input itself arrives as a stranger's stream.
    if (size < 1)
        return 0;
    static Talk talk;
    const bool stranger = data[0] & 1;
    const FuzzReads input(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));

    SealedLink sender(talk.asked);
    SealedLink receiver(talk.asker);
    receiver.Opening();
    std::vector<std::string> sent;
    std::string stream;
    if (stranger) {
        stream.assign(input.stream);
    } else {
        stream = sender.Opening();
        for (std::size_t at = 0; at <= input.stream.size();) {
            std::size_t end = input.stream.find('\n', at);
            if (end == std::string_view::npos)
                end = input.stream.size();
            sent.emplace_back(input.stream.substr(at, std::min(end - at, kMaxTalkLine)));
            stream += sender.Seal(sent.back());
            at = end + 1;
        }
    }

    // The sealed stream is cut as the input's reads are, repeating their sizes.
    std::vector<std::string> got;
    bool ok = true;
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size() && ok; ++k) {
        const std::size_t length = input.reads.empty() ? stream.size() : input.reads[k % input.reads.size()].size();
        ok = receiver.Feed(std::string_view(stream).substr(at, length), got);
        at += length;
        if (receiver.Pending() > kMostPending)
            std::abort();
    }
    if (stranger) {
        // Nobody but the talk's own side can make a line that opens.
        if (!got.empty())
            std::abort();
    } else if (!ok || got != sent || receiver.Pending() != 0) {
        std::abort();
    }
    return 0;
}
