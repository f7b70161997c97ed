// SPDX-License-Identifier: MIT
// The script hot paths against the tools a script author would otherwise reach for:
// EucToSjis against glibc iconv(3), deltags against sed, and a whole script run against an
// iconv | sed pipeline making the same cuts, on the generated EUC-JP and Shift_JIS pages.
#include "app/Random.h"
#include "app/untTiko.h"
#include "bench/Pages.h"
#include "bench/Summary.h"
#include "script/Builtins.h"
#include "script/ScriptRun.h"
#include "script/sjisconv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

const std::map<long, std::string> kSizes = {{64 << 10, "64K"}, {1 << 20, "1M"}, {16 << 20, "16M"}};

std::string pageName(long size, const char *encoding)
{
    return "page-" + kSizes.at(size) + "." + encoding + ".html";
}

std::string pagePath(long size, const char *encoding)
{
    return bench::PagesDir() + "/" + pageName(size, encoding);
}

std::optional<std::string> loadPage(benchmark::State &state, long size, const char *encoding)
{
    return bench::LoadPage(state, pageName(size, encoding));
}

/// Standard output of a shell command, read whole.
std::optional<std::string> runCommand(const std::string &command)
{
    const std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[1 << 16];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    return out;
}

void setBytes(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// --- EUC-JP to Shift_JIS ----------------------------------------------------------------

void eucToSjisKiroru(benchmark::State &state)
{
    const std::optional<std::string> page = loadPage(state, state.range(0), "euc");
    if (!page)
        return;
    for (auto _ : state) {
        KatakanaShift shift;
        std::string out = EucToSjis(*page, shift);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

void eucToSjisIconv(benchmark::State &state)
{
    const std::optional<std::string> page = loadPage(state, state.range(0), "euc");
    if (!page)
        return;
    bench::IconvToCp932(state, "EUC-JP", *page);
    setBytes(state);
}

/// A different window of the largest page at every iteration. A small page repeated warms
/// the branch predictor and the cache for it, which no page the mascot fetches enjoys; these
/// runs show the cost per byte of a small text seen once.
template<typename Work>
void overWindows(benchmark::State &state, const char *encoding, Work work)
{
    const std::optional<std::string> page = loadPage(state, 16 << 20, encoding);
    if (!page)
        return;
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t stride = 7 * size + 13; // co-prime with the page: windows keep changing
    std::size_t offset = 0;
    for (auto _ : state) {
        work(std::string_view(*page).substr(offset, size));
        offset = (offset + stride) % (page->size() - size);
    }
    setBytes(state);
}

void eucToSjisWindows(benchmark::State &state)
{
    KatakanaShift shift;
    overWindows(state, "euc", [&shift](std::string_view window) {
        std::string out = EucToSjis(window, shift);
        benchmark::DoNotOptimize(out.data());
    });
}

// --- deltags ------------------------------------------------------------------------------

const char *const kSedTags = "s/<[^>]*>//g; s/>//g";

void deltagsKiroru(benchmark::State &state)
{
    const std::optional<std::string> page = loadPage(state, state.range(0), "sjis");
    if (!page)
        return;
    MessageFile messages;
    Random random;
    KatakanaShift shift;
    const ScriptContext context{messages, random, shift};
    SlotArray slots;
    for (auto _ : state) {
        slots[0] = *page; // the page arrives as a new text, as a script sees it
        CallBuiltin("deltags", 0, {}, slots, context);
        benchmark::DoNotOptimize(slots[0].data());
    }
    setBytes(state);
}

void deltagsWindows(benchmark::State &state)
{
    MessageFile messages;
    Random random;
    KatakanaShift shift;
    const ScriptContext context{messages, random, shift};
    SlotArray slots;
    overWindows(state, "sjis", [&](std::string_view window) {
        slots[0] = window;
        CallBuiltin("deltags", 0, {}, slots, context);
        benchmark::DoNotOptimize(slots[0].data());
    });
}

/// Times a shell command that writes the result of a peer's run to its standard output.
void timeCommand(benchmark::State &state, const std::string &command)
{
    for (auto _ : state) {
        const std::optional<std::string> out = runCommand(command);
        if (!out || out->empty()) {
            state.SkipWithError(("no output from: " + command).c_str());
            break;
        }
        benchmark::DoNotOptimize(out->data());
    }
    setBytes(state);
}

void deltagsSed(benchmark::State &state)
{
    timeCommand(state, std::string("LC_ALL=C sed -e '") + kSedTags + "' " + pagePath(state.range(0), "sjis"));
}

// --- a whole script run -------------------------------------------------------------------

// The example fortune script with the cuts aimed at the generated page's footer.
const char *const kScript = "euctosjis$0\r\n"
                            "delstr$0:'<div id=\"footer\">'  // drop everything up to the footer\r\n"
                            "cutstr$0:'</ul>'                // keep the list of recent entries\r\n"
                            "deltags$0\r\n"
                            "trmstr$0\r\n"
                            "existstr$0:'\x91\xE5\x8Bg'\r\n" // 大吉
                            "?'false':plain\r\n"
                            "$3='!'\r\n"
                            "addret$3\r\n"
                            "$3+$0\r\n"
                            "$0=$3\r\n"
                            "#plain\r\n"
                            "$4='recent'\r\n"
                            "balloontitle$4\r\n"
                            "balloontips$0\r\n";

std::string pipelineCommand(long size)
{
    // Line ends go first, as the mascot strips them before the run; then the same cuts.
    return "LC_ALL=C iconv -f EUC-JP -t CP932 " + pagePath(size, "euc") +
           " | LC_ALL=C tr -d '\\r\\n' | LC_ALL=C sed -e 's/^.*<div id=\"footer\">//; s/<\\/ul>.*$//; " +
           kSedTags + "; s/^[[:space:]]*//; s/[[:space:]]*$//'";
}

void scriptRunKiroru(benchmark::State &state)
{
    const std::optional<std::string> page = loadPage(state, state.range(0), "euc");
    if (!page)
        return;
    const std::vector<std::string> lines = SplitLines(kScript);
    MessageFile messages;
    Random random;
    KatakanaShift shift;
    // The two must agree, or the comparison would be of different work.
    const std::optional<std::string> expected = runCommand(pipelineCommand(state.range(0)));
    const ScriptBalloon check = RunPageScript(lines, *page, 3, "Tokyo", messages, random, shift);
    if (check.error || !expected || check.text.empty() || check.text != *expected) {
        state.SkipWithError("the script and the pipeline cut different texts");
        return;
    }
    for (auto _ : state) {
        ScriptBalloon balloon = RunPageScript(lines, *page, 3, "Tokyo", messages, random, shift);
        benchmark::DoNotOptimize(balloon.text.data());
    }
    setBytes(state);
}

void scriptRunPipeline(benchmark::State &state)
{
    timeCommand(state, pipelineCommand(state.range(0)));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (const auto &[size, name] : kSizes)
        b->Arg(size);
    // Real time for all, since the peers' work happens in child processes.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(eucToSjisKiroru)->Name("euctosjis/kiroru")->Apply(sizes);
BENCHMARK(eucToSjisIconv)->Name("euctosjis/iconv")->Apply(sizes);
BENCHMARK(eucToSjisWindows)->Name("euctosjis/kiroru-windows")->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(deltagsKiroru)->Name("deltags/kiroru")->Apply(sizes);
BENCHMARK(deltagsWindows)->Name("deltags/kiroru-windows")->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(deltagsSed)->Name("deltags/sed")->Apply(sizes);
BENCHMARK(scriptRunKiroru)->Name("scriptrun/kiroru")->Apply(sizes);
BENCHMARK(scriptRunPipeline)->Name("scriptrun/pipeline")->Apply(sizes);

const bool compared = [] {
    for (const auto &[ours, peer] : {std::pair{"euctosjis/kiroru/", "euctosjis/iconv/"},
                                     std::pair{"deltags/kiroru/", "deltags/sed/"},
                                     std::pair{"scriptrun/kiroru/", "scriptrun/pipeline/"}}) {
        for (const auto &[size, name] : kSizes)
            bench::ComparePeer(ours + std::to_string(size) + "/real_time",
                               peer + std::to_string(size) + "/real_time");
    }
    for (const char *ours : {"euctosjis/kiroru/", "deltags/kiroru/", "scriptrun/kiroru/"}) {
        const auto name = [ours](long size) { return ours + std::to_string(size) + "/real_time"; };
        bench::CompareScale(name(64 << 10), name(16 << 20));
        bench::CompareScale(name(1 << 20), name(16 << 20));
    }
    for (const std::string ours : {"euctosjis/kiroru", "deltags/kiroru"}) {
        const std::string large = ours + "/" + std::to_string(16 << 20) + "/real_time";
        for (long size : {64 << 10, 1 << 20})
            bench::CompareScale(ours + "-windows/" + std::to_string(size) + "/real_time", large);
    }
    return true;
}();

} // namespace
