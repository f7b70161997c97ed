#include "bench/Pages.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bench {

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

} // namespace bench
