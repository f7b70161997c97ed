#pragma once
// Where the user's web scripts live.

#include <string>
#include <vector>

/// Full paths of the ordinary, non-hidden files named *.tks (any letter case) in the folder
/// Scripts of dir, in name order; empty when the folder is missing.
std::vector<std::string> FindScripts(const std::string &dir);
