// SPDX-License-Identifier: MIT
#pragma once
// One run of a web script over a fetched page, as the mascot and the script runner do it.

#include "script/kiroruscript.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The month in full-width digits: "１" to "１２"; "０" for anything outside 1 to 12.
std::string MonthToFullWidth(int month);
/// The text without its CR and LF bytes, so the page's lines meet with nothing between them.
std::string StripLineBreaks(std::string_view text);

/// What a run leaves for the balloon. The title and text are there after an error too.
struct ScriptBalloon
{
    std::string title;
    std::string text;
    /// The script error that stopped the run; the caller shows it first.
    std::optional<ScriptError> error;
};

/// What is plainly wrong with a run's balloon text, before its references are decoded: a
/// page that changed its shape leaves the markers unfound, and then nothing or a stretch of
/// raw markup in the text.
enum class ResultFault { None, Empty, Markup };
/// Empty: nothing but blanks. Markup: a "<" with a ">" after it.
ResultFault CheckResult(std::string_view text);

/// Builds the slot array (page without line breaks, birth month, region), runs the script
/// and returns the title and text slots. The page becomes slot 0 itself: moved in, it is
/// never held twice.
ScriptBalloon RunPageScript(const std::vector<std::string> &lines, std::string page, int birth,
                            std::string_view chihou, const MessageFile &messages, Random &random,
                            KatakanaShift &katakanaShift, ScriptTrace *trace = nullptr);
