// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <malloc.h>
#include <seccomp.h>
#include <set>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
constexpr long AddRule = SYS_landlock_add_rule;
constexpr long RestrictSelf = SYS_landlock_restrict_self;
#else
constexpr long CreateRuleset = 444;
constexpr long AddRule = 445;
constexpr long RestrictSelf = 446;
#endif
constexpr unsigned CreateRulesetVersion = 1U << 0;

struct RulesetAttr
{
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0; // ABI 4
    uint64_t scoped = 0; // ABI 6
};

enum RuleType { PathBeneath = 1, NetPort = 2 };

struct [[gnu::packed]] PathBeneathAttr
{
    uint64_t allowedAccess;
    int32_t parentFd;
};

struct NetPortAttr
{
    uint64_t allowedAccess;
    uint64_t port;
};

constexpr uint64_t FsReadFile = 1ULL << 2;
// Every right on files and folders the first ABI knows, execute to make symbolic links.
constexpr uint64_t FsAbi1 = (1ULL << 13) - 1;
constexpr uint64_t FsRefer = 1ULL << 13; // ABI 2
constexpr uint64_t FsTruncate = 1ULL << 14; // ABI 3
constexpr uint64_t FsIoctlDev = 1ULL << 15; // ABI 5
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

bool threadedResolver()
{
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    return (curl->features & CURL_VERSION_ASYNCHDNS) && curl->ares_num == 0;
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
    // download, two connections to the forum and the resolver's.
    constexpr rlim_t MaxDescriptors = 128;
    bool ok = limit(RLIMIT_CORE, 0) && limit(RLIMIT_NOFILE, MaxDescriptors);
    std::string detail = "no core files, 128 descriptors";
#ifdef VELQUIN_ASAN
    detail += ", no address-space cap (AddressSanitizer reserves terabytes)";
#else
    // The resolver's threads share the main heap: a heap of a thread's own reserves 64 MiB of
    // address space, twice that while it is made.
    mallopt(M_ARENA_MAX, 1);
    // Its measured peak is far below; a runaway allocation fails instead of growing.
    constexpr rlim_t MaxAddressSpace = 256 * 1024 * 1024;
    ok = ok && limit(RLIMIT_AS, MaxAddressSpace);
    detail += ", 256 MiB of address space";
#endif
    // RLIMIT_NPROC counts threads too, and libcurl resolves each name on a thread of its
    // own: there the system-call filter refuses new processes while threads stay allowed.
    if (threadedResolver()) {
        detail += ", processes refused by the system-call filter";
    } else {
        ok = ok && limit(RLIMIT_NPROC, 0);
        detail += ", no processes";
    }
    add(report, "resource limits", ok, ok ? detail : errorText(errno));
}

// The folders of the libraries mapped so far; those loaded later (the name service's modules,
// OpenSSL's providers) live beside them.
std::set<std::string> libraryFolders()
{
    std::set<std::string> folders;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.find(".so", slash) == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        folders.insert(path.substr(0, path.rfind('/')));
    }
    return folders;
}

// What TLS and name resolution read, and nothing else.
std::vector<std::string> readablePaths()
{
    std::vector<std::string> paths {
        // Authorities: Debian's bundle and folder, the certificates they link to, OpenSSL's
        // configuration, and other systems' places.
        "/etc/ssl", "/usr/lib/ssl", "/usr/share/ca-certificates",
        "/usr/local/share/ca-certificates", "/etc/pki", "/etc/ca-certificates",
        // Name resolution.
        "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/host.conf",
        // The dynamic loader's cache, for the name service's modules, and randomness should
        // getrandom() be missing.
        "/etc/ld.so.cache", "/dev/urandom"};
    for (const char *variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        if (const char *value = std::getenv(variable)) {
            for (std::string_view rest = value; !rest.empty();) {
                const auto colon = std::min(rest.find(':'), rest.size());
                if (colon > 0)
                    paths.emplace_back(rest.substr(0, colon));
                rest.remove_prefix(std::min(colon + 1, rest.size()));
            }
        }
    }
    for (const std::string &folder : libraryFolders())
        paths.push_back(folder);
#ifdef VELQUIN_ASAN
    // A sanitizer's report names the libraries of its stack from the process's own map.
    paths.emplace_back("/proc/self");
#endif
    return paths;
}

