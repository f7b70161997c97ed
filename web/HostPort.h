// SPDX-License-Identifier: MIT
#pragma once
// "host:port" as a person writes it, for every place that names a server: a web address, a
// proxy setting, the family server.

#include <optional>
#include <string>
#include <string_view>

/// Why a text cannot name a server.
enum class HostPortProblem {
    None,
    Blank,               ///< a space, a tab or a full-width space inside
    ControlByte,
    NoHost,              ///< nothing before the ":port"
    BadPort,             ///< not ":" and a number from 1 to 65535
    UnclosedBracket,     ///< "[" without "]"
    NotIPv6,             ///< brackets around something that is no IPv6 address
    IPv6WithoutBrackets, ///< several colons: the port could not be told from the address
    Scheme,              ///< something before "://" that the reader was not told to take
};

struct HostPort
{
    std::string host; ///< a name or an address, an IPv6 one without its brackets
    std::optional<int> port;
};

/// Reads "host", "host:port", "[v6]" or "[v6]:port". Nothing when the text cannot name a
/// server; why says what is wrong with it.
std::optional<HostPort> ReadHostPort(std::string_view text, HostPortProblem &why);

/// text without a leading "scheme://" (scheme in any letter case); nothing when it does not
/// start so.
std::optional<std::string_view> AfterScheme(std::string_view text, std::string_view scheme);

/// host:port as a request, a balloon or the log names a server, an IPv6 address in brackets.
std::string Authority(std::string_view host, int port);
