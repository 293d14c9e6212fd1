// SPDX-License-Identifier: MIT
// velquin-fetch: Velquin's downloads, in a process of their own. Velquin starts it with the
// control socket as descriptor 3 ("velquin-fetch --serve"); it ends when Velquin closes that
// socket. "velquin-fetch --sandbox-report" confines itself and prints the layers that hold it,
// and on standard error how each holds.
#include "fetch/process/processmain.h"
#include "fetch/process/sandbox.h"

int main(int argc, char **argv)
{
    return fetcherProcessMain(argc, argv, &Sandbox::confine);
}
