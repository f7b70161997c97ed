// SPDX-License-Identifier: MIT
// A hand-edited Msg.txt: any bytes load or fail cleanly, and every lookup stays in range.

#include "app/Random.h"
#include "app/untTiko.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    MessageFile messages;
    const bool loaded = messages.Parse(bytes);
    const auto &lines = messages.MessageLines();
    if (loaded == lines.empty())
        std::abort();
    const int count = static_cast<int>(lines.size());
    for (const SectionEntry &entry : messages.SectionIndex())
        if (entry.first < 1 || entry.first > count || entry.last < entry.first - 1 || entry.last >= count)
            std::abort();

    // Names to look up: the section names themselves, folded differently, and the lines.
    Random random(static_cast<std::uint32_t>(size));
    for (const std::string &line : lines) {
        const std::string_view name = line.size() > 3 ? std::string_view(line).substr(3) : std::string_view(line);
        const SectionRange range = messages.FindSection(name);
        const std::string drawn = messages.RandomLine(name, random);
        bool inSection = range.last < range.first && drawn.empty();
        for (int i = range.first; i <= range.last && !inSection; ++i)
            inSection = drawn == lines[static_cast<std::size_t>(i)];
        if (!inSection)
            std::abort();
        messages.RandomLine(FoldAscii(name), random);
    }
    return 0;
}
