// SPDX-License-Identifier: MIT
#include "fetch/client/connectionbroker.h"

#include "fetch/client/admission.h"

#include <QHash>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <future>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using FetchProtocol::Outcome;

namespace {

// The threads that connect are never waited for, and may log as the program ends: what they
// log with is never destroyed.
const QLoggingCategory &lcBroker()
{
    static const auto *category = new QLoggingCategory("velquin.broker");
    return *category;
}

struct Connected
{
    int socket = -1;
    QByteArray peer;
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

} // namespace

struct ConnectionBroker::State
{
    std::mutex mutex;
    Admission admission;
    QList<QByteArray> environment;
    Interface interface;

    // Logs a refusal with its reason, at most a few of each kind and reason in ten seconds: a
    // process that asks without end does not fill the log.
    static constexpr int MaxRefusalsLogged = 20;
    static void logRefusal(const Admission::Question &question, Outcome reason)
    {
        struct Window
        {
            Clock::time_point start;
            int count = 0;
        };
        static auto *mutex = new std::mutex;
        static auto *windows = new QHash<std::pair<int, int>, Window>;
        const std::lock_guard lock(*mutex);
        Window &window = (*windows)[{int(question.kind), int(reason)}];
        if (Clock::now() - window.start > std::chrono::seconds(10))
            window = {Clock::now(), 0};
        if (++window.count > MaxRefusalsLogged)
            return;
        qCInfo(
            lcBroker, "refused %s %llu for %s: %s%s", Admission::ruleOf(question.kind).name.data(),
            static_cast<unsigned long long>(question.download),
            question.address.toEncoded().constData(), FetchProtocol::nameOf(reason).data(),
            window.count == MaxRefusalsLogged ? " (no more like it logged for ten seconds)" : "");
    }

    // The process on control broke the protocol.
    static void breach(const std::shared_ptr<State> &state, const SharedSocket &control,
                       std::string_view why)
    {
        const std::lock_guard lock(state->mutex);
        if (state->interface.breach)
            state->interface.breach(control, why);
    }

    // A verdict made on the interface's thread, for a thread that resolves or connects; the
    // thread waits for it, never the interface. A refusal once the interface is gone.
    static Admission::Verdict judgeThere(const std::shared_ptr<State> &state,
                                         Admission::Question question)
    {
        auto verdict = std::make_shared<std::promise<Admission::Verdict>>();
        std::future<Admission::Verdict> made = verdict->get_future();
        {
            const std::lock_guard lock(state->mutex);
            const bool posted = state->interface.post
                && state->interface.post([state, verdict, question = std::move(question)] {
                       const std::lock_guard lock(state->mutex);
                       verdict->set_value(state->admission.judge(question));
                   });
            if (!posted) {
                Admission::Verdict refused;
                refused.refusal = Outcome::NetworkError;
                return refused;
            }
        }
        try {
            return made.get();
        } catch (const std::future_error &) {
            // The interface ended with the job unrun.
            Admission::Verdict refused;
            refused.refusal = Outcome::NetworkError;
            return refused;
        }
    }
};

namespace {

QByteArray numericText(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void *ip = address->sa_family == AF_INET
        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr)
        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    inet_ntop(address->sa_family, ip, text, sizeof text);
    return text;
}

// Resolves the route's host and connects to the first of its addresses that the verdict allows
// and that answers, each tried in turn, IPv6 and IPv4 in the system's order, all within the
// time given; the address reached is judged once more. The reason when none is connected.
Outcome connectTo(const std::shared_ptr<ConnectionBroker::State> &state, const Route &route,
                  Admission::Question question, ConnectionBroker::Clock::time_point until,
                  Connected &connected)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(route.port);
    if (getaddrinfo(route.host.constData(), service.constData(), &hints, &found) != 0 || !found)
        return Outcome::HostNotFound;
    const auto freed = qScopeGuard([found] { freeaddrinfo(found); });
    std::vector<const addrinfo *> addresses;
    for (const addrinfo *address = found; address; address = address->ai_next) {
        if (address->ai_family == AF_INET || address->ai_family == AF_INET6) {
            addresses.push_back(address);
            question.spaces.push_back(addressSpaceOf(address->ai_addr));
        }
    }
    question.step = Admission::Step::Resolved;
    const Admission::Verdict resolved = ConnectionBroker::State::judgeThere(state, question);
    if (resolved.refusal) {
        ConnectionBroker::State::logRefusal(question, *resolved.refusal);
        return *resolved.refusal;
    }
    std::vector<const addrinfo *> candidates;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (resolved.allowed[i])
            candidates.push_back(addresses[i]);
    }
    Outcome outcome = Outcome::ConnectionRefused;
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
        // Where it is now known to be, against the floor as it stands now.
        question.step = Admission::Step::Connected;
        question.spaces = {addressSpaceOf(address->ai_addr)};
        const Admission::Verdict reached = ConnectionBroker::State::judgeThere(state, question);
        if (reached.refusal) {
            close(socket);
            ConnectionBroker::State::logRefusal(question, *reached.refusal);
            return *reached.refusal;
        }
        connected = {socket, numericText(address->ai_addr)};
        return Outcome::Ok;
    }
    return outcome;
}

