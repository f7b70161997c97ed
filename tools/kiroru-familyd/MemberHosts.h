// SPDX-License-Identifier: MIT
#pragma once
// What members write in their settings to reach this server.

#include <string>
#include <string_view>
#include <vector>

/// The addresses of this machine's network interfaces, IPv4 or IPv6 ones; IPv6 link-local
/// ones are left out, since a member would need the interface's name with them.
std::vector<std::string> MachineAddresses(bool ipv6);

/// Says which FamilyHost values reach a server listening on listen:port: the address
/// itself, or for 0.0.0.0 and :: each of the machine's addresses, the loopback ones last
/// as the ones for members on this machine; with tls, as tls:// addresses.
std::string MemberHosts(std::string_view listen, int port, const std::vector<std::string> &machineAddresses,
                        bool tls = false);
