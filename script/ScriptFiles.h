// SPDX-License-Identifier: MIT
#pragma once
// Where the user's web scripts live.

#include <string>
#include <vector>

/// Full paths of the ordinary, non-hidden files named *.tks (any letter case) in the given
/// Scripts folders, in name order; a missing folder has none. Of two files with the same
/// name, the one in the earlier folder is taken: the person's own script stands in for the
/// default one it is named after.
std::vector<std::string> FindScripts(const std::vector<std::string> &folders);
