// SPDX-License-Identifier: MIT
#include "fetch/client/fetchlaunch.h"

#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>

using namespace Qt::StringLiterals;

namespace {

// curl reads http_proxy in lower case only: a web server's CGI sets HTTP_PROXY from a header.
constexpr const char *ProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

bool isProxyVariable(QByteArrayView name)
{
    return std::any_of(std::begin(ProxyVariables), std::end(ProxyVariables),
                       [name](const char *wanted) { return name == wanted; });
}

bool passedOn(QByteArrayView name)
{
    static constexpr const char *Others[] = {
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
    return name.startsWith("LC_")
        || std::any_of(std::begin(Others), std::end(Others),
                       [name](const char *wanted) { return name == wanted; });
}

QList<QByteArray> variables(const char *const *from, bool (*wanted)(QByteArrayView))
{
    QList<QByteArray> kept;
    for (; from && *from; ++from) {
        const QByteArray variable(*from);
        if (wanted(QByteArrayView(variable).first(std::max<qsizetype>(variable.indexOf('='), 0))))
            kept.append(variable);
    }
    return kept;
}

} // namespace

namespace FetchLaunch {

QList<QByteArray> environment(const char *const *from)
{
    return variables(from, passedOn);
}

QList<QByteArray> proxyEnvironment(const char *const *from)
{
    return variables(from, isProxyVariable);
}

pid_t spawn(const QByteArray &program, int controlSocket, int errorPipe,
            const QList<QByteArray> &environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The control socket becomes descriptor 3, the pipe standard error; every other descriptor
    // of the program is closed, inheritable or not.
    posix_spawn_file_actions_adddup2(&actions, errorPipe, 2);
    posix_spawn_file_actions_adddup2(&actions, controlSocket, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<char *> argv {const_cast<char *>(program.constData()),
                              const_cast<char *>("--serve"), nullptr};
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
