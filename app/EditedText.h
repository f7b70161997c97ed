// SPDX-License-Identifier: MIT
#pragma once
// Files a person may edit (setting.ini, a script) are Shift_JIS, but every editor on Linux
// saves UTF-8 unless told otherwise: such a file is read as what it is and converted.

#include <string>

/// Brings bytes saved as UTF-8 into CP932 and returns true; leaves any other bytes as they
/// are and returns false. UTF-8 is taken when the bytes are well-formed UTF-8 holding a
/// byte above 0x7F, unless every such byte is a half-width katakana of Shift_JIS (0xA1 to
/// 0xDF), the one kind of Shift_JIS text that UTF-8 can also read ("ﾃｽ" is "ý"). Japanese
/// written in UTF-8 often reads as Shift_JIS pairs too ("東京" as "譚ｱ莠ｬ"), so validity as
/// Shift_JIS alone cannot tell the two apart; Shift_JIS with double-byte characters is
/// practically never well-formed UTF-8. A byte order mark at the start is dropped.
bool BringEditedTextToSjis(std::string &bytes);

/// Shift_JIS bytes that would be taken for UTF-8 when read again get a comment line that
/// no UTF-8 text holds, so that a file the program writes reads back as it was written:
/// "ﾃー" is well-formed UTF-8 once the file's other double-byte characters are gone.
void KeepShiftJisReadable(std::string &bytes);
