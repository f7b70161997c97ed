// SPDX-License-Identifier: MIT
#include "bench/Pages.h"

#include <iconv.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bench {

// Finds and loads the benchmark pages and times iconv on them as a yardstick. Failures are
// reported on the benchmark state rather than thrown. An environment variable that is set but
// empty counts as unset.
std::string PagesDir()
{
    const char *dir = std::getenv("KIRORU_BENCH_PAGES");
    return dir && *dir ? dir : KIRORU_BENCH_PAGES;
}

std::optional<std::string> LoadPage(benchmark::State &state, const std::string &name)
{
    const std::string path = PagesDir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        state.SkipWithError(("no " + path + ": run gen_pages.py DIR --sizes 64K,1M,16M and set "
                             "KIRORU_BENCH_PAGES=DIR")
                                .c_str());
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void IconvToCp932(benchmark::State &state, const char *from, const std::string &page)
{
    const iconv_t cd = iconv_open("CP932", from);
    // iconv_open signals failure with -1 cast to its handle type, not with null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError((std::string("iconv cannot convert ") + from + " to CP932").c_str());
        return;
    }
    for (auto _ : state) {
        // Allocated inside the timed loop at the page's size; output that needs more makes iconv
        // fail and ends the run.
        std::string out(page.size(), '\0');
        char *in = const_cast<char *>(page.data());
        std::size_t inLeft = page.size();
        char *outPtr = out.data();
        std::size_t outLeft = out.size();
        // Returns the descriptor to its initial shift state, since it is reused for each
        // iteration.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
            state.SkipWithError("iconv stopped on the page");
            break;
        }
        // Trims the unused tail: nine UTF-8 bytes of three kana become six, leaving three to drop.
        out.resize(out.size() - outLeft);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
}

} // namespace bench
