// SPDX-License-Identifier: MIT
#pragma once
// The identity hash by which the family knows this member, made so that it names no
// machine: no dictionary of host names finds it again.

#include <string>
#include <vector>

/// Where the machine's identifier is kept, in the order looked at.
inline const std::vector<std::string> kMachineIDFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

/// The machine's identifier made specific to this program, as systemd's
/// sd_id128_get_machine_app_specific makes it: HMAC-SHA256 keyed by the identifier over
/// this program's fixed identifier, cut to 128 bits and marked as a random UUID; 32
/// lower-case hex digits. Empty when none of files holds a valid identifier.
std::string AppSpecificMachineID(const std::vector<std::string> &files = kMachineIDFiles);

/// The lower-case hex MD5 of the program-specific machine identifier, or of the host name
/// where the machine has no identifier: stable across restarts and host renames, and
/// different from what any other program derives from the same identifier.
std::string MachineIdentityHash();
