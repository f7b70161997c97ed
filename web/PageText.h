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

/// True for the names of UTF-8, in any letter case.
bool IsUtf8Name(std::string_view charset);

/// Brings a page into CP932 for a script: a UTF-8 page (declared so, or undeclared, valid
/// UTF-8 and not plain ASCII) is converted; every other page is left as it is (Shift_JIS and
/// EUC-JP ones included, so scripts that call euctosjis keep working). forced, when not
/// empty, replaces what the page declares: a UTF-8 name converts, "none" or any other leaves
/// the page as it is.
void BringToScriptEncoding(std::string &page, std::string_view contentType, std::string_view forced = {});

/// The text with its HTML character references decoded into CP932 as HTML decodes them in
/// text: every name of HTML's table with its ";" (case-sensitive), and numbers (&#...; and
/// &#x...;, any number of digits) with their ";", 0x80 to 0x9F read as Windows-1252 and zero,
/// surrogates and numbers past U+10FFFF as U+FFFD. A character CP932 lacks becomes its
/// lookalike or the geta mark, as Utf8ToCp932 writes it. Anything else stays as written.
std::string DecodeReferences(std::string_view sjis);
