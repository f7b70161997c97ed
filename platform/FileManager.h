// SPDX-License-Identifier: MIT
#pragma once
// Shows a folder in the desktop's file manager.

#include <functional>
#include <string>

namespace FileManager {

/// Opens the folder in the file manager the desktop has chosen; false when none took it.
bool Open(const std::string &folder);

/// Test seam: receives the folder instead of the desktop; nullptr restores the desktop.
void SetOpener(std::function<bool(const std::string &folder)> opener);

} // namespace FileManager
