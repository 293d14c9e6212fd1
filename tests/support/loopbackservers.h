// SPDX-License-Identifier: MIT
// The loopback web servers the download tests share: one that answers by a script, as badly as a
// test wants, one that keeps its connections as a forum's server does, and a certificate of the
// tests' own for https.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

// The servers are on loopback: no proxy of the environment may stand in between.
void bypassProxies();

// A whole answer with its length, after which the server closes.
QByteArray response(const QByteArray &status, const QByteArray &headers, const QByteArray &body);

enum class Behaviour {
    Serve, // the scripted answer, then close
    Silent, // accepts and never answers
    Drip, // the answer, one byte every half second
    Endless, // the scripted start, then the filler without end
    HugeLength, // declares 10 GB, then stalls
    RedirectLoop, // always redirects to itself
    CloseMidBody, // half the declared body, then hangs up
    Hold, // the scripted answer, in pieces when pieceBytes is set, then rest at sendRest()
};

// A loopback HTTP server that answers every request by a script. Everything it opened goes with
// it, and it writes at most a bounded amount.
class ScriptedServer : public QObject
{
public:
    explicit ScriptedServer(QTcpServer *server = new QTcpServer,
                            const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

    QString url(const QString &path = QStringLiteral("/Cell.gif")) const;
    // "127.0.0.1:port", for addresses made by hand.
    QString hostAndPort() const;
    quint16 port() const { return m_server->serverPort(); }
    bool isListening() const { return m_server->isListening(); }

    Behaviour behaviour = Behaviour::Serve;
    QByteArray answer;
    // What an endless answer repeats after the scripted start.
    QByteArray filler;
    // Answers by path, in place of the one above.
    QHash<QByteArray, QByteArray> answers;
    QList<QByteArray> paths;
    qint64 written = 0;
    int accepted = 0;
    int openConnections = 0;
    // For Hold: what follows the go, and the size of the pieces, one a millisecond, that the
    // scripted answer is sent in (all at once when 0).
    QByteArray rest;
    qsizetype pieceBytes = 0;

    // Sends the rest to the held connections, then closes them.
    void sendRest();

private:
    static constexpr qint64 WriteCap = 256 * 1024 * 1024;

    void accept(QTcpSocket *socket);
    void write(QTcpSocket *socket, const QByteArray &data);
    void answerRequest(QTcpSocket *socket, const QByteArray &request);

    QTcpServer *m_server;
    QList<QPointer<QTcpSocket>> m_held;
};

// A loopback HTTP/1.1 server that keeps its connections open between requests, as a forum's web
// server does, and tells which connection each request came on.
class KeepAliveServer : public QObject
{
public:
    struct Request
    {
        int connection; // 1 for the first connection accepted
        QByteArray method;
        QByteArray path;
        bool operator==(const Request &) const = default;
    };

    explicit KeepAliveServer(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

    QString url(const QString &path) const;
    quint16 port() const { return m_server.serverPort(); }
    bool isListening() const { return m_server.isListening(); }

    // As a server whose keep-alive time ran out.
    void closeConnections();

    // Paths answered with nothing.
    QSet<QByteArray> stalled;
    // Paths answered with a redirect to the given address.
    QHash<QByteArray, QByteArray> redirects;
    // A broken server: the answer to HEAD carries the body too, a moment after its headers.
    bool bodyAfterHead = false;
    // A server without keep-alive, as busybox's: each answer says "Connection: close", and then
    // it hangs up.
    bool closesAfterEachAnswer = false;
    QList<Request> requests;
    int accepted = 0;
    // The address each connection came to, for a server that listens on several.
    QList<QHostAddress> acceptedOn;
    int openConnections = 0;
    int mostOpenAtOnce = 0;

private:
    void accept(QTcpSocket *socket);

    QTcpServer m_server;
};

// A proxy that opens the tunnels CONNECT asks for, to the loopback port each names, over TLS when
// its server is a QSslServer.
class TunnelProxy : public QObject
{
public:
    explicit TunnelProxy(QTcpServer *server = new QTcpServer);

    // As the proxy variables name it: "https://127.0.0.1:port" over TLS.
    QByteArray url() const;

    // What each CONNECT asked for.
    QList<QByteArray> targets;

private:
    void accept(QTcpSocket *client);

    QTcpServer *m_server;
};

// A key and certificate for 127.0.0.1 that openssl makes for the test, and https servers that
// present them.
class LoopbackCertificate
{
public:
    // False when openssl could not make them.
    bool make();
    bool isNull() const { return m_certificate.isNull() || m_key.isNull(); }
    // The certificate's file, for a client to trust as its own authority.
    QString fileName() const { return m_folder.filePath(QStringLiteral("cert.pem")); }
    // A server for a ScriptedServer to take.
    QSslServer *newServer() const;

private:
    QTemporaryDir m_folder;
    QSslCertificate m_certificate;
    QSslKey m_key;
};
