// SPDX-License-Identifier: MIT
#pragma once
// Modal message boxes, with a seam so tests can record and answer them.

#include <functional>
#include <string>

namespace MessageBox {

enum class Icon { None, Information, Warning, Error, Exclamation };
enum class Result { Ok, Cancel };
enum class Buttons { Ok, OkCancel };

struct Box
{
    std::string text;    // Shift_JIS
    std::string caption; // Shift_JIS
    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
};

/// Shows a modal box with a single OK button, or OK and Cancel for a question; its nested
/// event loop keeps sockets and timers running while it is open.
Result Show(const std::string &text, const std::string &caption, Icon icon, Buttons buttons = Buttons::Ok);

/// Test seam: while set, boxes go to the responder instead of the screen. The responder
/// may run queued events itself to stand for the nested loop.
using Responder = std::function<Result(const Box &)>;
void SetResponder(Responder responder);

} // namespace MessageBox
