// SPDX-License-Identifier: MIT
#include "web/HostPort.h"

#include "app/untTiko.h"

namespace {

/// The first problem of single bytes and characters: blanks, then control bytes.
HostPortProblem badCharacter(std::string_view text)
{
    // Only remembered, while a blank returns at once: a blank is reported even when a control byte
    // stands before it.
    bool control = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == ' ' || byte == '\t')
            return HostPortProblem::Blank;
        // Both bytes of a double-byte character are skipped together, so the second is not judged
        // as a character of its own.
        if (IsSjisLead(byte) && i + 1 < text.size()) {
            if (byte == 0x81 && text[i + 1] == '\x40') // full-width space
                return HostPortProblem::Blank;
            ++i;
            continue;
        }
        control = control || byte < 0x20 || byte == 0x7f;
    }
    return control ? HostPortProblem::ControlByte : HostPortProblem::None;
}

std::optional<int> readPort(std::string_view text)
{
    // Five digits keep value at 99999 or less, so it cannot overflow. "00080" reads as 80,
    // "000080" is refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<HostPort> ReadHostPort(std::string_view text, HostPortProblem &why)
{
    why = badCharacter(text);
    if (why != HostPortProblem::None)
        return std::nullopt;
    if (text.find("://") != std::string_view::npos) {
        why = HostPortProblem::Scheme;
        return std::nullopt;
    }
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            why = HostPortProblem::UnclosedBracket;
            return std::nullopt;
        }
        // "[::1]:80" has its bracket at 4: host becomes "::1", rest ":80" and port "80".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                why = HostPortProblem::BadPort;
                return std::nullopt;
            }
            port = rest.substr(1);
        }
        // The resolver judges the address itself; a name in brackets is a mistake.
        if (host.find(':') == std::string_view::npos) {
            why = HostPortProblem::NotIPv6;
            return std::nullopt;
        }
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            // "1::2:80" could end in a port or in one more group of the address, so it is refused
            // rather than guessed at.
            if (text.find(':', colon + 1) != std::string_view::npos) {
                why = HostPortProblem::IPv6WithoutBrackets;
                return std::nullopt;
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        // Both an empty text and ":80" end here.
        if (host.empty()) {
            why = HostPortProblem::NoHost;
            return std::nullopt;
        }
    }
    HostPort address{std::string(host), std::nullopt};
    if (port) {
        // "host:" has a port that is empty, which readPort refuses; only a text without the colon
        // leaves the port unset.
        address.port = readPort(*port);
        if (!address.port) {
            why = HostPortProblem::BadPort;
            return std::nullopt;
        }
    }
    return address;
}

std::optional<std::string_view> AfterScheme(std::string_view text, std::string_view scheme)
{
    if (text.size() < scheme.size() + 3 || text.substr(scheme.size(), 3) != "://")
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (FoldAscii(text[i]) != FoldAscii(scheme[i]))
            return std::nullopt;
    // The result points into text's own bytes and lasts no longer than they do.
    return text.substr(scheme.size() + 3);
}

std::string Authority(std::string_view host, int port)
{
    // A colon marks an IPv6 address, as ReadHostPort lets no other host contain one: "::1" with
    // 443 gives "[::1]:443".
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}
