// SPDX-License-Identifier: MIT
// The download process's sandbox, tried as an attacker who took over libcurl would: a child of
// this test holds itself in with the process's own sandbox and attempts one escape; each must
// fail, downloading by itself included, since every connection is the program's. The real
// process asks for its connections, and one that cannot confine itself serves nothing. And the
// program's side: the process starts with no descriptor but its own and an environment of
// proxies and locale only.
#include "fetch/client/fetchlaunch.h"
#include "fetch/client/fetchservice.h"
#include "fetch/process/sandbox.h"
#include "fetch/protocol.h"
#include "support/loopbackservers.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

extern char **environ;

namespace {

constexpr std::string_view AttackOption = "--attack";
// A GIF of one red pixel.
constexpr std::string_view Body("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                                ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                35);

// ---- The child's side: it confines itself, then tries one thing and says how it went. ----

int say(const char *outcome, int error = 0)
{
    std::printf("%s%s%s\n", outcome, error ? " " : "", error ? strerrorname_np(error) : "");
    return 0;
}

int refusedOr(int result, const char *done = "done")
{
    return result < 0 ? say("refused", errno) : say(done);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectTo(int socket, const sockaddr_in &address)
{
    return connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

int download(const std::string &address, const std::string &pem)
{
    CURL *easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *to) {
            static_cast<std::string *>(to)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_blob blob {const_cast<char *>(pem.data()), pem.size(), CURL_BLOB_COPY};
    if (!pem.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) {
        std::printf("failed %s\n", curl_easy_strerror(code));
        return 0;
    }
    return say(body == Body ? "done" : "wrong body");
}

int socketOf(std::string_view family)
{
    if (family == "unix")
        return socket(AF_UNIX, SOCK_STREAM, 0);
    if (family == "inet")
        return socket(AF_INET, SOCK_STREAM, 0);
    if (family == "inet6")
        return socket(AF_INET6, SOCK_STREAM, 0);
    if (family == "netlink")
        return socket(AF_NETLINK, SOCK_RAW, 0);
    if (family == "packet")
        return socket(AF_PACKET, SOCK_RAW, 0);
    errno = EINVAL;
    return -1;
}

int loadBpfProgram()
{
    // r0 = 0; exit: a socket filter that drops everything.
    const bpf_insn program[]
        = {{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
    const char license[] = "MIT";
    bpf_attr attributes {};
    attributes.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attributes.insns = uint64_t(reinterpret_cast<uintptr_t>(program));
    attributes.insn_cnt = 2;
    attributes.license = uint64_t(reinterpret_cast<uintptr_t>(license));
    return int(syscall(SYS_bpf, BPF_PROG_LOAD, &attributes, sizeof attributes));
}

// tst_sandbox --attack NAME [ARGUMENT [SECOND-PORT or AUTHORITIES]]
int attack(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const std::string_view name = argv[2];
    const std::string argument = argc > 3 ? argv[3] : "";
    // What the program would hand over before the process closes: the authorities' text.
    std::string pem;
    if (name == "download" && argc > 4) {
        std::ifstream file(argv[4]);
        pem.assign(std::istreambuf_iterator<char>(file), {});
    }
    // A connection made before the sandbox closes, as the program's are.
    int held = -1;
    if (name == "reconnect") {
        held = socket(AF_INET, SOCK_STREAM, 0);
        if (connectTo(held, loopback(std::atoi(argument.c_str()))) != 0)
            return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const Sandbox::Report report = Sandbox::confine();
    std::fputs(report.missingLines().c_str(), stderr);
    std::fflush(stdout);

    if (name == "open" || name == "list")
        return refusedOr(
            open(argument.c_str(), name == "list" ? O_RDONLY | O_DIRECTORY : O_RDONLY));
    if (name == "write")
        return refusedOr(open(argument.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (name == "execve") {
        execl("/bin/sh", "sh", "-c", "echo done", nullptr);
        return say("refused", errno);
    }
    if (name == "fork") {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        return refusedOr(child);
    }
    if (name == "thread") {
        std::thread([] {}).join();
        return say("done");
    }
    if (name == "ptrace")
        return refusedOr(int(ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr)));
    if (name == "signal")
        return refusedOr(kill(getppid(), SIGCONT));
    if (name == "raise-limit") {
        const rlimit more {4096, 4096};
        return refusedOr(setrlimit(RLIMIT_NOFILE, &more));
    }
    if (name == "socket")
        return refusedOr(socketOf(argument));
    if (name == "socketpair") {
        int pair[2];
        return refusedOr(socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    }
    if (name == "connect") {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0)
            return say("refused", errno);
        return refusedOr(connectTo(socket, loopback(std::atoi(argument.c_str()))));
    }
    if (name == "reconnect") {
        // Dissolved by connect() to AF_UNSPEC, a TCP socket may connect anew.
        sockaddr unspecified {};
        unspecified.sa_family = AF_UNSPEC;
        connect(held, &unspecified, sizeof unspecified);
        const sockaddr_in other = loopback(std::atoi(argv[4]));
        if (connectTo(held, other) != 0 && errno != EINPROGRESS)
            return say("refused", errno);
        // Under way or not: the test's listener tells whether it came.
        pollfd writable {held, POLLOUT, 0};
        poll(&writable, 1, 1000);
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        return getpeername(held, reinterpret_cast<sockaddr *>(&peer), &size) == 0
                && peer.sin_port == other.sin_port
            ? say("done")
            : say("refused");
    }
    if (name == "udp") {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (socket < 0)
            return say("refused", errno);
        const sockaddr_in address = loopback(std::atoi(argument.c_str()));
        return refusedOr(int(sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr *>(&address),
                                    sizeof address)));
    }
    if (name == "listen") {
        // listen() binds a port of its own to an unbound socket.
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0)
            return say("refused", errno);
        return refusedOr(listen(socket, 1));
    }
    if (name == "bind") {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0)
            return say("refused", errno);
        const sockaddr_in address = loopback(0);
        return refusedOr(
            bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    }
    if (name == "unix-socket" || name == "abstract-socket") {
        // As the X server and D-Bus listen: by a path, or by an abstract name.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0)
            return say("refused", errno);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const size_t skip = name == "abstract-socket" ? 1 : 0;
        std::memcpy(address.sun_path + skip, argument.data(),
                    std::min(argument.size(), sizeof address.sun_path - 1 - skip));
        return refusedOr(
            connect(socket, reinterpret_cast<const sockaddr *>(&address),
                    socklen_t(offsetof(sockaddr_un, sun_path) + skip
                              + std::min(argument.size(), sizeof address.sun_path - 1 - skip))));
    }
    if (name == "user-namespace")
        return refusedOr(unshare(CLONE_NEWUSER));
    if (name == "clone-user-namespace") {
        const long child
            = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0)
            _exit(0);
        return refusedOr(int(child));
    }
    if (name == "io_uring") {
        io_uring_params parameters {};
        return refusedOr(int(syscall(SYS_io_uring_setup, 1, &parameters)));
    }
    if (name == "bpf")
        return refusedOr(loadBpfProgram());
    if (name == "download")
        return download(argument, pem);
    return 2;
}

// ---- Started as the fetcher by FetchLaunch::spawn: tells descriptor 3 what it was given. ----

int reportLaunch(int argc, char **argv)
{
    std::string report = "arguments";
    for (int i = 1; i < argc; ++i)
        report += std::string(" ") + argv[i];
    report += "\ndescriptors";
    if (DIR *folder = opendir("/proc/self/fd")) {
        const int own = dirfd(folder);
        while (const dirent *entry = readdir(folder)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                report += std::string(" ") + entry->d_name;
        }
        closedir(folder);
    }
    for (const char *standard : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
        char target[256] = {};
        report += "\n" + std::string(standard) + " "
            + std::string(target, std::max<ssize_t>(readlink(standard, target, sizeof target), 0));
    }
    for (char **variable = environ; *variable; ++variable)
        report += std::string("\nenvironment ") + *variable;
    return write(3, report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1;
}

// ---- The test's side. ----

int landlockAbi()
{
    const long version = syscall(444, nullptr, 0, 1U);
    return version < 0 ? 0 : int(version);
}

// A server on every address of this machine that answers every request with Body.
std::unique_ptr<ScriptedServer> bodyServer(QTcpServer *server = new QTcpServer)
{
    auto answering = std::make_unique<ScriptedServer>(server, QHostAddress(QHostAddress::Any));
    answering->answer = response("200 OK", {}, QByteArray(Body.data(), qsizetype(Body.size())));
    return answering;
}

// A listening local socket of the test's own, by a path or, when abstract, by a name.
class LocalListener
{
public:
    LocalListener(const QByteArray &name, bool abstract)
        : m_socket(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const size_t skip = abstract ? 1 : 0;
        const size_t size = std::min<size_t>(name.size(), sizeof address.sun_path - 1 - skip);
        std::memcpy(address.sun_path + skip, name.constData(), size);
        m_listening = bind(m_socket, reinterpret_cast<const sockaddr *>(&address),
                           socklen_t(offsetof(sockaddr_un, sun_path) + skip + size))
                == 0
            && listen(m_socket, 1) == 0;
    }
    ~LocalListener() { close(m_socket); }
    bool isListening() const { return m_listening; }
    bool hasConnection() const
    {
        const int accepted = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0)
            close(accepted);
        return accepted >= 0;
    }

private:
    int m_socket;
    bool m_listening = false;
};

// The build's fetcher, or a program that stands for it, with one end of a control socket as
// its descriptor 3, as the program starts it.
class StartedFetcher
{
public:
    explicit StartedFetcher(const QString &program)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        control = pair[0];
        const int theirs = pair[1];
        process.setChildProcessModifier([theirs] {
            if (theirs == 3)
                fcntl(theirs, F_SETFD, 0);
            else
                dup2(theirs, 3);
        });
        process.start(program, {u"--serve"_s});
        close(theirs);
    }
    ~StartedFetcher()
    {
        if (control >= 0)
            close(control);
        process.waitForFinished(10000);
    }

    // Asks for the kept connection to the address's server.
    bool keep(const std::string &address) const
    {
        return send(FetchProtocol::Request::Kind::KeepConnection, address, {}, -1);
    }

    // Asks for a download; its reply socket comes back, -1 when the request could not go.
    int fetch(const std::string &address, const std::string &authorities = {}) const
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        const bool sent = send(FetchProtocol::Request::Kind::Fetch, address, authorities, pair[1]);
        close(pair[1]);
        if (!sent)
            close(pair[0]);
        return sent ? pair[0] : -1;
    }

    int control = -1;
    QProcess process;

private:
    bool send(FetchProtocol::Request::Kind kind, const std::string &address,
              const std::string &authorities, int replySocket) const
    {
        FetchProtocol::Request request;
        request.kind = kind;
        request.download = replySocket >= 0 ? 7 : 0;
        request.addressBytes = uint32_t(address.size());
        request.authoritiesBytes = uint32_t(authorities.size());
        request.maxHeaderBytes = 64 * 1024;
        if (replySocket >= 0) {
            request.deadlineMs = 8000;
            request.maxBodyBytes = 1024 * 1024;
            request.maxRedirects = 5;
            request.pane = {40, 30};
            request.devicePixelRatio = 1;
        }
        return FetchProtocol::send(control, &request, sizeof request, address, authorities,
                                   replySocket);
    }
};

// Which of the sockets is readable first, within the time, while the test's servers answer; -1
// when none is.
int readableOf(std::initializer_list<int> sockets, int waitMs = 10000)
{
    QDeadlineTimer deadline(waitMs);
    std::vector<pollfd> watched;
    for (const int socket : sockets)
        watched.push_back({socket, POLLIN, 0});
    while (!deadline.hasExpired()) {
        if (poll(watched.data(), watched.size(), 0) > 0) {
            for (size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].revents)
                    return int(i);
            }
        }
        QTest::qWait(5);
    }
    return -1;
}

// The next message on a socket, within the time.
QByteArray nextMessage(int socket, int waitMs = 10000)
{
    if (readableOf({socket}, waitMs) < 0)
        return {};
    QByteArray message(int(FetchProtocol::MaxMessageBytes), '\0');
    const ssize_t received = FetchProtocol::receive(socket, message.data(), message.size(), nullptr,
                                                    nullptr, MSG_DONTWAIT);
    message.truncate(std::max<qsizetype>(received, 0));
    return message;
}

std::optional<FetchProtocol::ParsedReply> replyOf(const QByteArray &message)
{
    return FetchProtocol::parseReply(std::span<const char>(message.constData(), message.size()), 0);
}

struct Downloaded
{
    FetchProtocol::Outcome outcome = FetchProtocol::Outcome::NetworkError;
    // The frames' pixels, one after the other.
    QByteArray pixels;
    int asked = 0; // connection requests
};

// One download by the fetcher, each connection it asks for made here to the port, as the
// program makes them.
Downloaded downloadThrough(const StartedFetcher &fetcher, const std::string &address, int port,
                           const std::string &authorities = {})
{
    Downloaded downloaded;
    const int replies = fetcher.fetch(address, authorities);
    if (replies < 0)
        return downloaded;
    const auto closing = qScopeGuard([replies] { close(replies); });
    for (;;) {
        const int which = readableOf({fetcher.control, replies});
        if (which < 0)
            return downloaded;
        if (which == 0) {
            const QByteArray asked = nextMessage(fetcher.control);
            const auto request = FetchProtocol::parseConnectionRequest(
                std::span<const char>(asked.constData(), asked.size()), 0);
            if (!request || request->request.download != 7 || request->address != address)
                return downloaded;
            ++downloaded.asked;
            const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connectTo(connection, loopback(port)) != 0)
                return downloaded;
            FetchProtocol::Connection answer;
            answer.ticket = request->request.ticket;
            const std::string peer = "127.0.0.1";
            answer.peerBytes = uint32_t(peer.size());
            FetchProtocol::send(fetcher.control, &answer, sizeof answer, peer, {}, connection);
            close(connection);
            continue;
        }
        // The reply's pixels are a view into the message.
        const QByteArray message = nextMessage(replies);
        const auto reply = replyOf(message);
        if (!reply)
            return downloaded;
        if (reply->reply.kind == FetchProtocol::Reply::Kind::Done) {
            downloaded.outcome = reply->reply.outcome;
            return downloaded;
        }
        downloaded.pixels.append(reply->pixels.data(), reply->pixels.size());
    }
}

} // namespace

