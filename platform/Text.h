// SPDX-License-Identifier: MIT
#pragma once
// The one place where the program's Shift_JIS (CP932) texts meet what the screen shows.

#include <QFont>
#include <QString>

#include <string>
#include <string_view>

/// UTF-8 to CP932 by Utf8ToCp932: a character CP932 lacks becomes its lookalike, else the
/// geta mark "〓".
std::string Sjis(std::string_view utf8);
/// CP932 to UTF-8; a byte sequence that is not CP932 becomes U+FFFD.
std::string Utf8(std::string_view sjis);

QString ToQString(std::string_view sjis);
std::string FromQString(const QString &text);

/// The forms' font: "ＭＳ Ｐゴシック" 12 pixels high where it is installed, else one with the
/// same proportional widths (the captions are measured for them), else any Japanese UI font.
QFont FormFont();
