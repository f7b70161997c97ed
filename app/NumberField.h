// SPDX-License-Identifier: MIT
#pragma once
// A field that takes a whole number from a range, judged as the person types it.

#include <string_view>

enum class NumberInput {
    Acceptable,   ///< a number of the range
    Intermediate, ///< not yet, but more digits can make it one (the empty text too)
    Invalid,      ///< no digits typed after it can make it one
};

/// What the text typed so far is for the range lowest..highest (1 <= lowest <= highest):
/// decimal digits only, without a sign or a leading zero.
NumberInput CheckNumberInput(std::string_view text, int lowest, int highest);
