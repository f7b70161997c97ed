// SPDX-License-Identifier: MIT
#pragma once
// Replacing a whole file so that readers only ever see the old or the new bytes.

#include <string>
#include <string_view>

/// Writes bytes to a temporary file beside path, flushes it to disk and renames it over
/// path. On any failure path keeps its old bytes (or stays missing) and false is returned.
/// An existing file keeps its permission bits.
bool ReplaceFile(const std::string &path, std::string_view bytes);

/// The whole file; false when it exists but cannot be read. A missing file is an empty text.
bool ReadFileIfPresent(const std::string &path, std::string &bytes);
