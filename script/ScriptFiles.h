// SPDX-License-Identifier: MIT
#pragma once
// Where the user's web scripts live.

#include <optional>
#include <string>
#include <vector>

/// Full paths of the ordinary, non-hidden files named *.tks (any letter case) in the given
/// Scripts folders, in name order; a missing folder has none. Of two files with the same
/// name, the one in the earlier folder is taken: the person's own script stands in for the
/// default one it is named after.
/// Entries named *.tks that are no ordinary file (a folder, a link to nothing) are left out
/// and, when leftOut is given, listed there.
std::vector<std::string> FindScripts(const std::vector<std::string> &folders,
                                     std::vector<std::string> *leftOut = nullptr);

/// A script file as lines. One saved as UTF-8 is converted to Shift_JIS first, and
/// convertedFromUtf8 (when given) says so. Nothing when it cannot be read.
std::optional<std::vector<std::string>> LoadScript(const std::string &path, bool *convertedFromUtf8 = nullptr);
