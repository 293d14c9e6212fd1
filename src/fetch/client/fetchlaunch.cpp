// SPDX-License-Identifier: MIT
#include "fetchlaunch.h"

#include <QProcess>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>

using namespace Qt::StringLiterals;

namespace {

// curl reads http_proxy in lower case only: a web server's CGI sets HTTP_PROXY from a header.
constexpr const char *ProxyVariables[]
    = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

bool passedOn(QByteArrayView name)
{
    static constexpr const char *Others[] = {
        "no_proxy",
        "NO_PROXY",
        "LANG",
        "LANGUAGE",
        "SSL_CERT_FILE",
        "SSL_CERT_DIR",
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer builds' own settings, as the tests choose them.
        "ASAN_OPTIONS",
        "UBSAN_OPTIONS",
#endif
    };
    const auto named = [name](const char *wanted) { return name == wanted; };
    return name.startsWith("LC_")
        || std::any_of(std::begin(ProxyVariables), std::end(ProxyVariables), named)
        || std::any_of(std::begin(Others), std::end(Others), named);
}

// The port curl uses for a proxy variable's value: its own, else 443 for an https proxy and
// 1080 for the others.
int proxyPort(const QByteArray &value)
{
    const QByteArray address = value.contains("://") ? value : "http://" + value;
    const QUrl url = QUrl::fromEncoded(address);
    if (!url.isValid())
        return 0;
    return url.port(url.scheme() == "https"_L1 ? 443 : 1080);
}

} // namespace

namespace FetchLaunch {

QList<QByteArray> environment(const char *const *from)
{
    QList<QByteArray> kept;
    for (; from && *from; ++from) {
        const QByteArray variable(*from);
        if (passedOn(QByteArrayView(variable).first(std::max<qsizetype>(variable.indexOf('='), 0))))
            kept.append(variable);
    }
    return kept;
}

Sandbox::Policy policy(const QList<QByteArray> &environment, int folderPort,
                       const std::vector<std::pair<uint16_t, uint16_t>> &extraPorts)
{
    // A redirect may lead from the folder to its server's other scheme; the resolver falls
    // back to TCP for long answers.
    QList<int> ports {80, 443, 53, folderPort};
    for (const QByteArray &variable : environment) {
        for (const char *proxy : ProxyVariables) {
            const QByteArray prefix = QByteArray(proxy) + '=';
            if (variable.startsWith(prefix))
                ports.append(proxyPort(variable.mid(prefix.size())));
        }
    }
    std::sort(ports.begin(), ports.end());
    Sandbox::Policy policy;
    for (int port : ports) {
        if (port > 0 && port <= 65535
            && (policy.tcpPorts.empty() || policy.tcpPorts.back().first != port))
            policy.tcpPorts.emplace_back(uint16_t(port), uint16_t(port));
    }
    policy.tcpPorts.insert(policy.tcpPorts.end(), extraPorts.begin(), extraPorts.end());
    return policy;
}

pid_t spawn(const QByteArray &program, int controlSocket, const Sandbox::Policy &policy,
            const QList<QByteArray> &environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The control socket becomes descriptor 3; standard error stays for its messages, and
    // every other descriptor of the program is closed, inheritable or not.
    posix_spawn_file_actions_adddup2(&actions, controlSocket, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> arguments = policy.arguments();
    std::vector<char *> argv {const_cast<char *>(program.constData())};
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &variable : environment)
        envp.push_back(const_cast<char *>(variable.constData()));
    envp.push_back(nullptr);

    pid_t process = 0;
    const int failed
        = posix_spawn(&process, program.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        errno = failed;
        return 0;
    }
    return process;
}

QString sandboxLayers(const QString &program)
{
    // The fetcher confines itself as for a download and names what holds.
    QProcess fetcher;
    fetcher.start(program, {u"--sandbox-report"_s});
    const bool answered = fetcher.waitForFinished(5000)
        && fetcher.exitStatus() == QProcess::NormalExit && fetcher.exitCode() == 0;
    const QString layers = QString::fromLatin1(fetcher.readAllStandardOutput()).trimmed();
    return u"download sandbox: "_s
        + (answered && !layers.isEmpty() ? layers : u"unknown, "_s + program + u" did not answer"_s)
        + u'\n';
}

} // namespace FetchLaunch
