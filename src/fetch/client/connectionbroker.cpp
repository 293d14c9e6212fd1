// SPDX-License-Identifier: MIT
#include "fetch/client/connectionbroker.h"

#include "fetch/client/addressspace.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;
using FetchProtocol::Outcome;

namespace {

uint16_t portOf(const QUrl &address)
{
    return uint16_t(address.port(address.scheme() == u"https"_s ? 443 : 80));
}

// "scheme://host:port", as the rule compares servers.
QByteArray serverOf(const QUrl &address)
{
    return address.scheme().toLatin1() + "://" + address.host(QUrl::FullyEncoded).toLatin1() + ':'
        + QByteArray::number(portOf(address));
}

QByteArray variable(const QList<QByteArray> &environment, const char *name)
{
    const QByteArray prefix = QByteArray(name) + '=';
    for (const QByteArray &entry : environment) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size());
    }
    return {};
}

// no_proxy: "*", or hosts and domains separated by commas or spaces.
bool bypassesProxy(const QByteArray &host, const QByteArray &noProxy)
{
    const QByteArray list = noProxy.trimmed();
    if (list == "*")
        return true;
    for (QByteArray entry : list.split(',')) {
        entry = entry.trimmed().toLower();
        while (entry.startsWith('.'))
            entry.remove(0, 1);
        if (!entry.isEmpty() && (host == entry || host.endsWith(QByteArray('.' + entry))))
            return true;
    }
    return false;
}

std::optional<AddressSpace> spaceOfNumeric(const QByteArray &host)
{
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    if (inet_pton(AF_INET, host.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v4));
    }
    if (inet_pton(AF_INET6, host.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v6));
    }
    return std::nullopt;
}

struct Connected
{
    int socket = -1;
    QByteArray peer;
    AddressSpace space = AddressSpace::Local;
};

// Waits for a non-blocking connect until the time point; true once it is connected.
bool finishConnect(int socket, ConnectionBroker::Clock::time_point until)
{
    for (;;) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(until - ConnectionBroker::Clock::now())
                  .count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd watched {socket, POLLOUT, 0};
        const int ready = poll(&watched, 1, int(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                return false;
            errno = error;
            return error == 0;
        }
    }
}

// Resolves host and connects to the first of its addresses that the rule allows and that
// answers, each tried in turn, IPv6 and IPv4 in the system's order, all within the time given.
// On failure, outcome says why.
Connected connectTo(const QByteArray &host, uint16_t port, std::optional<AddressSpace> origin,
                    ConnectionBroker::Clock::time_point until, Outcome &outcome)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found) {
        outcome = Outcome::HostNotFound;
        return {};
    }
    std::vector<const addrinfo *> candidates;
    bool unsafe = false;
    for (const addrinfo *address = found; address; address = address->ai_next) {
        if (address->ai_family != AF_INET && address->ai_family != AF_INET6)
            continue;
        if (origin && addressSpaceOf(address->ai_addr) > *origin)
            unsafe = true;
        else
            candidates.push_back(address);
    }
    outcome = unsafe && candidates.empty() ? Outcome::UnsafeRedirect : Outcome::ConnectionRefused;
    Connected connected;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const addrinfo *address = candidates[i];
        // Each address gets its share of the time left.
        const auto now = ConnectionBroker::Clock::now();
        const auto share = (until - now) / int64_t(candidates.size() - i);
        const int socket
            = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (socket < 0) {
            outcome = Outcome::NetworkError;
            continue;
        }
        const bool done = (connect(socket, address->ai_addr, address->ai_addrlen) == 0
                           || (errno == EINPROGRESS && finishConnect(socket, now + share)));
        if (!done) {
            outcome = errno == ETIMEDOUT ? Outcome::TimedOut
                : errno == ECONNREFUSED  ? Outcome::ConnectionRefused
                                         : Outcome::NetworkError;
            close(socket);
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void *ip = address->ai_family == AF_INET
            ? static_cast<const void *>(
                &reinterpret_cast<const sockaddr_in *>(address->ai_addr)->sin_addr)
            : static_cast<const void *>(
                &reinterpret_cast<const sockaddr_in6 *>(address->ai_addr)->sin6_addr);
        inet_ntop(address->ai_family, ip, text, sizeof text);
        connected = {socket, QByteArray(text), addressSpaceOf(address->ai_addr)};
        outcome = Outcome::Ok;
        break;
    }
    freeaddrinfo(found);
    return connected;
}

