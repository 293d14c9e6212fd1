// SPDX-License-Identifier: MIT
#include "fetch/client/addressspace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <span>
#include <vector>

namespace {

using enum AddressSpace;

// How an IPv6 range carries an IPv4 address: such an address leads wherever the IPv4 one does,
// so it counts as the more private of the two.
enum class Carries {
    Nothing,
    Last32Bits,
    // 6to4: the IPv4 address of the site's router follows 2002::/16.
    Bits16To47,
    // Teredo: the server's IPv4 address in bits 32 to 63, the client's mapped one inverted in the
    // last 32 bits.
    TeredoAddresses,
};

struct Range
{
    const char *network;
    int prefixLength;
    AddressSpace space;
    Carries carries = Carries::Nothing;
};

// The blocks of the IANA IPv4 and IPv6 Special-Purpose Address Registries that are not globally
// reachable, and multicast; every other address is public. The most specific range an address
// lies in decides.
//
// The documentation blocks (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32,
// 3fff::/20) are not globally reachable either, but they stay public: no network routes them, and
// the tests stand their public servers there.
//
// A globally reachable entry inside a block that is not (192.0.0.9 and 192.0.0.10 in
// 192.0.0.0/24; the anycast addresses, AMT, AS112, ORCHIDv2 and DETs in 2001::/23) is no hole in
// it: none of them is a web server, and the anycast ones are answered by the nearest gateway,
// which may be the user's own router. Only Teredo, which carries addresses, is judged apart.
constexpr Range IPv4Ranges[] = {
    {"0.0.0.0", 8, Local}, // "this network": connecting to it reaches this machine
    {"127.0.0.0", 8, Local},
    {"10.0.0.0", 8, Private},
    {"100.64.0.0", 10, Private}, // shared: carrier-grade NAT, overlay VPNs
    {"169.254.0.0", 16, Private},
    {"172.16.0.0", 12, Private},
    {"192.0.0.0", 24, Private}, // IETF protocol assignments
    {"192.168.0.0", 16, Private},
    {"198.18.0.0", 15, Private}, // benchmarking
    {"224.0.0.0", 4, Private}, // multicast
    {"240.0.0.0", 4, Private}, // reserved
    {"255.255.255.255", 32, Private}, // limited broadcast
};

constexpr Range IPv6Ranges[] = {
    {"::", 128, Local},
    {"::1", 128, Local},
    {"::", 96, Public, Carries::Last32Bits}, // IPv4-compatible, deprecated
    {"::ffff:0:0", 96, Public, Carries::Last32Bits}, // IPv4-mapped
    {"64:ff9b::", 96, Public, Carries::Last32Bits}, // NAT64's well-known prefix
    // NAT64 in the operator's own network; its IPv4 address is where the usual /96 out of this
    // prefix puts it.
    {"64:ff9b:1::", 48, Private, Carries::Last32Bits},
    {"100::", 64, Private}, // discard-only
    {"100:0:0:1::", 64, Private}, // dummy prefix
    {"2001::", 23, Private}, // IETF protocol assignments
    // A Teredo client here would send to both of its addresses.
    {"2001::", 32, Public, Carries::TeredoAddresses},
    {"2002::", 16, Public, Carries::Bits16To47},
    {"5f00::", 16, Private}, // SRv6 segment identifiers
    {"fc00::", 7, Private}, // unique local
    {"fe80::", 10, Private}, // link-local
    {"fec0::", 10, Private}, // site-local: deprecated, yet older sites still number with it
    {"ff00::", 8, Private}, // multicast
};

template<std::size_t Bytes> struct ParsedRange
{
    std::array<uint8_t, Bytes> network;
    const Range *range;
};

template<std::size_t Bytes>
std::vector<ParsedRange<Bytes>> parsed(int family, std::span<const Range> ranges)
{
    std::vector<ParsedRange<Bytes>> table;
    for (const Range &range : ranges) {
        ParsedRange<Bytes> entry {{}, &range};
        [[maybe_unused]] const int valid = inet_pton(family, range.network, entry.network.data());
        assert(valid == 1);
        table.push_back(entry);
    }
    return table;
}

template<std::size_t Bytes>
bool inPrefix(const uint8_t *address, const std::array<uint8_t, Bytes> &network, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(address, network.data(), std::size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    const auto mask = uint8_t(0xff << (8 - rest));
    return rest == 0 || (address[whole] & mask) == (network[std::size_t(whole)] & mask);
}

template<std::size_t Bytes>
const Range *mostSpecific(const uint8_t *address, const std::vector<ParsedRange<Bytes>> &table)
{
    const Range *found = nullptr;
    for (const ParsedRange<Bytes> &entry : table) {
        if (inPrefix(address, entry.network, entry.range->prefixLength)
            && (!found || entry.range->prefixLength > found->prefixLength))
            found = entry.range;
    }
    return found;
}

// The four bytes of an IPv4 address, in network order.
AddressSpace spaceOfIPv4(const uint8_t *ip)
{
    static const auto table = parsed<4>(AF_INET, IPv4Ranges);
    const Range *range = mostSpecific(ip, table);
    return range ? range->space : Public;
}

AddressSpace spaceOfIPv6(const uint8_t *ip)
{
    static const auto table = parsed<16>(AF_INET6, IPv6Ranges);
    const Range *range = mostSpecific(ip, table);
    if (!range)
        return Public;
    switch (range->carries) {
    case Carries::Nothing:
        return range->space;
    case Carries::Last32Bits:
        return std::max(range->space, spaceOfIPv4(ip + 12));
    case Carries::Bits16To47:
        return std::max(range->space, spaceOfIPv4(ip + 2));
    case Carries::TeredoAddresses: {
        std::array<uint8_t, 4> client;
        std::transform(ip + 12, ip + 16, client.begin(),
                       [](uint8_t byte) { return uint8_t(~byte); });
        return std::max({range->space, spaceOfIPv4(ip + 4), spaceOfIPv4(client.data())});
    }
    }
    return Local;
}

} // namespace

AddressSpace addressSpaceOf(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const in_addr &ip = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
        return spaceOfIPv4(reinterpret_cast<const uint8_t *>(&ip.s_addr));
    }
    if (address->sa_family == AF_INET6)
        return spaceOfIPv6(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr);
    return Local;
}
