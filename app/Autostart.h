// SPDX-License-Identifier: MIT
#pragma once
// Starting with the desktop session: the per-user XDG autostart entry "Tiko!Kiroru".

#include <string>
#include <string_view>
#include <vector>

/// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart;
/// empty when neither is known.
std::string AutostartFolder();

/// The Exec value that runs exactly command (the program and its arguments): each quoted
/// and escaped by the Desktop Entry rules, so blanks, quotes, "$", "`", "\" and "%" in
/// them stay part of the path or argument and nothing in them is run as a command.
std::string DesktopExecValue(const std::vector<std::string> &command);

/// The whole desktop entry that runs command at log-on.
std::string AutostartEntry(const std::vector<std::string> &command);

/// Writes the entry for command into the autostart folder (creating the folder), or
/// removes it. False on failure; a missing entry counts as removed.
bool SetAutostart(bool enabled, const std::vector<std::string> &command);
