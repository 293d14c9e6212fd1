// SPDX-License-Identifier: MIT
// velquin-fetch without its sandbox but for the rule its connections rest on: the benchmark's
// rows that show what the sandbox costs. Never installed.
#include "fetch/process/processmain.h"
#include "fetch/process/sandbox.h"

int main(int argc, char **argv)
{
    return fetcherProcessMain(argc, argv, &Sandbox::confineConnectsOnly);
}