// Sends the answer, waiting a little for room on the process's socket.
void answer(int control, uint32_t ticket, Outcome outcome, const Connected &connected = {},
            const QByteArray &proxy = {})
{
    // A refusal carries nothing but its reason.
    const bool ok = outcome == Outcome::Ok;
    const std::string_view peer = ok ? std::string_view(connected.peer) : std::string_view();
    const std::string_view proxyText = ok ? std::string_view(proxy) : std::string_view();
    FetchProtocol::Connection message;
    message.ticket = ticket;
    message.outcome = outcome;
    message.peerBytes = uint32_t(peer.size());
    message.proxyBytes = uint32_t(proxyText.size());
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (FetchProtocol::send(control, &message, sizeof message, peer, proxyText,
                                ok ? connected.socket : -1)
            || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        pollfd room {control, POLLOUT, 0};
        poll(&room, 1, 100);
    }
}

} // namespace

struct ConnectionBroker::State
{
    struct Download
    {
        QUrl address;
        QByteArray server;
        Clock::time_point endsAt;
        int maxServers = 1;
        int connectionsLeft = 0;
        // The space of its first server, once known; no later connection may be more private.
        std::optional<AddressSpace> origin;
        QSet<QByteArray> servers;
    };

    std::mutex mutex;
    QList<QByteArray> environment;
    std::vector<std::pair<uint16_t, uint16_t>> extraPorts;
    QHash<uint64_t, Download> downloads;
    uint64_t lastDownload = 0;
    QUrl keptAddress;
    std::optional<AddressSpace> keptSpace;
    int warmUps = 0;
    int pending = 0;

    bool isKept(const QByteArray &server) const
    {
        return !keptAddress.isEmpty() && server == serverOf(keptAddress);
    }
    void allowWarmUp() { warmUps = std::min(warmUps + 1, MaxWarmUps); }

    bool portAllowed(uint16_t port, const Download &download) const
    {
        if (port == 80 || port == 443 || port == portOf(download.address)
            || (!keptAddress.isEmpty() && port == portOf(keptAddress)))
            return true;
        return std::any_of(extraPorts.begin(), extraPorts.end(), [port](const auto &range) {
            return range.first <= port && port <= range.second;
        });
    }
};

ConnectionBroker::SharedSocket ConnectionBroker::share(int socket)
{
    return SharedSocket(new int(socket), [](const int *owned) {
        close(*owned);
        delete owned;
    });
}

ConnectionBroker::Route ConnectionBroker::routeFor(const QUrl &address,
                                                   const QList<QByteArray> &environment)
{
    Route route;
    const QString scheme = address.scheme();
    const QByteArray host = address.host(QUrl::FullyEncoded).toLatin1().toLower();
    if ((scheme != u"http"_s && scheme != u"https"_s) || host.isEmpty())
        return route;
    QByteArray proxy;
    if (scheme == u"http"_s)
        proxy = variable(environment, "http_proxy");
    else
        proxy = variable(environment, "https_proxy");
    if (proxy.isEmpty() && scheme == u"https"_s)
        proxy = variable(environment, "HTTPS_PROXY");
    for (const char *name : {"all_proxy", "ALL_PROXY"}) {
        if (proxy.isEmpty())
            proxy = variable(environment, name);
    }
    QByteArray noProxy = variable(environment, "no_proxy");
    if (noProxy.isEmpty())
        noProxy = variable(environment, "NO_PROXY");
    if (proxy.isEmpty() || bypassesProxy(host, noProxy)) {
        route.valid = true;
        route.host = host;
        route.port = portOf(address);
        return route;
    }
    if (!proxy.contains("://"))
        proxy.prepend("http://");
    QUrl proxyUrl = QUrl::fromEncoded(proxy, QUrl::StrictMode);
    const QString proxyScheme = proxyUrl.scheme().toLower();
    // The SOCKS forms that hand the name to the proxy.
    if (proxyScheme == u"socks5"_s)
        proxyUrl.setScheme(u"socks5h"_s);
    else if (proxyScheme == u"socks4"_s || proxyScheme == u"socks"_s)
        proxyUrl.setScheme(u"socks4a"_s);
    else if (proxyScheme != u"http"_s && proxyScheme != u"https"_s && proxyScheme != u"socks5h"_s
             && proxyScheme != u"socks4a"_s)
        return route;
    if (!proxyUrl.isValid() || proxyUrl.host().isEmpty())
        return route;
    route.valid = true;
    route.host = proxyUrl.host(QUrl::FullyEncoded).toLatin1();
    route.port = uint16_t(proxyUrl.port(proxyScheme == u"https"_s ? 443 : 1080));
    route.proxy = proxyUrl.toEncoded();
    return route;
}

ConnectionBroker::ConnectionBroker()
    : m_state(std::make_shared<State>())
{ }

