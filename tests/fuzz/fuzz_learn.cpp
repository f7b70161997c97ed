// SPDX-License-Identifier: MIT
// A page and an example from outside: learning ends with a sentence or with a script that
// shows the example, and none of its markers holds the example.
//
// Input: one byte n, then n bytes of example (at most 64), then the page.

#include "script/ScriptLearn.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t n = std::min<std::size_t>(data[0] % 65u, size - 1);
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    LearnRequest request;
    request.examples = {std::string(input.substr(0, n))};
    request.page = std::string(input.substr(n));
    const LearnResult result = LearnScript(request);
    if (result.lines.empty()) {
        if (result.failure.empty() || result.failureEnglish.empty())
            std::abort();
        return 0;
    }
    if (NormalizeBlanks(result.shown) != NormalizeBlanks(request.examples.front()))
        std::abort();
    const std::string example = NormalizeBlanks(request.examples.front());
    // The marker is the literal between the line's quotes: an example that begins with a
    // quote may match the quote itself and the marker's first bytes, which is no fault.
    for (const std::string &line : result.lines) {
        if (!line.starts_with("delstr") && !line.starts_with("cutstr"))
            continue;
        const std::size_t open = line.find('\'');
        const std::size_t close = line.rfind('\'');
        if (open == std::string::npos || close <= open)
            std::abort();
        if (line.substr(open + 1, close - open - 1).find(example) != std::string::npos)
            std::abort();
    }
    return 0;
}