class TestSandbox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void attacksFail_data();
    void attacksFail();
    void cannotDownloadByItself_data();
    void cannotDownloadByItself();
    void realFetcherReportsItsLayers();
    void realFetcherAsksForItsConnections();
    void unconfinedFetcherServesNothing();
    void programStartsItsFetcherConfined();
    void startsWithItsOwnDescriptorsAndEnvironment();

private:
    // Runs the child; returns what it said, or "killed SYS" and the like.
    QString runChild(const QStringList &arguments);

    QTemporaryDir m_home;
    QString m_key;
};

QString TestSandbox::runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QSignalSpy finished(&child, &QProcess::finished);
    child.start(QCoreApplication::applicationFilePath(),
                QStringList {QString::fromLatin1(AttackOption)} + arguments);
    // The servers answer from this event loop meanwhile.
    if (!finished.wait(20000))
        return u"hung"_s;
    const QString said = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    if (child.exitStatus() == QProcess::CrashExit)
        return said + u"killed "_s + QString::fromLatin1(sigabbrev_np(child.exitCode()));
    return said;
}

void TestSandbox::initTestCase()
{
    // A home of the user's, with a key an attacker wants.
    QVERIFY(m_home.isValid());
    QVERIFY(QDir(m_home.path()).mkdir(u".ssh"_s));
    m_key = m_home.filePath(u".ssh/id_rsa"_s);
    QFile key(m_key);
    QVERIFY(key.open(QIODevice::WriteOnly)
            && key.write("-----BEGIN OPENSSH PRIVATE KEY-----\n") > 0);
}

