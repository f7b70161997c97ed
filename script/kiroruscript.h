// SPDX-License-Identifier: MIT
#pragma once
// The web-script language: header entries and the statement runner over the slot array.

#include "script/sjisconv.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class MessageFile;
class Random;

/// The 20 text slots of one run. 0 to 9 are the variables $0-$9, slot 0 holding the page.
using SlotArray = std::array<std::string, 20>;

constexpr int PageSlot = 0;
constexpr int BirthSlot = 10;
constexpr int ChihouSlot = 11;
constexpr int ConditionSlot = 17;
constexpr int TitleSlot = 18;
constexpr int TextSlot = 19;

/// What a run borrows from the program: the message file and generator for gettiko, and
/// the program-wide katakana shift for euctosjis.
struct ScriptContext
{
    const MessageFile &messages;
    Random &random;
    KatakanaShift &katakanaShift;
};

/// The value of the first header entry "@key=value" (key without regard to ASCII case);
/// empty when there is none. Lines are taken exactly as read: no trimming, no comments.
std::string ReadScriptKey(const std::vector<std::string> &lines, std::string_view key);

/// Runs the statements over slots in place. Returns the 1-based number of the line that
/// stopped the run with a script error, or nothing after a run without error. On an error
/// the slots keep what the earlier statements wrote; showing the error is the caller's.
/// An append that would make a text longer than four times the page in slot 0, or than
/// 1 MiB over a smaller page, is an error.
std::optional<int> RunScript(const std::vector<std::string> &lines, SlotArray &slotArray,
                             const ScriptContext &context);
