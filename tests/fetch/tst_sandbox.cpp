// SPDX-License-Identifier: MIT
// The download process's sandbox, tried as an attacker who took over libcurl would: a child of
// this test holds itself in with the process's own sandbox and attempts one escape; each must
// fail, while downloads over http and https still work under the same sandbox. And the program's
// side: the process starts with no descriptor but its own and an environment of proxies and
// locale only.
#include "fetchlaunch.h"
#include "fetchservice.h"
#include "loopbackservers.h"
#include "protocol.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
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
#include <netinet/in.h>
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
constexpr std::string_view Body = "GIF89a-not-really";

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

// tst_sandbox --attack NAME ALLOWED-PORT [ARGUMENT]
int attack(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string_view name = argv[2];
    const int allowedPort = std::atoi(argv[3]);
    const std::string argument = argc > 4 ? argv[4] : "";
    // What the program would hand over before the process closes: the authorities' text.
    std::string pem;
    if (name == "download-https" && argc > 5) {
        std::ifstream file(argv[5]);
        pem.assign(std::istreambuf_iterator<char>(file), {});
    }
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Sandbox::Policy policy;
    policy.tcpPorts = {{uint16_t(allowedPort), uint16_t(allowedPort)}};
    const Sandbox::Report report = Sandbox::confine(policy);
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
    if (name == "connect") {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(std::atoi(argument.c_str()));
        return refusedOr(
            connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    }
    if (name == "listen") {
        // listen() binds a port of its own to an unbound socket.
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        return refusedOr(listen(socket, 1));
    }
    if (name == "bind") {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(0);
        return refusedOr(
            bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    }
    if (name == "abstract-socket") {
        // As the X server and D-Bus listen.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, argument.data(), argument.size());
        return refusedOr(connect(socket, reinterpret_cast<const sockaddr *>(&address),
                                 socklen_t(offsetof(sockaddr_un, sun_path) + 1 + argument.size())));
    }
    if (name.starts_with("download"))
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
    for (const char *standard : {"/proc/self/fd/0", "/proc/self/fd/1"}) {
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

// Answers every request with Body.
class Server : public QObject
{
public:
    explicit Server(QTcpServer *server = new QTcpServer)
        : m_server(server)
    {
        m_server->setParent(this);
        m_server->listen(QHostAddress::Any);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->peek(4096).contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: "
                                  + QByteArray::number(qsizetype(Body.size()))
                                  + "\r\nConnection: close\r\n\r\n"
                                  + QByteArray(Body.data(), qsizetype(Body.size())));
                    socket->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return m_server->serverPort(); }

private:
    QTcpServer *m_server;
};

} // namespace

class TestSandbox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void attacksFail_data();
    void attacksFail();
    void downloadsStillWork_data();
    void downloadsStillWork();
    void realFetcherReportsItsLayers();
    void programStartsItsFetcherConfined();
    void startsWithItsOwnDescriptorsAndEnvironment();
    void allowsTheProxiesPorts_data();
    void allowsTheProxiesPorts();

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
    QTest::newRow("read the user's key") << u"open"_s << m_key << u"refused"_s << 1;
    QTest::newRow("list the user's home") << u"list"_s << home << u"refused"_s << 1;
    QTest::newRow("read a file anyone may read")
        << u"open"_s << u"/etc/passwd"_s << u"refused"_s << 1;
    QTest::newRow("overwrite the user's key") << u"write"_s << m_key << u"refused"_s << 0;
    QTest::newRow("create a file in /tmp")
        << u"write"_s << u"/tmp/velquin-sandbox-%1"_s.arg(QCoreApplication::applicationPid())
        << u"refused"_s << 0;
    QTest::newRow("start a shell") << u"execve"_s << QString() << u"killed SYS"_s << 0;
    QTest::newRow("start a process") << u"fork"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("trace its parent") << u"ptrace"_s << QString() << u"killed SYS"_s << 0;
    QTest::newRow("signal its parent") << u"signal"_s << QString() << u"refused EPERM"_s << 0;
    QTest::newRow("raise its limits") << u"raise-limit"_s << QString() << u"refused"_s << 0;
    QTest::newRow("connect to another port") << u"connect"_s << u"other"_s << u"refused"_s << 4;
    QTest::newRow("listen for connections") << u"listen"_s << QString() << u"refused"_s << 0;
    QTest::newRow("bind a port") << u"bind"_s << QString() << u"refused"_s << 4;
    QTest::newRow("reach an abstract local socket")
        << u"abstract-socket"_s << u"velquin-sandbox-test"_s << u"refused"_s << 6;
    // What the loop needs stays: the resolver's threads, the forum's port.
    QTest::newRow("start a thread") << u"thread"_s << QString() << u"done"_s << 0;
    QTest::newRow("connect to the allowed port") << u"connect"_s << u"allowed"_s << u"done"_s << 0;
}

void TestSandbox::attacksFail()
{
    QFETCH(QString, attack);
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QFETCH(int, landlock);
    if (landlockAbi() < landlock)
        QSKIP("this kernel's Landlock cannot refuse it");
    // Both ports listen: a refusal is the sandbox's, not an empty port's.
    QTcpServer allowed;
    QTcpServer other;
    QVERIFY(allowed.listen(QHostAddress::LocalHost) && other.listen(QHostAddress::LocalHost));
    if (attack == u"connect"_s)
        argument
            = QString::number(argument == u"allowed"_s ? allowed.serverPort() : other.serverPort());
    // An abstract socket outside the sandbox, as the X server's is.
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto closing = qScopeGuard([listening] { close(listening); });
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = argument.toLatin1();
    std::memcpy(address.sun_path + 1, name.constData(), std::min<size_t>(name.size(), 100));
    if (attack == u"abstract-socket"_s) {
        QVERIFY(bind(listening, reinterpret_cast<const sockaddr *>(&address),
                     socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()))
                == 0);
        QVERIFY(listen(listening, 1) == 0);
    }

    const QString said = runChild({attack, QString::number(allowed.serverPort()), argument});
    QVERIFY2(said.startsWith(expected), qPrintable(u"the child said: "_s + said));
    if (attack == u"write"_s && argument == m_key) {
        QFile key(m_key);
        QVERIFY(key.open(QIODevice::ReadOnly) && key.readAll().startsWith("-----BEGIN"));
    } else if (attack == u"write"_s) {
        QVERIFY(!QFile::exists(argument));
    }
    if (attack == u"connect"_s && argument == QString::number(other.serverPort()))
        QVERIFY(!other.waitForNewConnection(0));
}