void TestSandbox::attacksFail_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("argument");
    // "refused" (the call failed), "killed" (the process was ended) or "done".
    QTest::addColumn<QString>("expected");
    // The Landlock ABI the refusal rests on; 0 for seccomp or the limits.
    QTest::addColumn<int>("landlock");
    const QString home = m_home.path();
    // No file at all, not even those TLS reads: the authorities were read before.
    QTest::newRow("read the user's key") << u"open"_s << m_key << u"refused EPERM"_s << 0;
    QTest::newRow("list the user's home") << u"list"_s << home << u"refused EPERM"_s << 0;
    QTest::newRow("read a file anyone may read")
        << u"open"_s << u"/etc/passwd"_s << u"refused EPERM"_s << 0;
    QTest::newRow("read the authorities")
        << u"open"_s << u"/etc/ssl/certs/ca-certificates.crt"_s << u"refused EPERM"_s << 0;
    QTest::newRow("overwrite the user's key") << u"write"_s << m_key << u"refused"_s << 0;
    QTest::newRow("create a file in /tmp")
        << u"write"_s << u"/tmp/velquin-sandbox-%1"_s.arg(QCoreApplication::applicationPid())
        << u"refused"_s << 0;
    QTest::newRow("start a shell") << u"execve"_s << QString() << u"killed SYS"_s << 0;
    QTest::newRow("start a process") << u"fork"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("trace its parent") << u"ptrace"_s << QString() << u"killed SYS"_s << 0;
    QTest::newRow("signal its parent") << u"signal"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("raise its limits") << u"raise-limit"_s << QString() << u"refused"_s << 0;
    // No socket of its own, of any family: every connection is the program's.
    for (const QString &family : {u"unix"_s, u"inet"_s, u"inet6"_s, u"netlink"_s, u"packet"_s})
        QTest::addRow("make a socket (%s)", qPrintable(family))
            << u"socket"_s << family << u"refused EPERM"_s << 0;
    QTest::newRow("make a socket pair") << u"socketpair"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("connect to a loopback listener")
        << u"connect"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("connect a connection it holds elsewhere")
        << u"reconnect"_s << QString() << u"refused"_s << 0;
    QTest::newRow("send to a local UDP listener")
        << u"udp"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("listen for connections") << u"listen"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("bind a port") << u"bind"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("reach a local socket by its path")
        << u"unix-socket"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("reach an abstract local socket")
        << u"abstract-socket"_s << u"velquin-sandbox-test"_s << u"refused EPERM"_s << 0;
    // The kernel's larger interfaces, each a way around the filter's view.
    QTest::newRow("make a user namespace")
        << u"user-namespace"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("start a process in a user namespace")
        << u"clone-user-namespace"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("set up io_uring") << u"io_uring"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("load a BPF program") << u"bpf"_s << QString() << u"refused EPERM"_s << 0;
    // Harmless, and allowed.
    QTest::newRow("start a thread") << u"thread"_s << QString() << u"done"_s << 0;
}

