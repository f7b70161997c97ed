// SPDX-License-Identifier: MIT
#include "web/Proxy.h"

#include "app/untTiko.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

int HexValue(char c)
{
    // Returns -1 for a character that is no hexadecimal digit, which PercentDecode uses as its
    // test.
    if (c >= '0' && c <= '9')
        return c - '0';
    c = FoldAscii(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at its end is kept. "%40" gives 4 * 16 +
        // 0 = 64, the "@". Decoded bytes are not read again: "%2540" becomes "%40".
        const int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes form a 24-bit group, written as four 6-bit indexes: "a:b" is 0x613A62, which
    // splits into 24, 19, 41, 34 and gives "YTpi". A last group of one byte ends in "==", one of
    // two bytes in "=".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

/// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress
{
    std::array<unsigned char, 16> bytes{};
    std::size_t size = 0;
};

std::optional<IpAddress> ReadIp(std::string_view text)
{
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.size = 4;
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.size = 16;
        return address;
    }
    return std::nullopt;
}

/// entry is an address, optionally "/bits"; without bits the whole address must match.
bool InRange(const IpAddress &host, std::string_view entry)
{
    const std::size_t slash = entry.find('/');
    const std::optional<IpAddress> network = ReadIp(entry.substr(0, slash));
    // An IPv4 host never matches an IPv6 entry or the reverse; an entry that is a name matches no
    // address.
    if (!network || network->size != host.size)
        return false;
    std::size_t bits = host.size * 8;
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        // Three digits are enough for 128 and keep the sum below small.
        if (digits.empty() || digits.size() > 3)
            return false;
        bits = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
            bits = bits * 10 + static_cast<std::size_t>(c - '0');
        }
        if (bits > host.size * 8)
            return false;
    }
    // Whole bytes are compared first, then the bits left over. For "/20" that is 2 bytes and 4
    // bits with the mask 0xF0: third bytes 16 and 31 agree, 16 and 32 do not.
    const std::size_t whole = bits / 8;
    if (std::memcmp(host.bytes.data(), network->bytes.data(), whole) != 0)
        return false;
    const unsigned rest = bits % 8;
    // Also keeps the index below in bounds: with 128 bits whole is 16, one past the array.
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (host.bytes[whole] & mask) == (network->bytes[whole] & mask);
}

/// A name matches itself and every name under it.
bool NameMatches(std::string_view host, std::string_view entry)
{
    // One dot at either end is ignored, so ".lan", "lan." and "lan" mean the same.
    if (!entry.empty() && entry.front() == '.')
        entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.')
        entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size())
        return false;
    if (entry.size() == host.size())
        return EqualNoCase(host, entry);
    // The dot before the suffix is required: "b.lan" matches "a.b.lan" but not "ab.lan".
    return host[host.size() - entry.size() - 1] == '.' && EqualNoCase(host.substr(host.size() - entry.size()), entry);
}

} // namespace

WebProxy ReadProxySetting(std::string_view setting)
{
    WebProxy proxy;
    setting = Trim(setting);
    const std::size_t separator = setting.find("://");
    if (separator != std::string_view::npos) {
        proxy.scheme = FoldAscii(setting.substr(0, separator));
        setting.remove_prefix(separator + 3);
        if (proxy.scheme != "http")
            proxy.problem = WebProxy::Problem::Scheme;
    }
    // Credentials end at the last "@", even where a "/" or "#" written into them unencoded
    // would end an address: none of them may show in the proxy's name.
    const std::size_t at = setting.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = setting.substr(0, at);
        const std::size_t colon = user.find(':');
        proxy.authorization = "Basic " + Base64(PercentDecode(user.substr(0, colon)) + ":" +
                                                (colon == std::string_view::npos ? std::string()
                                                                                 : PercentDecode(user.substr(colon + 1))));
        setting.remove_prefix(at + 1);
    }
    setting = setting.substr(0, setting.find_first_of("/?#"));
    HostPortProblem why = HostPortProblem::None;
    if (const std::optional<HostPort> read = ReadHostPort(setting, why)) {
        proxy.host = read->host;
        proxy.port = read->port.value_or(proxy.port);
        proxy.name = Authority(proxy.host, proxy.port);
    } else {
        if (proxy.problem == WebProxy::Problem::None)
            proxy.problem = WebProxy::Problem::Address;
        proxy.name = std::string(setting);
    }
    return proxy;
}

bool NoProxyLists(std::string_view list, std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // As curl has it: "*" covers every host only as the whole list.
    if (list == "*")
        return true;
    const std::optional<IpAddress> address = ReadIp(host);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string entry(Trim(list.substr(0, comma)));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        // "[v6]" or "[v6]/bits", as an address is written in a URL.
        if (const std::size_t close = entry.find(']'); entry.starts_with('[') && close != std::string::npos)
            entry = entry.substr(1, close - 1) + entry.substr(close + 1);
        if (address ? InRange(*address, entry) : NameMatches(host, entry))
            return true;
    }
    return false;
}

// Empty means a direct connection. The first variable with a value wins, the one for the scheme
// before all_proxy; a variable set to nothing counts as unset.
std::optional<WebProxy> ProxyFor(const WebAddress &address, const EnvironmentLookup &lookup)
{
    const auto value = [&lookup](const char *name) -> std::string_view {
        const char *text = lookup(name);
        return text ? text : "";
    };
    std::optional<std::string_view> setting;
    std::string variable;
    const auto take = [&](const char *name) {
        if (!setting && !value(name).empty()) {
            setting = value(name);
            variable = name;
        }
    };
    if (address.tls) {
        take("https_proxy");
        take("HTTPS_PROXY");
    } else {
        // HTTP_PROXY in capitals is not read: under CGI that name carries a request's Proxy
        // header.
        take("http_proxy");
    }
    take("all_proxy");
    take("ALL_PROXY");
    if (!setting)
        return std::nullopt;
    // The two lists are not merged: NO_PROXY counts only when no_proxy is unset or empty.
    const std::string_view noProxy = !value("no_proxy").empty() ? value("no_proxy") : value("NO_PROXY");
    if (NoProxyLists(noProxy, address.host))
        return std::nullopt;
    WebProxy proxy = ReadProxySetting(*setting);
    proxy.variable = std::move(variable);
    return proxy;
}

// The authorization is the whole field value, "Basic " included, as ReadProxySetting builds it.
std::string BuildConnectRequest(std::string_view authority, std::string_view authorization)
{
    std::string request;
    request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(authority).append("\r\n");
    if (!authorization.empty())
        request.append("Proxy-Authorization: ").append(authorization).append("\r\n");
    request.append("\r\n");
    return request;
}
