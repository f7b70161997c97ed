// SPDX-License-Identifier: MIT
#pragma once
// EUC-JP to Shift_JIS, with the JIS shift controls that select half-width katakana.

#include <string>
#include <string_view>

/// The katakana shift that SO / SI and ESC ( I / ESC ( J switch. It outlives a conversion:
/// a text that switches it on and never off leaves the next conversion shifted. The program
/// holds one for its whole run.
struct KatakanaShift
{
    bool on = false;
};

/// Converts in one pass with no table; never fails. Stops at the first NUL of the input and
/// cuts the result at the first NUL it produces (a byte 0x80 becomes one).
std::string EucToSjis(std::string_view text, KatakanaShift &shift);