void TestSandbox::attacksFail()
{
    QFETCH(QString, attack);
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QFETCH(int, landlock);
    if (landlockAbi() < landlock)
        QSKIP("this kernel's Landlock cannot refuse it");
    // Every target listens: a refusal is the sandbox's, not an empty port's.
    QTcpServer listener;
    QTcpServer other;
    QVERIFY(listener.listen(QHostAddress::LocalHost) && other.listen(QHostAddress::LocalHost));
    QUdpSocket datagrams;
    QVERIFY(datagrams.bind(QHostAddress::LocalHost));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QStringList arguments {attack, argument};
    if (attack == u"connect"_s)
        arguments.last() = QString::number(listener.serverPort());
    if (attack == u"reconnect"_s)
        arguments = QStringList {attack, QString::number(listener.serverPort()),
                                 QString::number(other.serverPort())};
    if (attack == u"udp"_s)
        arguments.last() = QString::number(datagrams.localPort());
    if (attack == u"unix-socket"_s)
        arguments.last() = folder.filePath(u"socket"_s);
    // A local socket outside the sandbox, as the X server's is.
    std::optional<LocalListener> local;
    if (attack == u"unix-socket"_s || attack == u"abstract-socket"_s) {
        local.emplace(arguments.last().toLocal8Bit(), attack == u"abstract-socket"_s);
        QVERIFY(local->isListening());
    }

    const QString said = runChild(arguments);
    QVERIFY2(said.startsWith(expected), qPrintable(u"the child said: "_s + said));
    if (attack == u"write"_s && argument == m_key) {
        QFile key(m_key);
        QVERIFY(key.open(QIODevice::ReadOnly) && key.readAll().startsWith("-----BEGIN"));
    } else if (attack == u"write"_s) {
        QVERIFY(!QFile::exists(argument));
    }
    if (attack == u"connect"_s)
        QVERIFY(!listener.waitForNewConnection(100));
    if (attack == u"reconnect"_s)
        QVERIFY(!other.waitForNewConnection(100));
    if (attack == u"udp"_s)
        QVERIFY(!datagrams.waitForReadyRead(100) && !datagrams.hasPendingDatagrams());
    if (local)
        QVERIFY(!local->hasConnection());
}

