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

/// Why a statement stopped a run.
enum class ScriptFault {
    NotAStatement,  ///< a line that is no assignment, jump or call (a call needs "name$N")
    UnknownName,    ///< a call of a name that is no built-in
    NoOperator,     ///< an assignment with neither "=" nor "+"
    BadVariable,    ///< a variable that is not $0 to $9
    BadSlot,        ///< a call's slot that is not 0 to 19, or has something after its number
    MissingQuote,   ///< a value that is neither a variable nor a quoted text
    MissingLabel,   ///< a jump without its ":label"
    TooLong,        ///< an append past the limit
};

struct ScriptError
{
    /// The 1-based number of the line that stopped the run.
    int line = 0;
    ScriptFault fault = ScriptFault::NotAStatement;
    /// The name of an UnknownName call.
    std::string name;
};

/// The reason in a person's words (Shift_JIS), for the error box, the log and the runner.
std::string ScriptFaultText(const ScriptError &error);

/// What a traced run reports as it goes (kiroru-script --trace).
class ScriptTrace
{
public:
    virtual ~ScriptTrace() = default;
    /// A statement is about to run: its line number and its text as written.
    virtual void Statement(int line, std::string_view text) = 0;
    /// The statement just run changed this slot to value.
    virtual void SlotChanged(int slot, const std::string &value) = 0;
    /// A delstr or cutstr whose marker is not in its slot (the slot stayed as it was).
    virtual void MarkerNotFound(int line, std::string_view name, const std::string &marker) = 0;
    /// The run ended while a taken jump still waited for this label: the lines after the
    /// jump were all skipped.
    virtual void LabelNotFound(int line, const std::string &label) = 0;
};

/// Runs the statements over slots in place. Returns the error that stopped the run, or
/// nothing after a run without error. On an error the slots keep what the earlier statements
/// wrote; showing the error is the caller's. An append that would make a text longer than
/// four times the page in slot 0, or than 1 MiB over a smaller page, is an error.
/// A trace, when given, hears of every statement run and what it did.
std::optional<ScriptError> RunScript(const std::vector<std::string> &lines, SlotArray &slotArray,
                                     const ScriptContext &context, ScriptTrace *trace = nullptr);
