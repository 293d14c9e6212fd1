// SPDX-License-Identifier: MIT
#include "support/loopbackservers.h"

#include "fetch/client/fetchservice.h"
#include "fixtures/giffixtures.h"

#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using GifFixtures::goodGif;

void bypassProxies()
{
    for (const char *variable :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(variable);
    // The program reads them once, as it starts.
    FetchService::instance().setProxyEnvironment({});
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

QByteArray response(const QByteArray &status, const QByteArray &headers, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ScriptedServer::ScriptedServer(QTcpServer *server, const QHostAddress &address)
    : m_server(server)
{
    m_server->setParent(this);
    m_server->listen(address, 0);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            accept(socket);
    });
}

QString ScriptedServer::url(const QString &path) const
{
    const QString scheme = qobject_cast<QSslServer *>(m_server) ? u"https"_s : u"http"_s;
    return u"%1://%2:%3%4"_s.arg(scheme, m_server->serverAddress().toString())
        .arg(m_server->serverPort())
        .arg(path);
}

QString ScriptedServer::hostAndPort() const
{
    return u"%1:%2"_s.arg(m_server->serverAddress().toString()).arg(m_server->serverPort());
}

void ScriptedServer::sendRest()
{
    for (QTcpSocket *socket : std::as_const(m_held)) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            write(socket, rest);
            socket->disconnectFromHost();
        }
    }
    m_held.clear();
}

void ScriptedServer::accept(QTcpSocket *socket)
{
    socket->setParent(this);
    ++accepted;
    ++openConnections;
    connect(socket, &QAbstractSocket::disconnected, this, [this] { --openConnections; });
    // A long-lived server keeps nothing of the connections it closed.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    auto request = std::make_shared<QByteArray>();
    connect(socket, &QIODevice::readyRead, this, [this, socket, request] {
        if (request->contains("\r\n\r\n"))
            return;
        *request += socket->readAll();
        if (request->size() > 65536)
            return socket->abort();
        if (request->contains("\r\n\r\n"))
            answerRequest(socket, *request);
    });
}

void ScriptedServer::write(QTcpSocket *socket, const QByteArray &data)
{
    written += data.size();
    socket->write(data);
}

void ScriptedServer::answerRequest(QTcpSocket *socket, const QByteArray &request)
{
    const QByteArray path = request.split(' ').value(1);
    paths.append(path);
    const QByteArray scripted = answers.value(path, answer);
    switch (behaviour) {
    case Behaviour::Serve:
        write(socket, scripted);
        socket->disconnectFromHost();
        break;
    case Behaviour::Silent:
        break;
    case Behaviour::Drip: {
        auto *timer = new QTimer(socket);
        auto at = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, scripted, at] {
            if (*at < scripted.size())
                write(socket, scripted.mid((*at)++, 1));
        });
        timer->start(500ms);
        break;
    }
    case Behaviour::Endless: {
        write(socket, scripted);
        QByteArray chunk;
        while (chunk.size() < 64 * 1024)
            chunk += filler;
        const auto more = [this, socket, chunk] {
            while (socket->bytesToWrite() < 256 * 1024 && written < WriteCap)
                write(socket, chunk);
        };
        connect(socket, &QAbstractSocket::bytesWritten, socket, more);
        more();
        break;
    }
    case Behaviour::HugeLength:
        write(socket,
              "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 10000000000\r\n\r\n"
                  + goodGif());
        break;
    case Behaviour::RedirectLoop:
        write(socket,
              response("302 Found", "Location: " + url(u"/loop"_s).toLatin1() + "\r\n", {}));
        socket->disconnectFromHost();
        break;
    case Behaviour::CloseMidBody: {
        const QByteArray body = goodGif() + QByteArray(4000, 'x');
        write(socket,
              "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(body.size() / 2));
        socket->flush();
        QTimer::singleShot(100ms, socket, [socket] { socket->disconnectFromHost(); });
        break;
    }
    case Behaviour::Hold: {
        m_held.append(socket);
        if (pieceBytes == 0) {
            write(socket, scripted);
            break;
        }
        auto *timer = new QTimer(socket);
        timer->setTimerType(Qt::PreciseTimer);
        auto at = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, scripted, at] {
            write(socket, scripted.mid(*at, pieceBytes));
            *at += pieceBytes;
            if (*at >= scripted.size())
                timer->stop();
        });
        timer->start(1ms);
        break;
    }
    }
}

KeepAliveServer::KeepAliveServer(const QHostAddress &address)
{
    m_server.listen(address, 0);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            accept(socket);
    });
}

QString KeepAliveServer::url(const QString &path) const
{
    return u"http://%1:%2%3"_s.arg(m_server.serverAddress().toString())
        .arg(m_server.serverPort())
        .arg(path);
}