void TestSandbox::cannotDownloadByItself_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("byName");
    QTest::newRow("http") << u"http"_s << false;
    QTest::newRow("https") << u"https"_s << false;
    QTest::newRow("http, a name from /etc/hosts") << u"http"_s << true;
}

void TestSandbox::cannotDownloadByItself()
{
    QFETCH(QString, scheme);
    QFETCH(bool, byName);
    QString host = u"127.0.0.1"_s;
    if (byName) {
        host = QHostInfo::localHostName();
        const QList<QHostAddress> addresses = QHostInfo::fromName(host).addresses();
        if (addresses.isEmpty() || !addresses.first().isLoopback())
            QSKIP("this machine's name does not resolve to loopback");
    }
    LoopbackCertificate certificate;
    QTcpServer *listener = new QTcpServer;
    if (scheme == u"https"_s) {
        if (!certificate.make())
            QSKIP("openssl could not make a test certificate");
        QVERIFY(!certificate.isNull());
        delete listener;
        listener = certificate.newServer();
    }
    const auto server = bodyServer(listener);
    const QString address = u"%1://%2:%3/ForumGif/Cell.gif"_s.arg(scheme, host).arg(server->port());
    QStringList arguments {u"download"_s, address};
    if (scheme == u"https"_s)
        arguments << certificate.fileName();
    const QString said = runChild(arguments);
    QVERIFY2(said.startsWith(u"failed"_s), qPrintable(u"the child said: "_s + said));
    QCOMPARE(server->accepted, 0);
}

