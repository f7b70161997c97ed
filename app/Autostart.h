// SPDX-License-Identifier: MIT
#pragma once
// Starting with the desktop session: one per-user XDG autostart entry for each profile.

#include "app/FileReplace.h"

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

/// The entry's name for a profile: "Tiko!Kiroru" for the default one (no --dir), so an
/// entry made before profiles had their own keeps working; for the folder --dir names,
/// "Tiko!Kiroru-" and the first 8 hex digits of the folder's MD5, the same at every start.
std::string AutostartEntryName(std::string_view dirOption);

/// Where the entry of the profile dirOption (empty: the default one) is; empty when no
/// autostart folder is known.
std::string AutostartEntryPath(std::string_view dirOption);

/// The whole desktop entry that starts program with the profile dirOption at log-on. It is
/// skipped once program is gone (TryExec); a --dir profile's Name and Comment say which
/// folder it starts.
std::string AutostartEntry(std::string_view program, std::string_view dirOption);

/// Writes the entry of the profile into the autostart folder (creating the folder), or
/// removes it; a missing entry counts as removed.
FileResult SetAutostart(bool enabled, std::string_view program, std::string_view dirOption);

/// The profile's entry is in the autostart folder.
bool AutostartExists(std::string_view dirOption);
