// SPDX-License-Identifier: MIT
#pragma once
// What a page and a script's result go through around the script language: the page is
// brought into the scripts' encoding before the run, and the text for the balloon has its
// HTML character references decoded after it.

#include <string>
#include <string_view>

/// The charset a page declares: the one its Content-Type names, else one a <meta> names in
/// its first 1,024 bytes (<meta charset> or the http-equiv form); empty when none does.
std::string DeclaredCharset(std::string_view contentType, std::string_view page);

/// True for "none" and for the names of the charsets a page is read in, by the labels of the
/// WHATWG Encoding standard (utf-8, shift_jis, euc-jp, iso-2022-jp, utf-16, utf-16le,
/// utf-16be and their other labels), in any letter case.
bool IsKnownCharset(std::string_view name);

/// The names IsKnownCharset knows, as a user would write them.
inline constexpr std::string_view KnownCharsets = "utf-8, shift_jis, euc-jp, iso-2022-jp, utf-16, utf-16le, utf-16be, none";

/// Brings a page into CP932 for a script. What it is in: a byte order mark (UTF-8, UTF-16LE
/// or UTF-16BE) wins; else forced, when not empty; else the charset the Content-Type names,
/// else one a <meta> names (UTF-16 there is read as UTF-8, as browsers do); else UTF-8 when
/// the page is valid UTF-8 and not plain ASCII. UTF-8, ISO-2022-JP (decoded as the WHATWG
/// Encoding standard decodes it) and UTF-16 pages are converted, the mark dropped; every
/// other page is left as it is (Shift_JIS and EUC-JP ones included, so scripts that call
/// euctosjis keep working), and so is every page when forced is "none".
void BringToScriptEncoding(std::string &page, std::string_view contentType, std::string_view forced = {});

/// True when BringToScriptEncoding leaves the page in EUC-JP, for a script to convert with
/// euctosjis.
bool LeftInEucJp(std::string_view page, std::string_view contentType, std::string_view forced = {});

/// The text with its HTML character references decoded into CP932 as HTML decodes them in
/// text: every name of HTML's table with its ";" (case-sensitive), and numbers (&#...; and
/// &#x...;, any number of digits) with their ";", 0x80 to 0x9F read as Windows-1252 and zero,
/// surrogates and numbers past U+10FFFF as U+FFFD. A character CP932 lacks becomes its
/// lookalike or the geta mark, as Utf8ToCp932 writes it. Anything else stays as written.
std::string DecodeReferences(std::string_view sjis);
