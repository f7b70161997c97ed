#pragma once
// Starting with the desktop session: the per-user XDG autostart entry "Tiko!Kiroru".

#include <string>
#include <string_view>

/// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart;
/// empty when neither is known.
std::string AutostartFolder();

/// The Exec value that runs exactly program, with no arguments: the path quoted and
/// escaped by the Desktop Entry rules, so blanks, quotes, "$", "`", "\" and "%" in it
/// stay part of the path and nothing in it is run as a command.
std::string DesktopExecValue(std::string_view program);

/// The whole desktop entry that starts program at log-on.
std::string AutostartEntry(std::string_view program);

/// Writes the entry for program into the autostart folder (creating the folder), or
/// removes it. False on failure; a missing entry counts as removed.
bool SetAutostart(bool enabled, const std::string &program);
