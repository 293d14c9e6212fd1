// SPDX-License-Identifier: MIT
#include "fetch/process/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/sched.h>
#include <seccomp.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELQUIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELQUIN_ASAN 1
#endif
#endif

#ifdef VELQUIN_ASAN
// The leak check at exit stops the threads from a traced child process, which the sandbox
// forbids; under the sandbox it could only fail.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

namespace Sandbox {

namespace {

// Landlock, as the kernel's interface defines it: Debian 12's headers predate most of it.
namespace landlock {
#ifdef SYS_landlock_create_ruleset
constexpr long CreateRuleset = SYS_landlock_create_ruleset;
constexpr long RestrictSelf = SYS_landlock_restrict_self;
#else
constexpr long CreateRuleset = 444;
constexpr long RestrictSelf = 446;
#endif
constexpr unsigned CreateRulesetVersion = 1U << 0;

struct RulesetAttr
{
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0; // ABI 4
    uint64_t scoped = 0; // ABI 6
};

// Every right on files and folders the first ABI knows, execute to make symbolic links.
constexpr uint64_t FsAbi1 = (1ULL << 13) - 1;
constexpr uint64_t FsRefer = 1ULL << 13; // ABI 2
constexpr uint64_t FsTruncate = 1ULL << 14; // ABI 3
constexpr uint64_t FsIoctlDev = 1ULL << 15; // ABI 5
constexpr uint64_t FsResolveUnix = 1ULL << 16; // ABI 9
constexpr uint64_t NetBindTcp = 1ULL << 0;
constexpr uint64_t NetConnectTcp = 1ULL << 1;
constexpr uint64_t ScopeAbstractUnixSocket = 1ULL << 0; // ABI 6
constexpr uint64_t ScopeSignal = 1ULL << 1;

int abi()
{
    const long version = syscall(CreateRuleset, nullptr, 0, CreateRulesetVersion);
    return version < 0 ? 0 : int(version);
}
} // namespace landlock

void add(Report &report, std::string name, bool active, std::string detail = {})
{
    report.layers.push_back({std::move(name), active, std::move(detail)});
}

std::string errorText(int error)
{
    return std::strerror(error);
}

void limitResources(Report &report)
{
    // Lowered, never raised: a lower hard limit of the user's stays.
    const auto limit = [](int resource, rlim_t value) {
        rlimit bound {};
        if (getrlimit(resource, &bound) != 0)
            return false;
        bound.rlim_max = std::min(bound.rlim_max, value);
        bound.rlim_cur = bound.rlim_max;
        return setrlimit(resource, &bound) == 0;
    };
    // The program's downloads need a handful of descriptors: the control socket, one per
    // download and the connections.
    constexpr rlim_t MaxDescriptors = 128;
    // A process caught in a loop ends; the program starts another when it needs one.
    constexpr rlim_t MaxProcessorSeconds = 300;
    bool ok = limit(RLIMIT_CORE, 0) && limit(RLIMIT_NOFILE, MaxDescriptors)
        && limit(RLIMIT_CPU, MaxProcessorSeconds);
    std::string detail = "no core files, 128 descriptors, 300 s of processor time";
#ifdef VELQUIN_ASAN
    detail += ", no address-space cap (AddressSanitizer reserves terabytes)";
#else
    // Its measured peak is far below; a runaway allocation fails instead of growing.
    constexpr rlim_t MaxAddressSpace = 256 * 1024 * 1024;
    ok = ok && limit(RLIMIT_AS, MaxAddressSpace);
    detail += ", 256 MiB of address space";
#endif
    // RLIMIT_NPROC would count threads, which are harmless, and the user's other processes:
    // the system-call filter refuses new processes instead.
    detail += ", no processes (by the system-call filter)";
    add(report, "resource limits", ok, ok ? detail : errorText(errno));
}

// A second wall behind the system-call filter, where the kernel has it: every right on files
// and TCP ports handled, and none granted.
void applyLandlock(Report &report)
{
    const int abi = landlock::abi();
    if (abi < 1) {
        add(report, "Landlock filesystem", false, "the kernel has no Landlock (Linux 5.13)");
        add(report, "Landlock network", false, "the kernel has no Landlock (Linux 6.7)");
        return;
    }
    landlock::RulesetAttr ruleset;
    ruleset.handledAccessFs = landlock::FsAbi1;
    if (abi >= 2)
        ruleset.handledAccessFs |= landlock::FsRefer;
    if (abi >= 3)
        ruleset.handledAccessFs |= landlock::FsTruncate;
    if (abi >= 5)
        ruleset.handledAccessFs |= landlock::FsIoctlDev;
    // Local sockets by their path (the X server's, the session bus'), where the kernel governs it.
    if (abi >= 9)
        ruleset.handledAccessFs |= landlock::FsResolveUnix;
    if (abi >= 4)
        ruleset.handledAccessNet = landlock::NetBindTcp | landlock::NetConnectTcp;
    // No signals to, and no abstract sockets of (the X server's, D-Bus'), anything outside.
    if (abi >= 6)
        ruleset.scoped = landlock::ScopeAbstractUnixSocket | landlock::ScopeSignal;
    const int fd = int(syscall(landlock::CreateRuleset, &ruleset, sizeof ruleset, 0));
    if (fd < 0) {
        const std::string why = "cannot make a ruleset: " + errorText(errno);
        add(report, "Landlock filesystem", false, why);
        add(report, "Landlock network", false, why);
        return;
    }
    // No rule: nothing is granted.
    const bool restricted = syscall(landlock::RestrictSelf, fd, 0) == 0;
    const int error = errno;
    close(fd);
    const std::string version = "ABI " + std::to_string(abi);
    add(report, "Landlock filesystem", restricted,
        restricted
            ? version + ", no file or folder" + (abi >= 9 ? ", no local socket by its path" : "")
            : errorText(error));
    if (abi < 4)
        add(report, "Landlock network", false,
            "Landlock " + version + " has no network rules (Linux 6.7)");
    else
        add(report, "Landlock network", restricted,
            restricted ? std::string("no TCP connection or port")
                    + (abi >= 6 ? ", no abstract socket or signal outside" : "")
                       : errorText(error));
}

// libseccomp's SCMP_A0() and the like are C compound literals.
scmp_arg_cmp argument(unsigned index, scmp_compare compare, scmp_datum_t a, scmp_datum_t b = 0)
{
    return {index, compare, a, b};
}

// The program's connections arrive connected, yet libcurl 7.88 calls connect() on them all the
// same, and takes the "already connected" the kernel would answer for a failure. Answered "under
// way" instead (connect() never runs), libcurl waits for the socket to be writable, which a
// connected one is at once.
int passConnect(scmp_filter_ctx filter)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINPROGRESS), SCMP_SYS(connect), 0);
}

