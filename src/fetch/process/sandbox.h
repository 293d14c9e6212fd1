// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// The download process holds itself in, as browsers and OpenSSH hold theirs: a flaw in libcurl
// or TLS met by a hostile server can open no file, no socket and no connection of its own, start
// no program and signal nothing outside. Its connections are all the program's, handed over
// connected. Each layer is applied where the kernel has it; a missing one is named in the report.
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

    // Whether the process may serve downloads: only with no new privileges and the system-call
    // filter, the layers that every kernel it runs on has. Without them it serves none.
    bool serves() const;
    // One line per missing layer, for standard error.
    std::string missingLines() const;
    // One line per layer: how it holds, or why it is missing.
    std::string details() const;
    // "no-new-privileges, ..., seccomp": the active layers, for the version output.
    std::string activeSummary() const;
};

// Confines the calling process for the rest of its life. Called while it has one thread only,
// before it reads anything from outside, with all it reads from files read already: every later
// thread inherits the confinement.
Report confine();

// For the benchmark's copy of the process, which shows what the sandbox costs: none of it but
// the one rule that taking the program's connections rests on (see confine()).
Report confineConnectsOnly();

} // namespace Sandbox
