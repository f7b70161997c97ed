// SPDX-License-Identifier: MIT
// A web page in any of the charsets a page is read in, brought to CP932 before a script
// runs, and a balloon text with its character references decoded. The first byte picks the
// charset the page is read as. The UTF-8 conversion must come out the same when the text is
// cut at an ASCII byte and the halves converted apart (the fast paths and the growth of the
// output against the plain reading), and no conversion may grow a page past its bound.

#include "web/PageText.h"
#include "web/Utf8ToCp932.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static constexpr std::array<std::string_view, 6> charsets = {"utf-8", "iso-2022-jp", "utf-16le",
                                                                  "utf-16be", "", "shift_jis"};
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string page(input);
    BringToScriptEncoding(page, "", charsets[data[0] % charsets.size()]);
    // The longest lookalike is 12 bytes, for a character of 2 bytes of UTF-16 or 3 of UTF-8.
    if (page.size() > 6 * input.size() + 16)
        std::abort();
    const std::string decoded = DecodeReferences(page);
    if (page.find('&') == std::string::npos && decoded != page)
        std::abort();

    const std::size_t cut = input.find_first_of("\t\n !&;<>");
    if (cut != std::string_view::npos &&
        Utf8ToCp932(input) != Utf8ToCp932(input.substr(0, cut)) + input[cut] + Utf8ToCp932(input.substr(cut + 1)))
        std::abort();
    return 0;
}
