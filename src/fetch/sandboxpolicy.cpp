// SPDX-License-Identifier: MIT
#include "sandboxpolicy.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace Sandbox {

namespace {
constexpr std::string_view PortsOption = "--tcp-ports=";
constexpr std::string_view DeathSignalOption = "--parent-death-signal";
} // namespace

std::string Policy::portList() const
{
    std::string text;
    for (const auto &[first, last] : tcpPorts) {
        if (!text.empty())
            text += ',';
        text += std::to_string(first);
        if (last != first)
            text += '-' + std::to_string(last);
    }
    return text;
}

std::optional<Policy> Policy::fromArguments(int argc, const char *const *argv)
{
    Policy policy;
    const auto parse = [](std::string_view text, uint16_t &port) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        return error == std::errc() && end == text.data() + text.size() && port > 0;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view rest = argv[i];
        if (rest == DeathSignalOption) {
            policy.parentDeathSignal = true;
            continue;
        }
        if (!rest.starts_with(PortsOption))
            return std::nullopt;
        rest.remove_prefix(PortsOption.size());
        while (!rest.empty()) {
            const auto comma = std::min(rest.find(','), rest.size());
            const std::string_view item = rest.substr(0, comma);
            rest.remove_prefix(std::min(comma + 1, rest.size()));
            const auto dash = std::min(item.find('-'), item.size());
            uint16_t first = 0;
            uint16_t last = 0;
            if (!parse(item.substr(0, dash), first))
                return std::nullopt;
            last = first;
            if (dash < item.size() && (!parse(item.substr(dash + 1), last) || last < first))
                return std::nullopt;
            policy.tcpPorts.emplace_back(first, last);
        }
    }
    return policy;
}

std::vector<std::string> Policy::arguments() const
{
    std::vector<std::string> arguments {std::string(PortsOption) + portList()};
    if (parentDeathSignal)
        arguments.emplace_back(DeathSignalOption);
    return arguments;
}

} // namespace Sandbox
