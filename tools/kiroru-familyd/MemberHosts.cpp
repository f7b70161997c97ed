// SPDX-License-Identifier: MIT
#include "tools/kiroru-familyd/MemberHosts.h"

#include "family/untCommuni.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

// The test is on the text, so it relies on the usual written form. Every IPv4 address that begins
// with 127 is loopback, while IPv6 has the single address ::1.
bool isLoopback(std::string_view address)
{
    return address.starts_with("127.") || address == "::1";
}

std::string familyHost(const std::string &address, int port, bool tls)
{
    // Only an IPv6 address contains a colon, and the brackets keep its colons apart from the one
    // before the port: ::1 on a port 7000 that is not the default becomes [::1]:7000.
    std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    // Each scheme has its own default port, so the same port can be left out with tls and written
    // without it, or the other way round.
    if (port != (tls ? kFamilyTlsPort : kFamilyPort))
        host += ":" + std::to_string(port);
    return std::string("FamilyHost=") + (tls ? "tls://" : "") + host;
}

std::string joined(const std::vector<std::string> &hosts)
{
    std::string text;
    for (const std::string &host : hosts)
        text += (text.empty() ? "" : " or ") + host;
    return text;
}

} // namespace

std::vector<std::string> MachineAddresses(bool ipv6)
{
    std::vector<std::string> addresses;
    ifaddrs *list = nullptr;
    // On failure the result is empty, the same as for a machine with no fitting address.
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != (ipv6 ? AF_INET6 : AF_INET))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ipv6) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr))
                continue;
            inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
        } else {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr, text, sizeof text);
        }
        // An address held by two interfaces is listed once, in the place where it first came up.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

std::string MemberHosts(std::string_view listen, int port, const std::vector<std::string> &machineAddresses, bool tls)
{
    std::vector<std::string> addresses = machineAddresses;
    // A server bound to one address is reached only there, so that address replaces the whole
    // machine list.
    if (listen != "0.0.0.0" && listen != "::")
        addresses = {std::string(listen)};
    std::vector<std::string> others;
    std::vector<std::string> here;
    for (const std::string &address : addresses)
        (isLoopback(address) ? here : others).push_back(familyHost(address, port, tls));
    // This choice is offered only next to a loopback address, without tls and on the default port.
    if (!here.empty() && !tls && port == kFamilyPort)
        here.emplace_back("local=1");
    std::string text;
    if (!others.empty())
        text = "members use " + joined(others);
    // The wording depends on whether other addresses came first; with neither group the text stays
    // empty.
    if (!here.empty())
        text += (text.empty() ? "members on this machine use " : "; on this machine ") + joined(here);
    return text;
}
