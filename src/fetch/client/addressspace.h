// SPDX-License-Identifier: MIT
#pragma once

#include <sys/socket.h>

// The address spaces of the rule browsers apply to private networks, from the most open: a
// download may never lead to a more private space than the server of its first request.
enum class AddressSpace { Public, Private, Local };

// The space of an IPv4 or IPv6 socket address (an IPv6 form that carries an IPv4 address by the
// more private of its own range and that address); any other family counts as this machine.
AddressSpace addressSpaceOf(const sockaddr *address);
