// SPDX-License-Identifier: MIT
#pragma once
// Where the program says what failed, where and why: one category per area, warnings and
// errors on standard error by default (the desktop's session journal keeps them), every
// message with --verbose or QT_LOGGING_RULES.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWeb)
Q_DECLARE_LOGGING_CATEGORY(lcFamily)
Q_DECLARE_LOGGING_CATEGORY(lcTalk)
Q_DECLARE_LOGGING_CATEGORY(lcFiles)
/// The sockets themselves, below any one subsystem.
Q_DECLARE_LOGGING_CATEGORY(lcNet)
/// Which input method typing goes through; says so at info level, shown by default.
Q_DECLARE_LOGGING_CATEGORY(lcInput)

namespace Log {

/// Lines read "kiroru: kiroru.web: ..." unless QT_MESSAGE_PATTERN says otherwise; verbose
/// turns on the debug and info messages of every category of the program (QT_LOGGING_RULES
/// still has the last word).
void Setup(const char *program, bool verbose);

} // namespace Log