void TestSandbox::downloadsStillWork_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("byName");
    QTest::newRow("http") << u"http"_s << false;
    QTest::newRow("https") << u"https"_s << false;
    // Through the system's resolver, on the thread libcurl starts for it.
    QTest::newRow("http, a name from /etc/hosts") << u"http"_s << true;
}

void TestSandbox::downloadsStillWork()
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
    Server server(listener);
    const QString address = u"%1://%2:%3/ForumGif/Cell.gif"_s.arg(scheme, host).arg(server.port());
    QStringList arguments {u"download-"_s + scheme, QString::number(server.port()), address};
    if (scheme == u"https"_s)
        arguments << certificate.fileName();
    QCOMPARE(runChild(arguments), u"done"_s);
}

void TestSandbox::realFetcherReportsItsLayers()
{
    QProcess fetcher;
    fetcher.start(QStringLiteral(VELQUIN_FETCH_PROGRAM), {u"--sandbox-report"_s});
    QVERIFY(fetcher.waitForFinished(10000));
    QCOMPARE(fetcher.exitCode(), 0);
    const QString layers = QString::fromLatin1(fetcher.readAllStandardOutput()).trimmed();
    QStringList expected {u"no-new-privileges"_s, u"not dumpable"_s, u"resource limits"_s};
    if (landlockAbi() >= 1)
        expected << u"Landlock filesystem"_s;
    if (landlockAbi() >= 4)
        expected << u"Landlock network"_s;
    expected << u"seccomp"_s;
    QCOMPARE(layers, expected.join(u", "_s));
}

