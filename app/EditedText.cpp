// SPDX-License-Identifier: MIT
#include "app/EditedText.h"

#include "web/Utf8ToCp932.h"

#include <algorithm>

namespace {

// Tells UTF-8 from Shift_JIS for both functions below, so what KeepShiftJisReadable checks before
// a write is judged just as BringEditedTextToSjis will judge it on the next read.
bool ReadsAsUtf8(std::string_view bytes)
{
    if (!IsNonAsciiUtf8(bytes))
        return false;
    return !std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 || (byte >= 0xA1 && byte <= 0xDF);
    });
}

} // namespace

bool BringEditedTextToSjis(std::string &bytes)
{
    if (!ReadsAsUtf8(bytes))
        return false;
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    bytes = Utf8ToCp932(text);
    return true;
}

void KeepShiftJisReadable(std::string &bytes)
{
    if (!ReadsAsUtf8(bytes))
        return;
    // An unfinished last line is ended first, or the comment would become part of that line's
    // value.
    if (!bytes.empty() && bytes.back() != '\n')
        bytes += "\r\n";
    // "; このファイルは Shift_JIS で書かれています": its 0x82 and 0x83 bytes begin no UTF-8 character.
    bytes += "; \x82\xB1\x82\xCC\x83t\x83@\x83" "C\x83\x8B\x82\xCD Shift_JIS "
             "\x82\xC5\x8F\x91\x82\xA9\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7\r\n";
}