void ConnectionBroker::setEnvironment(const QList<QByteArray> &environment)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->environment = environment;
}

void ConnectionBroker::allowPorts(uint16_t first, uint16_t last)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->extraPorts.emplace_back(first, last);
}

uint64_t ConnectionBroker::downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                                           long maxRedirects)
{
    State::Download started;
    started.address = address;
    started.server = serverOf(address);
    started.endsAt = Clock::now() + deadline;
    started.maxServers = int(maxRedirects) + 1;
    // Each server once, and once more for a request retried on a fresh connection.
    started.connectionsLeft = 2 * started.maxServers;
    // A server given by its address is in a known space from the start.
    started.origin = spaceOfNumeric(address.host(QUrl::FullyEncoded).toLatin1());
    started.servers.insert(started.server);
    const std::lock_guard lock(m_state->mutex);
    State &state = *m_state;
    if (state.isKept(started.server)) {
        if (!started.origin)
            started.origin = state.keptSpace;
        // It may use up the kept connection, which the server may then close.
        state.allowWarmUp();
    }
    const uint64_t download = ++state.lastDownload;
    state.downloads.insert(download, started);
    return download;
}

void ConnectionBroker::downloadEnded(uint64_t download)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->downloads.remove(download);
}

void ConnectionBroker::keepConnection(const QUrl &address)
{
    const std::lock_guard lock(m_state->mutex);
    if (!m_state->isKept(serverOf(address)))
        m_state->keptSpace.reset();
    m_state->keptAddress = address;
    m_state->allowWarmUp();
}

void ConnectionBroker::allowWarmUp()
{
    const std::lock_guard lock(m_state->mutex);
    m_state->allowWarmUp();
}

std::optional<Outcome> ConnectionBroker::admit(const FetchProtocol::ConnectionRequest &request,
                                               const QUrl &address, Plan &plan)
{
    const std::lock_guard lock(m_state->mutex);
    State &state = *m_state;
    const QByteArray server = serverOf(address);
    if (!address.isValid() || address.host().isEmpty())
        return Outcome::NetworkError;
    if (request.download == 0) {
        // The kept connection: its own server, as often as the user's signs allow.
        if (!state.isKept(server) || state.warmUps == 0)
            return Outcome::NetworkError;
        --state.warmUps;
        plan.until = Clock::now() + WarmUpDeadline;
    } else {
        const auto found = state.downloads.find(request.download);
        if (found == state.downloads.end() || found->connectionsLeft == 0)
            return Outcome::NetworkError;
        State::Download &download = *found;
        --download.connectionsLeft;
        if (server != download.server) {
            // A redirect: only from a server this download reached, never from https down to
            // http, to a port of the folder's or of the schemes', to so many servers at most.
            if (!download.origin)
                return Outcome::NetworkError;
            if (download.address.scheme() == u"https"_s && address.scheme() != u"https"_s)
                return Outcome::UnsafeRedirect;
            if (!state.portAllowed(portOf(address), download))
                return Outcome::UnsafeRedirect;
            if (!download.servers.contains(server)
                && download.servers.size() >= download.maxServers)
                return Outcome::TooManyRedirects;
            download.servers.insert(server);
        }
        plan.origin = download.origin;
        plan.until = download.endsAt;
    }
    plan.route = routeFor(address, state.environment);
    if (!plan.route.valid || state.pending == MaxPending)
        return Outcome::NetworkError;
    ++state.pending;
    return std::nullopt;
}

void ConnectionBroker::serve(const SharedSocket &control,
                             const FetchProtocol::ParsedConnectionRequest &request)
{
    const uint32_t ticket = request.request.ticket;
    const uint64_t id = request.request.download;
    Plan plan;
    if (const auto refused
        = admit(request.request,
                QUrl::fromEncoded(QByteArrayView(request.address).toByteArray(), QUrl::StrictMode),
                plan))
        return answer(*control, ticket, *refused);
    std::thread([state = m_state, control, ticket, id, plan] {
        Outcome outcome = Outcome::NetworkError;
        const Connected connected
            = connectTo(plan.route.host, plan.route.port, plan.origin, plan.until, outcome);
        {
            const std::lock_guard lock(state->mutex);
            --state->pending;
            // The first connection of a download, or of the kept server, says where it is.
            if (outcome == Outcome::Ok && id == 0) {
                state->keptSpace = connected.space;
            } else if (outcome == Outcome::Ok) {
                const auto found = state->downloads.find(id);
                if (found != state->downloads.end() && !found->origin)
                    found->origin = connected.space;
            }
        }
        answer(*control, ticket, outcome, connected, plan.route.proxy);
        if (connected.socket >= 0)
            close(connected.socket);
    }).detach();
}
