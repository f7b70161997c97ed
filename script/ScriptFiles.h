// SPDX-License-Identifier: MIT
#pragma once
// Where the user's web scripts live.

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

/// A script file as lines.
struct ScriptText
{
    std::vector<std::string> lines;
    /// It was saved as UTF-8 and has been converted to Shift_JIS.
    bool convertedFromUtf8 = false;
    /// The errno of a file that could not be read (and has no lines); 0 when it was read.
    int error = 0;
};

/// Far more than any script needs: a larger file is no script, and is not read.
constexpr std::size_t MaxScriptBytes = 1 << 20;

/// Reads a script file; one saved as UTF-8 is converted to Shift_JIS first. A file of more
/// than MaxScriptBytes fails with EFBIG.
ScriptText LoadScript(const std::string &path);