void applyLandlock(const Policy &policy, Report &report)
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
    for (const std::string &path : readablePaths()) {
        landlock::PathBeneathAttr rule {landlock::FsReadFile,
                                        open(path.c_str(), O_PATH | O_CLOEXEC)};
        if (rule.parentFd < 0)
            continue;
        syscall(landlock::AddRule, fd, landlock::PathBeneath, &rule, 0);
        close(rule.parentFd);
    }
    bool portsAdded = true;
    if (abi >= 4) {
        for (const auto &[first, last] : policy.tcpPorts) {
            for (unsigned port = first; port <= last; ++port) {
                const landlock::NetPortAttr rule {landlock::NetConnectTcp, port};
                portsAdded = syscall(landlock::AddRule, fd, landlock::NetPort, &rule, 0) == 0
                    && portsAdded;
            }
        }
    }
    const bool restricted = syscall(landlock::RestrictSelf, fd, 0) == 0;
    const int error = errno;
    close(fd);
    const std::string version = "ABI " + std::to_string(abi);
    add(report, "Landlock filesystem", restricted,
        restricted ? version + ", read-only: TLS authorities, resolver files, libraries"
                   : errorText(error));
    if (abi < 4)
        add(report, "Landlock network", false,
            "Landlock " + version + " has no network rules (Linux 6.7)");
    else
        add(report, "Landlock network", restricted && portsAdded,
            restricted ? (policy.tcpPorts.empty()
                              ? std::string("no TCP connections")
                              : "TCP connections to ports " + policy.portList() + " only")
                    + ", no listening"
                       : errorText(error));
}

// libseccomp's SCMP_A0() and the like are C compound literals.
scmp_arg_cmp argument(unsigned index, scmp_compare compare, scmp_datum_t a, scmp_datum_t b = 0)
{
    return {index, compare, a, b};
}

// An allow-list of what the download loop, libcurl, OpenSSL and the resolver call.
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
         {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
          SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(lseek),
          SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
          SCMP_SYS(getcwd), SCMP_SYS(fcntl), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3),
          SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(eventfd2),
          // Memory.
          SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
          SCMP_SYS(madvise),
          // Waiting, time, threads.
          SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
          SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait),
          SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
          SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(futex),
          SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
          SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
          SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
          SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall), SCMP_SYS(exit), SCMP_SYS(exit_group),
          SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid),
          SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(uname),
          SCMP_SYS(getrusage),
          // Sockets: connections, the program's messages with their descriptors, the resolver.
          SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(getsockname), SCMP_SYS(getpeername),
          SCMP_SYS(setsockopt), SCMP_SYS(getsockopt), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
          SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvmmsg),
          SCMP_SYS(shutdown)})
        rule(SCMP_ACT_ALLOW, call);

    // Files open for reading only; Landlock says which.
    const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, writing, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(open), {argument(1, SCMP_CMP_MASKED_EQ, writing, 0)});
    // Its flags out of reach of the filter: the C library falls back to openat and clone.
    for (int call : {SCMP_SYS(openat2), SCMP_SYS(clone3)})
        rule(SCMP_ACT_ERRNO(ENOSYS), call);
    // Threads for the resolver, never a process.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone),
         {argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    // Internet and local sockets, and the routing socket that address sorting reads.
    for (int family : {AF_UNIX, AF_INET, AF_INET6})
        rule(SCMP_ACT_ALLOW, SCMP_SYS(socket), {argument(0, SCMP_CMP_EQ, scmp_datum_t(family))});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(socket),
         {argument(0, SCMP_CMP_EQ, AF_NETLINK), argument(2, SCMP_CMP_EQ, NETLINK_ROUTE)});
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

    if (failed == 0)
        failed = seccomp_load(filter);
    seccomp_release(filter);
    if (failed != 0) {
        detail = "cannot load the filter: " + errorText(-failed);
        return false;
    }
    detail = "allow-list; execve and ptrace end the process, the rest fails with EPERM";
    return true;
}

} // namespace

bool Report::allActive() const
{
    return std::all_of(layers.begin(), layers.end(),
                       [](const Layer &layer) { return layer.active; });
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

Report confine(const Policy &policy)
{
    Report report;
    const auto step = [&report](std::string name, int result) {
        add(report, std::move(name), result == 0, result == 0 ? std::string() : errorText(errno));
    };
    // Without it the filters could be escaped through a set-user-ID program; with it Landlock
    // and seccomp need no privilege.
    step("no-new-privileges", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    // Not to be traced or read through /proc by the user's other processes.
    step("not dumpable", prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
    // The signal follows the thread that started the process, so only the program's main
    // thread asks for it; the closing of the control socket ends the process anyway.
    if (policy.parentDeathSignal)
        step("parent-death signal", prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    limitResources(report);
    applyLandlock(policy, report);
    std::string detail;
    const bool filtered = applySeccomp(detail);
    add(report, "seccomp", filtered, detail);
    return report;
}

} // namespace Sandbox
