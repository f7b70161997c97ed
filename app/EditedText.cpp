// SPDX-License-Identifier: MIT
#include "app/EditedText.h"

#include "web/Utf8ToCp932.h"

#include <algorithm>

bool BringEditedTextToSjis(std::string &bytes)
{
    if (!IsNonAsciiUtf8(bytes))
        return false;
    const bool halfWidthKanaOnly = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 || (byte >= 0xA1 && byte <= 0xDF);
    });
    if (halfWidthKanaOnly)
        return false;
    std::string_view text = bytes;
    // 0xEF lies outside the kana range above, so a file that starts with this mark never stops at
    // that test, even when the rest is ASCII.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    bytes = Utf8ToCp932(text);
    return true;
}
