// SPDX-License-Identifier: MIT
#pragma once

#include "sandboxpolicy.h"

#include <string>
#include <vector>

// The download process holds itself in, as browsers and OpenSSH hold theirs: a flaw in libcurl,
// TLS or the resolver met by a hostile server can read no file but what TLS and name
// resolution read, write none, start no program and connect to no port but the forum's.
// Each layer is applied where the kernel has it; a missing one is named in the report.
namespace Sandbox {

struct Layer
{
    std::string name;
    bool active = false;
    std::string detail; // why it is missing, or how it is held
};

struct Report
{
    std::vector<Layer> layers;

    bool allActive() const;
    // One line per missing layer, for standard error.
    std::string missingLines() const;
    // One line per layer: how it holds, or why it is missing.
    std::string details() const;
    // "no-new-privileges, ..., seccomp": the active layers, for the version output.
    std::string activeSummary() const;
};

// Confines the calling process for the rest of its life. Called while it has one thread only,
// before it reads anything from outside: every later thread inherits the confinement.
Report confine(const Policy &policy);

} // namespace Sandbox