void KeepAliveServer::closeConnections()
{
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        socket->disconnectFromHost();
}

void KeepAliveServer::accept(QTcpSocket *socket)
{
    socket->setParent(this);
    const int connection = ++accepted;
    // IPv4 as itself, not in the IPv6 form a server listening on both sees it in.
    bool isIPv4 = false;
    const quint32 ipv4 = socket->localAddress().toIPv4Address(&isIPv4);
    acceptedOn.append(isIPv4 ? QHostAddress(ipv4) : socket->localAddress());
    mostOpenAtOnce = std::max(mostOpenAtOnce, ++openConnections);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        --openConnections;
        socket->deleteLater();
    });
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, connection] {
        *buffer += socket->readAll();
        for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
            const QList<QByteArray> words = buffer->left(end).split(' ');
            buffer->remove(0, end + 4);
            const Request request {connection, words.value(0), words.value(1)};
            requests.append(request);
            if (stalled.contains(request.path))
                continue;
            if (redirects.contains(request.path)) {
                socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirects[request.path]
                              + "\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const QByteArray gif = goodGif();
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
                          + QByteArray::number(gif.size())
                          + (closesAfterEachAnswer ? "\r\nConnection: close" : "") + "\r\n\r\n");
            if (request.method == "GET")
                socket->write(gif);
            if (closesAfterEachAnswer) {
                socket->disconnectFromHost();
                return;
            }
            if (request.method == "HEAD" && bodyAfterHead) {
                // More than a client reads with the headers, part of it a moment later.
                const QByteArray body = gif + QByteArray(100 * 1024, 'x');
                socket->write(body.left(body.size() / 2));
                QTimer::singleShot(20ms, socket,
                                   [socket, body] { socket->write(body.mid(body.size() / 2)); });
            }
        }
    });
}

TunnelProxy::TunnelProxy(QTcpServer *server)
    : m_server(server)
{
    m_server->setParent(this);
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            accept(socket);
    });
}

QByteArray TunnelProxy::url() const
{
    const QByteArray scheme = qobject_cast<QSslServer *>(m_server) ? "https" : "http";
    return scheme + "://127.0.0.1:" + QByteArray::number(m_server->serverPort());
}

void TunnelProxy::accept(QTcpSocket *client)
{
    client->setParent(this);
    connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
    // Goes with the client's connection.
    auto *server = new QTcpSocket(client);
    connect(server, &QAbstractSocket::connected, client, [client, server] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        server->write(client->readAll());
    });
    connect(server, &QIODevice::readyRead, client,
            [client, server] { client->write(server->readAll()); });
    connect(server, &QAbstractSocket::disconnected, client, &QAbstractSocket::disconnectFromHost);
    connect(server, &QAbstractSocket::errorOccurred, client, &QAbstractSocket::disconnectFromHost);
    auto request = std::make_shared<QByteArray>();
    connect(client, &QIODevice::readyRead, this, [this, client, server, request] {
        if (request->endsWith("\r\n\r\n")) {
            // The tunnel's, once it is open.
            if (server->state() == QAbstractSocket::ConnectedState)
                server->write(client->readAll());
            return;
        }
        // Line by line: what follows the headers is the tunnel's.
        while (!request->endsWith("\r\n\r\n") && client->canReadLine())
            *request += client->readLine();
        if (request->size() > 65536)
            return client->abort();
        if (!request->endsWith("\r\n\r\n"))
            return;
        const QList<QByteArray> words = request->left(request->indexOf("\r\n")).split(' ');
        if (words.value(0) != "CONNECT") {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return client->disconnectFromHost();
        }
        const QByteArray target = words.value(1);
        targets.append(target);
        server->connectToHost(QHostAddress::LocalHost,
                              target.mid(target.lastIndexOf(':') + 1).toUShort());
    });
}

bool LoopbackCertificate::make()
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_folder.path());
    openssl.start(u"openssl"_s,
                  {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                   u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s, u"key.pem"_s,
                   u"-out"_s, u"cert.pem"_s, u"-days"_s, u"1"_s, u"-subj"_s, u"/CN=127.0.0.1"_s,
                   u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return false;
    QFile certFile(fileName());
    QFile keyFile(m_folder.filePath(u"key.pem"_s));
    if (certFile.open(QIODevice::ReadOnly))
        m_certificate = QSslCertificate(&certFile, QSsl::Pem);
    if (keyFile.open(QIODevice::ReadOnly))
        m_key = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    return true;
}

QSslServer *LoopbackCertificate::newServer() const
{
    auto *tls = new QSslServer;
    QSslConfiguration serverSide = QSslConfiguration::defaultConfiguration();
    serverSide.setLocalCertificate(m_certificate);
    serverSide.setPrivateKey(m_key);
    tls->setSslConfiguration(serverSide);
    return tls;
}
