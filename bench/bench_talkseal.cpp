// SPDX-License-Identifier: MIT
// A talk line sealed, sent, received and opened, beside the same line sent plain: what
// the sealing adds to each line on a socket pair of this machine.
#include "bench/Summary.h"
#include "talk/TalkSeal.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/// A line as people type it, with a face in front.
const std::string kLine = "(^_^) \x82\xb1\x82\xf1\x82\xce\x82\xf1\x82\xcd\x81\x41 how are you today?";

struct SocketPair
{
    int fds[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    /// Writes the bytes on one end and reads them whole from the other.
    bool Carry(const std::string &bytes, std::string &into)
    {
        if (write(fds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        into.resize(bytes.size());
        for (std::size_t got = 0; got < bytes.size();) {
            const ssize_t n = read(fds[1], into.data() + got, bytes.size() - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

void plainLine(benchmark::State &state)
{
    SocketPair pair;
    std::string received;
    for (auto _ : state) {
        if (!pair.Carry(kLine, received) || received != kLine)
            state.SkipWithError("the line did not arrive");
        benchmark::DoNotOptimize(received.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void sealedLine(benchmark::State &state)
{
    TalkKeys asker(TalkKeys::Side::Asker);
    TalkKeys asked(TalkKeys::Side::Asked);
    asker.SetPeerKey(asked.PublicKey());
    asked.SetPeerKey(asker.PublicKey());
    SealedLink out(asked);
    SealedLink in(asker);
    in.Opening();
    SocketPair pair;
    std::string received;
    std::vector<std::string> lines;
    in.Feed(out.Opening(), lines);
    for (auto _ : state) {
        lines.clear();
        if (!pair.Carry(out.Seal(kLine), received) || !in.Feed(received, lines) || lines.size() != 1 || lines[0] != kLine)
            state.SkipWithError("the line did not open");
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(plainLine)->Name("talk/line-plain-send");
BENCHMARK(sealedLine)->Name("talk/line-sealed-send");

namespace {
const bool compared = bench::ComparePeer("talk/line-sealed-send", "talk/line-plain-send");
}