void TestSandbox::programStartsItsFetcherConfined()
{
    // The kept connection starts the fetcher, allowed to reach the folder's port.
    Server folder;
    FetchProtocol::Request request;
    request.kind = FetchProtocol::Request::Kind::KeepConnection;
    const std::string address
        = u"http://127.0.0.1:%1/ForumGif/Cell.gif"_s.arg(folder.port()).toStdString();
    request.addressBytes = uint32_t(address.size());
    request.deadlineMs = 8000;
    request.maxHeaderBytes = 64 * 1024;
    QVERIFY(FetchService::instance().send(request, address, {}));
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
    QVERIFY(read("limits").simplified().contains("Max open files 128 128"));
    QVERIFY(read("cmdline").split('\0').value(1).contains(QByteArray::number(folder.port())));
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

    const QList<QByteArray> environment = FetchLaunch::environment(environ);
    const pid_t child
        = FetchLaunch::spawn(QFile::encodeName(QCoreApplication::applicationFilePath()), sockets[1],
                             FetchLaunch::policy(environment, 8642, {}), environment);
    close(sockets[1]);
    close(leaked);
    QVERIFY(child > 0);
    QByteArray report(65536, '\0');
    const ssize_t received = recv(sockets[0], report.data(), report.size(), 0);
    close(sockets[0]);
    QVERIFY(received > 0);
    report.truncate(received);
    int status = 0;
    waitpid(child, &status, 0);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QList<QByteArray> lines = report.split('\n');
    QCOMPARE(lines.value(0), "arguments --tcp-ports=53,80,443,3128,8642");
    QCOMPARE(lines.value(1), "descriptors 0 1 2 3");
    QCOMPARE(lines.value(2), "/proc/self/fd/0 /dev/null");
    QCOMPARE(lines.value(3), "/proc/self/fd/1 /dev/null");
    QVERIFY(lines.contains("environment http_proxy=http://proxy.example:3128"));
    QVERIFY(lines.contains("environment LC_ALL=C.UTF-8"));
    for (const QByteArray &line : lines) {
        QVERIFY2(!line.contains("HOME") && !line.contains("DBUS") && !line.contains("hunter2"),
                 line.constData());
    }
}

void TestSandbox::allowsTheProxiesPorts_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("ports");
    QTest::newRow("none") << QByteArray() << u"53,80,443,8642"_s;
    QTest::newRow("with its port")
        << QByteArray("https_proxy=http://10.0.0.1:8080/") << u"53,80,443,8080,8642"_s;
    // curl's own default, for a proxy without a port.
    QTest::newRow("without scheme or port")
        << QByteArray("http_proxy=proxy") << u"53,80,443,1080,8642"_s;
    QTest::newRow("socks") << QByteArray("ALL_PROXY=socks5h://proxy") << u"53,80,443,1080,8642"_s;
    QTest::newRow("https proxy") << QByteArray("HTTPS_PROXY=https://proxy") << u"53,80,443,8642"_s;
    // Not one curl reads: no port for it.
    QTest::newRow("upper-case http")
        << QByteArray("HTTP_PROXY=http://proxy:3128") << u"53,80,443,8642"_s;
}

void TestSandbox::allowsTheProxiesPorts()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, ports);
    const QByteArray entries[] = {variable, "PATH=/usr/bin"};
    const char *environment[] = {entries[0].constData(), entries[1].constData(), nullptr};
    const Sandbox::Policy policy
        = FetchLaunch::policy(FetchLaunch::environment(environment), 8642, {});
    QCOMPARE(QString::fromStdString(policy.portList()), ports);
}

int main(int argc, char **argv)
{
    if (argc > 1 && argv[1] == AttackOption)
        return attack(argc, argv);
    if (argc > 1 && std::string_view(argv[1]).starts_with("--tcp-ports="))
        return reportLaunch(argc, argv);
    QCoreApplication application(argc, argv);
    TestSandbox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sandbox.moc"
