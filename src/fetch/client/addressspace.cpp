// SPDX-License-Identifier: MIT
#include "fetch/client/addressspace.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace {

AddressSpace spaceOfIPv4(uint32_t ip)
{
    const auto in = [ip](uint32_t network, int bits) {
        return (ip >> (32 - bits)) == (network >> (32 - bits));
    };
    // 0.0.0.0/8 reaches this machine too.
    if (in(0x7f000000, 8) || in(0x00000000, 8))
        return AddressSpace::Local;
    if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16))
        return AddressSpace::Private;
    return AddressSpace::Public;
}

} // namespace

AddressSpace addressSpaceOf(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return spaceOfIPv4(ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
    if (address->sa_family != AF_INET6)
        return AddressSpace::Local;
    const in6_addr &ip = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip) || IN6_IS_ADDR_V4COMPAT(&ip)) {
        const uint8_t *v4 = ip.s6_addr + 12;
        return spaceOfIPv4(uint32_t(v4[0]) << 24 | v4[1] << 16 | v4[2] << 8 | v4[3]);
    }
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip))
        return AddressSpace::Local;
    const bool uniqueLocal = (ip.s6_addr[0] & 0xfe) == 0xfc;
    if (uniqueLocal || IN6_IS_ADDR_LINKLOCAL(&ip) || IN6_IS_ADDR_SITELOCAL(&ip))
        return AddressSpace::Private;
    return AddressSpace::Public;
}
