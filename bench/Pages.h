// SPDX-License-Identifier: MIT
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

/// The peer of our conversions: glibc iconv(3) converting the page from `from` to CP932 in
/// memory at every iteration, into a fresh result as ours makes one.
void IconvToCp932(benchmark::State &state, const char *from, const std::string &page);

} // namespace bench
