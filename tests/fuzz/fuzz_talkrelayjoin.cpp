// SPDX-License-Identifier: MIT
// The join through the relay from any bytes, cut into any reads: however the relay's
// bytes are cut, the join ends in the same state, shows its ticket at most once, and hands
// over exactly the bytes after the answer.

#include "FuzzReads.h"
#include "talk/TalkRelayJoin.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const FuzzReads input(std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string ticket(32, '\x42');

    TalkRelayJoin whole(ticket);
    std::string wholeSend;
    std::string wholeLink;
    whole.Feed(input.stream, wholeSend, wholeLink);

    TalkRelayJoin pieces(ticket);
    std::string send;
    std::string link;
    for (const auto &read : input.reads)
        pieces.Feed(FuzzReads::View(read), send, link);

    if (pieces.Current() != whole.Current() || pieces.Reason() != whole.Reason() || send != wholeSend)
        std::abort();
    // What a relay that refused sent afterwards is nobody's.
    if (whole.Current() != TalkRelayJoin::State::Joined && (!link.empty() || !wholeLink.empty()))
        std::abort();
    if (link != wholeLink || (!link.empty() && !input.stream.ends_with(link)))
        std::abort();
    return 0;
}
