// SPDX-License-Identifier: MIT
// Learning a script from an example on the largest page, against one run of the script it
// learnt over the same page: a person waits for the learning once, the run comes at every
// idle draw. The script learnt converts the page from EUC-JP as it declares.
#include "app/Random.h"
#include "app/untTiko.h"
#include "bench/Pages.h"
#include "bench/Summary.h"
#include "script/ScriptLearn.h"
#include "script/ScriptRun.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

constexpr long kSize = 16 << 20;

/// The page as served, in EUC-JP, and as example the heading of its footer, read from the
/// same page in Shift_JIS: a text the page holds once, near its end.
std::optional<LearnRequest> request(benchmark::State &state)
{
    std::optional<std::string> served = bench::LoadPage(state, "page-16M.euc.html");
    const std::optional<std::string> page = bench::LoadPage(state, "page-16M.sjis.html");
    if (!served || !page)
        return std::nullopt;
    const std::size_t footer = page->find("<div id=\"footer\">");
    const std::size_t begin = page->find("<h3>", footer);
    const std::size_t end = page->find("</h3>", begin);
    if (footer == std::string::npos || begin == std::string::npos || end == std::string::npos) {
        state.SkipWithError("the page has no footer heading");
        return std::nullopt;
    }
    LearnRequest learn;
    learn.examples = {page->substr(begin + 4, end - begin - 4)};
    learn.page = std::move(*served);
    return learn;
}

void learnKiroru(benchmark::State &state)
{
    const std::optional<LearnRequest> learn = request(state);
    if (!learn)
        return;
    for (auto _ : state) {
        LearnResult result = LearnScript(*learn);
        if (result.lines.empty()) {
            state.SkipWithError(("no rule learnt: " + result.failureEnglish).c_str());
            break;
        }
        benchmark::DoNotOptimize(result.lines.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void runLearnt(benchmark::State &state)
{
    const std::optional<LearnRequest> learn = request(state);
    if (!learn)
        return;
    const LearnResult learnt = LearnScript(*learn);
    if (learnt.lines.empty()) {
        state.SkipWithError(("no rule learnt: " + learnt.failureEnglish).c_str());
        return;
    }
    MessageFile messages;
    Random random;
    KatakanaShift shift;
    for (auto _ : state) {
        ScriptBalloon balloon = RunPageScript(learnt.lines, learn->page, 1, {}, messages, random, shift);
        benchmark::DoNotOptimize(balloon.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

BENCHMARK(learnKiroru)->Name("scriptlearn/learn")->Arg(kSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(runLearnt)->Name("scriptlearn/run")->Arg(kSize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of learning over the cost of one run: at most 20 is the aim.
const bool compared = bench::CompareScale("scriptlearn/run/" + std::to_string(kSize) + "/real_time",
                                          "scriptlearn/learn/" + std::to_string(kSize) + "/real_time");

} // namespace