// An allow-list of what the download loop, libcurl and OpenSSL call once their files are read:
// no file is opened, no socket made, no name looked up.
bool applySeccomp(std::string &detail)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        detail = "libseccomp cannot make a filter";
        return false;
    }
    int failed = 0;
    const auto rule
        = [&](uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
              const int result = seccomp_rule_add_array(
                  filter, action, call, unsigned(conditions.size()), conditions.begin());
              failed = failed ? failed : result;
          };
    for (int call :
         {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(close),
          SCMP_SYS(fstat), SCMP_SYS(lseek), SCMP_SYS(fcntl),
          // Memory.
          SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
          SCMP_SYS(madvise),
          // Waiting, time, threads.
          SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
          SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
          SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
          SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
          SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
          SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall), SCMP_SYS(exit), SCMP_SYS(exit_group),
          SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid),
          SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(uname),
          SCMP_SYS(getrusage),
          // On sockets it was given: the program's messages with their descriptors, and the
          // connections.
          SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt),
          SCMP_SYS(sendto), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg),
          SCMP_SYS(shutdown)})
        rule(SCMP_ACT_ALLOW, call);
    // fstat() as the C library makes it: of a descriptor, not a path.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat),
         {argument(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    failed = failed ? failed : passConnect(filter);
    // Threads, harmless, never a process nor a namespace. clone3's flags are out of reach of
    // the filter: the C library falls back to clone.
    constexpr scmp_datum_t spawning = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID
        | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone),
         {argument(0, SCMP_CMP_MASKED_EQ, spawning, CLONE_THREAD)});
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    // Non-blocking mode and pending bytes; no terminal or device requests.
    for (unsigned long request : {FIONBIO, FIONREAD, TCGETS})
        rule(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), {argument(1, SCMP_CMP_EQ, request)});
    // Signals to itself only (abort, a thread's cancel).
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {argument(0, SCMP_CMP_EQ, scmp_datum_t(getpid()))});
    // Reading its own limits, never raising them.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64),
         {argument(0, SCMP_CMP_EQ, 0), argument(2, SCMP_CMP_EQ, 0)});
    // Nothing in the loop starts a program or looks into another process: only an attack does.
    for (int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)})
        rule(SCMP_ACT_KILL_PROCESS, call);
