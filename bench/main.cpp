// SPDX-License-Identifier: MIT
// Runs the benchmarks as usual, then prints the registered ratios.
#include "bench/Attacks.h"
#include "bench/PageMemory.h"
#include "bench/Summary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace {

// One line of the closing summary. Both names are matched exactly against the run names the
// reporter recorded, so they must be spelled as the benchmark library reports them.
struct Comparison
{
    std::string numerator;
    std::string denominator;
    bool scale;
    std::string counter; ///< the counter compared; empty for the rate
};

// A local static is built on first use, so registrations made while other files' static objects
// initialise find a constructed list, whatever the order.
std::vector<Comparison> &comparisons()
{
    static std::vector<Comparison> list;
    return list;
}

/// Work per second of a run: bytes, else items, else iterations.
double rate(const benchmark::BenchmarkReporter::Run &run)
{
    for (const char *counter : {"bytes_per_second", "items_per_second"})
        if (const auto it = run.counters.find(counter); it != run.counters.end())
            return it->second.value;
    // Without a throughput counter, 2 s over 4 iterations is 0.5 s each, a rate of 2. A zero time
    // gives 0, which the summary skips.
    const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    return seconds > 0 ? 1 / seconds : 0;
}

/// Shows runs as usual and keeps each one's rate and counters; a median of repetitions
/// replaces them.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Failed runs leave no figure. With repetitions, the median comes after the single
            // runs under the same run name and overwrites them; mean and deviation are passed
            // over.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && run.aggregate_name != "median"))
                continue;
            const std::string name = run.run_name.str();
            m_rates[name] = rate(run);
            for (const auto &[counter, value] : run.counters)
                m_counters[name + "@" + counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        if (comparisons().empty())
            return;
        std::printf("\nRatios measured in this run\n");
        for (const auto &c : comparisons()) {
            // The suffix must match the key built in ReportRuns: "name@counter" for counters, the
            // bare name for rates.
            const auto &figures = c.counter.empty() ? m_rates : m_counters;
            const std::string suffix = c.counter.empty() ? "" : "@" + c.counter;
            const auto n = figures.find(c.numerator + suffix);
            const auto d = figures.find(c.denominator + suffix);
            // A benchmark filtered out or failed has no entry, so its ratio is left out; the sign
            // test also prevents a division by zero.
            if (n == figures.end() || d == figures.end() || n->second <= 0 || d->second <= 0)
                continue;
            // Throughput ratio for peers; cost ratio (inverse throughput) for scaling.
            const double ratio = c.scale ? d->second / n->second : n->second / d->second;
            const std::string versus = !c.counter.empty() ? c.counter + " vs" : c.scale ? "cost vs" : "  vs   ";
            std::printf("  %-52s %s %-40s %6.2f\n", c.numerator.c_str(), versus.c_str(), c.denominator.c_str(),
                        ratio);
        }
    }

private:
    std::map<std::string, double> m_rates;
    std::map<std::string, double> m_counters; ///< by run name, "@" and counter name
};

} // namespace

namespace bench {

bool ComparePeer(std::string ours, std::string peer)
{
    comparisons().push_back({std::move(ours), std::move(peer), false, {}});
    return true;
}

// The large case becomes the numerator and the ratio is inverted: 200 per second small against 50
// large prints 4.00, the large one costing four times as much.
bool CompareScale(std::string small, std::string large)
{
    comparisons().push_back({std::move(large), std::move(small), true, {}});
    return true;
}

// Counter values are divided as they stand: 30 against 20 prints 1.50, so for a cost such as
// memory lower is better.
bool CompareCounter(std::string ours, std::string peer, std::string counter)
{
    comparisons().push_back({std::move(ours), std::move(peer), false, std::move(counter)});
    return true;
}

} // namespace bench

int main(int argc, char **argv)
{
    // These modes are handled before the benchmark library sees the arguments, which it would
    // reject as unrecognized.
    if (argc == 3 && std::string(argv[1]) == "--mascot-fetch")
        return bench::MascotFetch(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "--mascot-attack")
        return bench::MascotAttack(argc - 2, argv + 2);
    // Initialize removes the flags it knows from argv, so what remains beyond the program name is
    // an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
