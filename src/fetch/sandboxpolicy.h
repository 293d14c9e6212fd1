// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Sandbox {

// What the download process may still do once confined, chosen by the program that starts it.
struct Policy
{
    // TCP ports it may connect to, as inclusive ranges; it may listen on none.
    std::vector<std::pair<uint16_t, uint16_t>> tcpPorts;
    // Killed when the thread that started it ends: asked for by a program's main thread.
    bool parentDeathSignal = false;

    // The policy that the program passes as the process's arguments: "--tcp-ports=80,443,
    // 8000-8100" and "--parent-death-signal". Nothing when the arguments hold something else.
    static std::optional<Policy> fromArguments(int argc, const char *const *argv);
    std::vector<std::string> arguments() const;
    // "80,443,8000-8100"
    std::string portList() const;
};

} // namespace Sandbox
