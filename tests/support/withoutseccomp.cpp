// SPDX-License-Identifier: MIT
// The build's velquin-fetch where the system-call filter cannot be had, as on a kernel without
// seccomp: a filter of this program's own refuses seccomp() and prctl(PR_SET_SECCOMP), then it
// becomes the fetcher, with the same arguments and descriptors.
#include <cerrno>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int, char **argv)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const scmp_arg_cmp settingFilter {0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, settingFilter) != 0
        || seccomp_load(filter) != 0)
        return 3;
    seccomp_release(filter);
    argv[0] = const_cast<char *>(VELQUIN_FETCH_PROGRAM);
    execv(VELQUIN_FETCH_PROGRAM, argv);
    return 127;
}
