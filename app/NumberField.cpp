// SPDX-License-Identifier: MIT
#include "app/NumberField.h"

// Judges a partly typed number by its digits so far, then by the ranges that further digits could
// reach.
NumberInput CheckNumberInput(std::string_view text, int lowest, int highest)
{
    if (text.empty())
        return NumberInput::Intermediate;
    if (text.front() == '0')
        return NumberInput::Invalid;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return NumberInput::Invalid;
        value = value * 10 + (c - '0');
        // Stopping at the first excess also keeps value far from overflow, however long the text
        // is.
        if (value > highest)
            return NumberInput::Invalid;
    }
    if (value >= lowest)
        return NumberInput::Acceptable;
    // Each further digit makes the numbers from value * 10 to value * 10 + 9, and so on.
    for (long long low = value * 10, high = value * 10 + 9; low <= highest; low *= 10, high = high * 10 + 9)
        if (high >= lowest)
            return NumberInput::Intermediate;
    // For 100 to 300, "4" reaches 40 to 49, then 400 is past the highest.
    return NumberInput::Invalid;
}
