// SPDX-License-Identifier: MIT
#pragma once

#include "sandboxpolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <sys/types.h>

// How the program starts velquin-fetch: with its control socket as descriptor 3 and no other
// but standard error, an environment of the proxies and the locale only, and the sandbox's
// policy as its arguments.
namespace FetchLaunch {

// The variables libcurl and the C library use, taken from the given environment.
QList<QByteArray> environment(const char *const *from);

// TCP ports the process may connect to: http's and https', DNS over TCP, the given folder's
// (0 for none) and those of the proxies in the environment, and the extra ranges.
Sandbox::Policy policy(const QList<QByteArray> &environment, int folderPort,
                       const std::vector<std::pair<uint16_t, uint16_t>> &extraPorts);

// Starts the program; returns 0 and sets errno when it could not start.
pid_t spawn(const QByteArray &program, int controlSocket, const Sandbox::Policy &policy,
            const QList<QByteArray> &environment);

// "download sandbox: " and the layers the fetcher program holds itself in on this system, as
// one line; for the version output.
QString sandboxLayers(const QString &program);

} // namespace FetchLaunch
