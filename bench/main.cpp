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

struct Comparison
{
    std::string numerator;
    std::string denominator;
    bool scale;
};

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
    const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    return seconds > 0 ? 1 / seconds : 0;
}

/// Shows runs as usual and keeps each one's rate; a median of repetitions replaces them.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration)
                m_rates[run.run_name.str()] = rate(run);
            else if (run.aggregate_name == "median")
                m_rates[run.run_name.str()] = rate(run);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        if (comparisons().empty())
            return;
        std::printf("\nRatios measured in this run\n");
        for (const auto &c : comparisons()) {
            const auto n = m_rates.find(c.numerator);
            const auto d = m_rates.find(c.denominator);
            if (n == m_rates.end() || d == m_rates.end() || n->second <= 0 || d->second <= 0)
                continue;
            // Throughput ratio for peers; cost ratio (inverse throughput) for scaling.
            const double ratio = c.scale ? d->second / n->second : n->second / d->second;
            std::printf("  %-52s %s %-40s %6.2f\n", c.numerator.c_str(), c.scale ? "cost vs" : "  vs   ",
                        c.denominator.c_str(), ratio);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

namespace bench {

bool ComparePeer(std::string ours, std::string peer)
{
    comparisons().push_back({std::move(ours), std::move(peer), false});
    return true;
}

bool CompareScale(std::string small, std::string large)
{
    comparisons().push_back({std::move(large), std::move(small), true});
    return true;
}

} // namespace bench

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--mascot-fetch")
        return bench::MascotFetch(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "--mascot-attack")
        return bench::MascotAttack(argc - 2, argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