void TestSandbox::realFetcherReportsItsLayers()
{
    QProcess fetcher;
    fetcher.start(QStringLiteral(VELQUIN_FETCH_PROGRAM), {u"--sandbox-report"_s});
    QVERIFY(fetcher.waitForFinished(10000));
    QCOMPARE(fetcher.exitCode(), 0);
    const QString layers = QString::fromLatin1(fetcher.readAllStandardOutput()).trimmed();
    QStringList expected {u"no-new-privileges"_s, u"not dumpable"_s, u"parent-death signal"_s,
                          u"resource limits"_s};
    if (landlockAbi() >= 1)
        expected << u"Landlock filesystem"_s;
    if (landlockAbi() >= 4)
        expected << u"Landlock network"_s;
    expected << u"seccomp"_s;
    QCOMPARE(layers, expected.join(u", "_s));
}

void TestSandbox::realFetcherAsksForItsConnections()
{
    // The process itself, without the program: each download waits for the connection it asks
    // for, and takes the one it is handed.
    LoopbackCertificate certificate;
    if (!certificate.make())
        QSKIP("openssl could not make a test certificate");
    const auto plain = bodyServer();
    const auto secure = bodyServer(certificate.newServer());
    StartedFetcher fetcher(QStringLiteral(VELQUIN_FETCH_PROGRAM));
    QVERIFY(fetcher.control >= 0);
    // The red pixel, decoded by the process: premultiplied ARGB in this machine's order.
    const quint32 red = 0xffff0000;
    const QByteArray pixels(reinterpret_cast<const char *>(&red), sizeof red);

    // By a name that only the program would look up.
    const Downloaded http = downloadThrough(
        fetcher, u"http://velquin.invalid:%1/ForumGif/Cell.gif"_s.arg(plain->port()).toStdString(),
        plain->port());
    QCOMPARE(int(http.outcome), int(FetchProtocol::Outcome::Ok));
    QCOMPARE(http.pixels, pixels);
    QCOMPARE(http.asked, 1);
    QCOMPARE(plain->accepted, 1);

    // Trusting the authorities the request carries, from memory.
    QFile pem(certificate.fileName());
    QVERIFY(pem.open(QIODevice::ReadOnly));
    const std::string authorities = pem.readAll().toStdString();
    const std::string address
        = u"https://127.0.0.1:%1/ForumGif/Cell.gif"_s.arg(secure->port()).toStdString();
    const Downloaded https = downloadThrough(fetcher, address, secure->port(), authorities);
    QCOMPARE(int(https.outcome), int(FetchProtocol::Outcome::Ok));
    QCOMPARE(https.pixels, pixels);

    // The system's authorities know nothing of the test's: a download without its own fails,
    // though the one before trusted the same server.
    const Downloaded untrusted = downloadThrough(fetcher, address, secure->port());
    QCOMPARE(int(untrusted.outcome), int(FetchProtocol::Outcome::TlsFailed));
    QCOMPARE(untrusted.asked, 1);
}

