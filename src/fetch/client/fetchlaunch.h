// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <sys/types.h>

// How the program starts velquin-fetch: with its control socket as descriptor 3, standard error
// a pipe to the program and no other descriptor, and an environment of the locale and the TLS
// authorities' places only.
namespace FetchLaunch {

// The variables the process uses, taken from the given environment.
QList<QByteArray> environment(const char *const *from);
// The proxy variables libcurl would read, for the program's choice of where to connect.
QList<QByteArray> proxyEnvironment(const char *const *from);

// Starts the program with "--serve"; returns 0 and sets errno when it could not start.
pid_t spawn(const QByteArray &program, int controlSocket, int errorPipe,
            const QList<QByteArray> &environment);

// "download sandbox: " and the layers the fetcher program holds itself in on this system, as
// one line; for the version output.
QString sandboxLayers(const QString &program);

} // namespace FetchLaunch
