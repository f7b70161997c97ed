// SPDX-License-Identifier: MIT
// Family frame extraction: its cost per byte must not grow with the amount received.
#include "bench/Summary.h"
#include "family/untCommuni.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

constexpr std::size_t kReadSize = 1024;

/// One frame with a payload of range(0) bytes, arriving in 1 KiB reads. Like a socket's
/// read buffer, the bytes of each read come from one small block that stays in the cache.
void oneLargeFrame(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string head = FamilyFrame("#MESSAGE#").substr(0, 1 + kTagLength);
    const std::string block(kReadSize, 'x');
    const std::string tail(1, kFrameEnd);
    for (auto _ : state) {
        FamilyFrameBuffer buffer;
        std::size_t handled = 0;
        const FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view, std::string_view payload) {
            handled += payload.size();
        };
        buffer.Append(head);
        for (std::size_t at = 0; at < size; at += kReadSize) {
            buffer.Append(std::string_view(block).substr(0, std::min(kReadSize, size - at)));
            buffer.Extract(dispatch);
        }
        buffer.Append(tail);
        buffer.Extract(dispatch);
        if (handled != size)
            state.SkipWithError("the frame was not handed over whole");
        benchmark::DoNotOptimize(handled);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size + head.size() + 1)));
}

/// The floor under any receive buffer: the same bytes in the same reads, only appended
/// to a fresh string. Beyond the caches a byte costs more however it is handled (and the
/// allocator hands out fresh pages for large blocks); this shows how much.
void appendOnly(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string head = FamilyFrame("#MESSAGE#").substr(0, 1 + kTagLength);
    const std::string block(kReadSize, 'x');
    for (auto _ : state) {
        std::string bytes(head);
        for (std::size_t at = 0; at < size; at += kReadSize)
            bytes.append(block, 0, std::min(kReadSize, size - at));
        bytes += kFrameEnd;
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size + head.size() + 1)));
}

/// Frames of 32 bytes filling range(0) bytes, all arriving in one read.
void manySmallFrames(benchmark::State &state)
{
    const std::string one = FamilyFrame("#COMMENT#", "name%%%a comment of 11");
    std::string stream;
    while (stream.size() + one.size() <= static_cast<std::size_t>(state.range(0)))
        stream += one;
    for (auto _ : state) {
        FamilyFrameBuffer buffer;
        std::size_t handled = 0;
        const FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view, std::string_view) {
            ++handled;
        };
        buffer.Append(stream);
        buffer.Extract(dispatch);
        benchmark::DoNotOptimize(handled);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// 100,000 frames of 32 bytes are 3.2 MB, between the two ends.
BENCHMARK(oneLargeFrame)->Name("frames/one-large-in-1KiB-reads")->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(appendOnly)->Name("frames/append-only-floor")->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(manySmallFrames)->Name("frames/small-in-one-read")->Arg(64 << 10)->Arg(100000 * 32)->Arg(16 << 20);

const bool compared = bench::CompareScale("frames/one-large-in-1KiB-reads/65536",
                                          "frames/one-large-in-1KiB-reads/16777216") &&
                      bench::CompareScale("frames/small-in-one-read/65536", "frames/small-in-one-read/16777216") &&
                      bench::CompareScale("frames/append-only-floor/65536", "frames/append-only-floor/16777216") &&
                      bench::ComparePeer("frames/one-large-in-1KiB-reads/16777216", "frames/append-only-floor/16777216");

} // namespace