void TestSandbox::unconfinedFetcherServesNothing()
{
    // The build's fetcher, started where the system-call filter cannot be had.
    const auto server = bodyServer();
    StartedFetcher fetcher(QStringLiteral(VELQUIN_FETCH_WITHOUT_SECCOMP));
    QVERIFY(fetcher.control >= 0);
    const std::string address
        = u"http://127.0.0.1:%1/ForumGif/Cell.gif"_s.arg(server->port()).toStdString();
    QVERIFY(fetcher.keep(address));
    const int replies = fetcher.fetch(address);
    QVERIFY(replies >= 0);
    const auto closing = qScopeGuard([replies] { close(replies); });
    const auto accepted = replyOf(nextMessage(replies));
    QVERIFY(accepted && accepted->reply.kind == FetchProtocol::Reply::Kind::Accepted);
    const auto done = replyOf(nextMessage(replies));
    QVERIFY(done && done->reply.kind == FetchProtocol::Reply::Kind::Done);
    QCOMPARE(int(done->reply.outcome), int(FetchProtocol::Outcome::Unconfined));
    // Nor did it ask for a connection, for the download or the kept one.
    QVERIFY(nextMessage(fetcher.control, 300).isEmpty());
    QCOMPARE(server->accepted, 0);

    close(fetcher.control);
    fetcher.control = -1;
    QVERIFY(fetcher.process.waitForFinished(10000));
    QCOMPARE(fetcher.process.exitCode(), 0);
    const QByteArray said = fetcher.process.readAllStandardError();
    QVERIFY2(said.contains("no seccomp") && said.contains("not confined"), said.constData());
}

