// SPDX-License-Identifier: MIT
#pragma once

#include <sys/socket.h>

// The address spaces of the rule browsers apply to private networks, from the most open: a
// download may never lead to a more private space than the server of its first request.
enum class AddressSpace { Public, Private, Local };

// The space of an IPv4 or IPv6 socket address (IPv4 in IPv6 by its IPv4 address); any other
// family counts as this machine.
AddressSpace addressSpaceOf(const sockaddr *address);
