// SPDX-License-Identifier: MIT
#pragma once
// Which proxy a web fetch goes through, read from the environment as curl reads it, and the
// request that asks a proxy for a tunnel.

#include "web/HostPort.h"
#include "web/HttpResponse.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct WebProxy
{
    /// What keeps a setting from being used.
    enum class Problem { None, Scheme, Address };

    /// The name to look up and the port to connect to.
    std::string host;
    int port = 1080;
    /// How messages and log lines name the proxy: host and port, never the credentials.
    std::string name;
    /// The Proxy-Authorization value ("Basic ..."), empty when the setting holds no user.
    std::string authorization;
    /// The variable the setting came from.
    std::string variable;
    Problem problem = Problem::None;
    /// The scheme written before "://", in lower case; "http" when none was written.
    std::string scheme = "http";

    bool operator==(const WebProxy &) const = default;
};

/// An environment variable's value; null when it is not set.
using EnvironmentLookup = std::function<const char *(const char *name)>;

/// "[http://][user[:password]@]host[:port][/]": an IPv6 address in brackets, user and password
/// percent-decoded, port 1080 when none is written. Another scheme, a port that is no port or
/// an empty host make a Problem.
WebProxy ReadProxySetting(std::string_view setting);

/// True when the no_proxy list names host: comma-separated entries, blanks around them
/// ignored; the list "*" alone names every host (a "*" among other entries names none); a name matches itself and the names under it (at a dot
/// boundary, a leading dot allowed, any letter case); an IPv4 or IPv6 address, optionally with
/// "/bits", matches the addresses of that range. A name never matches an address.
bool NoProxyLists(std::string_view list, std::string_view host);

/// The proxy for a fetch of address, none for a direct connection: http_proxy (lower case only:
/// a CGI server sets HTTP_PROXY from a request's header) for http, https_proxy or HTTPS_PROXY for
/// https, all_proxy or ALL_PROXY when the scheme's own is unset; none when no_proxy (or, when that
/// is unset, NO_PROXY) lists the host. A variable set to the empty text counts as unset.
std::optional<WebProxy> ProxyFor(const WebAddress &address, const EnvironmentLookup &lookup);

/// The request that asks a proxy for a tunnel to authority, with the proxy's credentials.
std::string BuildConnectRequest(std::string_view authority, std::string_view authorization);
