#pragma once
// The pages gen_pages.py writes, shared by the benchmarks that read them.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace bench {

/// The folder of the pages: KIRORU_BENCH_PAGES from the environment, else the build's.
std::string PagesDir();
/// A page's bytes by file name, or an error on the state that says how to make the pages.
std::optional<std::string> LoadPage(benchmark::State &state, const std::string &name);

} // namespace bench