// Sends the answer; a process with no room for it is not reading what it asked for, and is
// ended rather than waited for.
void answer(const std::shared_ptr<ConnectionBroker::State> &state,
            const ConnectionBroker::SharedSocket &control, uint32_t ticket, Outcome outcome,
            const Connected &connected = {}, const QByteArray &proxy = {})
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
    if (!FetchProtocol::send(*control, &message, sizeof message, peer, proxyText,
                             ok ? connected.socket : -1)
        && (errno == EAGAIN || errno == EWOULDBLOCK))
        ConnectionBroker::State::breach(state, control, "it does not read its answers");
}

} // namespace

ConnectionBroker::SharedSocket ConnectionBroker::share(int socket)
{
    return SharedSocket(new int(socket), [](const int *owned) {
        close(*owned);
        delete owned;
    });
}

ConnectionBroker::ConnectionBroker()
    : m_state(std::make_shared<State>())
{ }

void ConnectionBroker::setInterface(Interface interface)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->interface = std::move(interface);
}

void ConnectionBroker::setEnvironment(const QList<QByteArray> &environment)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->environment = environment;
}

void ConnectionBroker::allowPorts(uint16_t first, uint16_t last)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->admission.allowPorts(first, last);
}

uint64_t ConnectionBroker::downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                                           long maxRedirects)
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->admission.downloadStarted(address, deadline, maxRedirects);
}

void ConnectionBroker::downloadEnded(uint64_t download)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->admission.downloadEnded(download);
}

void ConnectionBroker::keepConnection(const QUrl &address)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->admission.keepConnection(address);
}

void ConnectionBroker::userActive()
{
    const std::lock_guard lock(m_state->mutex);
    m_state->admission.userActive();
}

void ConnectionBroker::serve(const SharedSocket &control,
                             const FetchProtocol::ParsedConnectionRequest &request)
{
    Admission::Question question;
    question.download = request.request.download;
    question.kind = question.download == 0 ? Admission::Kind::KeptConnection
                                           : Admission::Kind::DownloadConnection;
    question.address
        = QUrl::fromEncoded(QByteArrayView(request.address).toByteArray(), QUrl::StrictMode);
    Route route;
    Admission::Verdict admitted;
    {
        const std::lock_guard lock(m_state->mutex);
        route = Route::to(question.address, m_state->environment);
        question.routable = route.valid;
        admitted = m_state->admission.judge(question);
    }
    const uint32_t ticket = request.request.ticket;
    if (admitted.refusal) {
        State::logRefusal(question, *admitted.refusal);
        return answer(m_state, control, ticket, *admitted.refusal);
    }
    question.attempt = admitted.attempt;
    std::thread([state = m_state, control, ticket, route, question, until = admitted.until] {
        Connected connected;
        const Outcome outcome = connectTo(state, route, question, until, connected);
        {
            const std::lock_guard lock(state->mutex);
            state->admission.attemptEnded(question.attempt);
        }
        answer(state, control, ticket, outcome, connected, route.proxy);
        if (connected.socket >= 0)
            close(connected.socket);
    }).detach();
}
