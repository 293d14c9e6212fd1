// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/sandbox.h"

// velquin-fetch from its start to its end: the checks of how it was started, the set-up that
// reads files, the confinement, then the downloads until the program closes the control socket.
// The confinement is the caller's: the real process's whole sandbox, or the benchmark's copy's
// rule for the connections alone, which shows what the rest costs.
int fetcherProcessMain(int argc, char **argv, Sandbox::Report (*confine)());
