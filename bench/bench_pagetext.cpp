// SPDX-License-Identifier: MIT
// UTF-8 pages brought into CP932 before a script runs, against glibc iconv(3) converting the
// same page in memory; the page is the generated Shift_JIS page in UTF-8.
#include "bench/Pages.h"
#include "bench/Summary.h"
#include "web/Utf8ToCp932.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <map>
#include <optional>
#include <string>

namespace {

// The key is the benchmark's argument and the label picks the page file to load. utf8Page turns
// that page into UTF-8 on first use and caches it, so both benchmarks convert the same text to
// CP932 and the setup stays outside the timed loops. The initializer at the end rebuilds the
// registered names to pair the two converters at each size and to set the 1 MiB run against the 16
// MiB one.
const std::map<long, std::string> kSizes = {{1 << 20, "1M"}, {16 << 20, "16M"}};

/// The Shift_JIS page of that size in UTF-8, by glibc, so that glibc converts all of it back.
std::optional<std::string> utf8Page(benchmark::State &state)
{
    static std::map<long, std::string> pages;
    const long size = state.range(0);
    if (const auto it = pages.find(size); it != pages.end())
        return it->second;
    const std::optional<std::string> sjis = bench::LoadPage(state, "page-" + kSizes.at(size) + ".sjis.html");
    if (!sjis)
        return std::nullopt;
    const iconv_t cd = iconv_open("UTF-8", "CP932");
    // A double-byte character grows from 2 bytes to at most 3 and ASCII stays at 1, which fits in
    // twice the input. Half-width katakana grow from 1 to 3, so a text mostly of them would run
    // out of room and end in the skip below.
    std::string out(sjis->size() * 2, '\0');
    char *in = const_cast<char *>(sjis->data());
    std::size_t inLeft = sjis->size();
    char *outPtr = out.data();
    std::size_t outLeft = out.size();
    const bool ok = cd != reinterpret_cast<iconv_t>(-1) &&
                    iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
    if (!ok) {
        state.SkipWithError("iconv cannot read the Shift_JIS page");
        return std::nullopt;
    }
    // Cuts the unused tail: with a 2000-byte buffer and 600 bytes left, 1400 remain.
    out.resize(out.size() - outLeft);
    return pages[size] = out;
}

void setBytes(benchmark::State &state, const std::string &page)
{
    // Counts the UTF-8 bytes read, not the Shift_JIS size in the argument.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void utf8ToCp932Kiroru(benchmark::State &state)
{
    const std::optional<std::string> page = utf8Page(state);
    if (!page)
        return;
    for (auto _ : state) {
        std::string out = Utf8ToCp932(*page);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, *page);
}

void utf8ToCp932Iconv(benchmark::State &state)
{
    const std::optional<std::string> page = utf8Page(state);
    if (!page)
        return;
    bench::IconvToCp932(state, "UTF-8", *page);
    setBytes(state, *page);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (const auto &[size, name] : kSizes)
        b->Arg(size);
    // UseRealTime also adds the "/real_time" suffix that the names compared below rely on.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(utf8ToCp932Kiroru)->Name("utf8tocp932/kiroru")->Apply(sizes);
BENCHMARK(utf8ToCp932Iconv)->Name("utf8tocp932/iconv")->Apply(sizes);

const bool compared = [] {
    for (const auto &[size, name] : kSizes)
        bench::ComparePeer("utf8tocp932/kiroru/" + std::to_string(size) + "/real_time",
                           "utf8tocp932/iconv/" + std::to_string(size) + "/real_time");
    bench::CompareScale("utf8tocp932/kiroru/" + std::to_string(1 << 20) + "/real_time",
                        "utf8tocp932/kiroru/" + std::to_string(16 << 20) + "/real_time");
    return true;
}();

} // namespace