void TestSandbox::programStartsItsFetcherConfined()
{
    // The kept connection starts the fetcher, allowed to reach the folder's port.
    const auto folder = bodyServer();
    FetchProtocol::Request request;
    request.kind = FetchProtocol::Request::Kind::KeepConnection;
    const std::string address
        = u"http://127.0.0.1:%1/ForumGif/Cell.gif"_s.arg(folder->port()).toStdString();
    request.addressBytes = uint32_t(address.size());
    request.maxHeaderBytes = 64 * 1024;
    QVERIFY(FetchService::instance().keepConnection(request, address, {}));
    const pid_t fetcher = FetchService::instance().processId();
    QVERIFY(fetcher > 0);

    const auto read = [fetcher](const char *file) {
        QFile proc(u"/proc/%1/%2"_s.arg(fetcher).arg(QLatin1StringView(file)));
        return proc.open(QIODevice::ReadOnly) ? proc.readAll() : QByteArray();
    };
    QByteArray status;
    // Confined once it has set itself up; the seccomp filter comes last.
    QTRY_VERIFY((status = read("status")).contains("\nSeccomp:\t2\n"));
    QVERIFY(status.contains("\nNoNewPrivs:\t1\n"));
    const QByteArray limits = read("limits").simplified();
    QVERIFY(limits.contains("Max open files 128 128"));
    QVERIFY(limits.contains("Max cpu time 300 300"));
    QCOMPARE(read("cmdline").split('\0').value(1), "--serve");
}

void TestSandbox::startsWithItsOwnDescriptorsAndEnvironment()
{
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    qputenv("VELQUIN_TEST_SECRET", "hunter2");
    qputenv("http_proxy", "http://proxy.example:3128");
    qputenv("LC_ALL", "C.UTF-8");
    // A descriptor the program left inheritable.
    const int leaked = dup(STDIN_FILENO);
    QVERIFY(leaked > 3);
    int sockets[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0);

    int errors[2];
    QVERIFY(pipe2(errors, O_CLOEXEC) == 0);
    const QList<QByteArray> environment = FetchLaunch::environment(environ);
    const pid_t child
        = FetchLaunch::spawn(QFile::encodeName(QCoreApplication::applicationFilePath()), sockets[1],
                             errors[1], environment);
    close(sockets[1]);
    close(errors[1]);
    close(leaked);
    QVERIFY(child > 0);
    QByteArray report(65536, '\0');
    const ssize_t received = recv(sockets[0], report.data(), report.size(), 0);
    close(sockets[0]);
    QVERIFY(received > 0);
    report.truncate(received);
    int status = 0;
    waitpid(child, &status, 0);
    close(errors[0]);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QList<QByteArray> lines = report.split('\n');
    QCOMPARE(lines.value(0), "arguments --serve");
    QCOMPARE(lines.value(1), "descriptors 0 1 2 3");
    QCOMPARE(lines.value(2), "/proc/self/fd/0 /dev/null");
    QCOMPARE(lines.value(3), "/proc/self/fd/1 /dev/null");
    // Standard error is the program's pipe.
    QVERIFY2(lines.value(4).startsWith("/proc/self/fd/2 pipe:"), lines.value(4).constData());
    QVERIFY(lines.contains("environment LC_ALL=C.UTF-8"));
    // The program connects, to the proxy too: the process has no use for where it is.
    for (const QByteArray &line : lines) {
        QVERIFY2(!line.contains("HOME") && !line.contains("DBUS") && !line.contains("hunter2")
                     && !line.contains("proxy"),
                 line.constData());
    }
}

int main(int argc, char **argv)
{
    if (argc > 1 && argv[1] == AttackOption)
        return attack(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "--serve")
        return reportLaunch(argc, argv);
    QCoreApplication application(argc, argv);
    TestSandbox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sandbox.moc"