#ifdef VELQUIN_ASAN
    // The sanitizers try whether memory can be read by writing it to a pipe, and name the
    // executable in their reports.
    for (int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(readlink)})
        rule(SCMP_ACT_ALLOW, call);
#endif
    // Everything else fails with EPERM: socket() of every family, socketpair(), bind(),
    // listen(), accept(), open() and its kin, and the kernel's larger interfaces (io_uring,
    // bpf, namespaces).

    // A rule missing would leave the filter open where it should hold: all or nothing.
    if (failed == 0)
        failed = seccomp_load(filter);
    seccomp_release(filter);
    if (failed != 0) {
        detail = "cannot load the filter: " + errorText(-failed);
        return false;
    }
    detail = "allow-list, no open() or socket(); execve and ptrace end the process, the rest "
             "fails with EPERM";
    return true;
}

bool hasLayer(const Report &report, std::string_view name)
{
    return std::any_of(report.layers.begin(), report.layers.end(),
                       [name](const Layer &layer) { return layer.name == name && layer.active; });
}

void step(Report &report, std::string name, int result)
{
    add(report, std::move(name), result == 0, result == 0 ? std::string() : errorText(errno));
}

} // namespace

bool Report::serves() const
{
    return hasLayer(*this, "no-new-privileges") && hasLayer(*this, "seccomp");
}

std::string Report::missingLines() const
{
    std::string lines;
    for (const Layer &layer : layers) {
        if (!layer.active)
            lines += "velquin-fetch: sandbox: no " + layer.name + ": " + layer.detail + '\n';
    }
    return lines;
}

std::string Report::details() const
{
    std::string lines;
    for (const Layer &layer : layers)
        lines += layer.name + (layer.active ? "" : ": missing") + (layer.detail.empty() ? "" : ": ")
            + layer.detail + '\n';
    return lines;
}

std::string Report::activeSummary() const
{
    std::string summary;
    for (const Layer &layer : layers) {
        if (!layer.active)
            continue;
        if (!summary.empty())
            summary += ", ";
        summary += layer.name;
    }
    return summary.empty() ? "none" : summary;
}

Report confine()
{
    Report report;
    // Without it the filters could be escaped through a set-user-ID program; with it Landlock
    // and seccomp need no privilege.
    step(report, "no-new-privileges", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    // Not to be traced or read through /proc by the user's other processes.
    step(report, "not dumpable", prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
    // The program starts it from a thread that lives as long as the program: it ends with it.
    step(report, "parent-death signal", prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    limitResources(report);
    applyLandlock(report);
    std::string detail;
    const bool filtered = applySeccomp(detail);
    add(report, "seccomp", filtered, detail);
    return report;
}

Report confineConnectsOnly()
{
    Report report;
    step(report, "no-new-privileges", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    int failed = filter ? passConnect(filter) : -ENOMEM;
    if (failed == 0)
        failed = seccomp_load(filter);
    seccomp_release(filter);
    add(report, "seccomp", failed == 0,
        failed == 0 ? "connect() only" : "cannot load the filter: " + errorText(-failed));
    return report;
}

} // namespace Sandbox
