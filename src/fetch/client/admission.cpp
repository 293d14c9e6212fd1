// SPDX-License-Identifier: MIT
#include "fetch/client/admission.h"

#include "fetch/client/endpoint.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

using namespace Qt::StringLiterals;
using FetchProtocol::Outcome;

std::optional<AddressSpace> Admission::spaceOfNumeric(const QByteArray &host)
{
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    // QUrl writes an IPv6 host in brackets.
    const QByteArray bare
        = host.startsWith('[') && host.endsWith(']') ? host.mid(1).chopped(1) : host;
    if (inet_pton(AF_INET, bare.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v4));
    }
    if (inet_pton(AF_INET6, bare.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return addressSpaceOf(reinterpret_cast<const sockaddr *>(&v6));
    }
    return std::nullopt;
}

void Admission::allowPorts(uint16_t first, uint16_t last)
{
    m_extraPorts.emplace_back(first, last);
}

void Admission::grant(Grants grants, const QByteArray &server)
{
    const bool warmUp = grants == Grants::WarmUp
        || (grants == Grants::WarmUpFromKeptServer && !m_keptServer.isEmpty()
            && server == m_keptServer);
    if (warmUp)
        m_warmUps = std::min(m_warmUps + 1, MaxWarmUps);
}

void Admission::keepConnection(const QUrl &address)
{
    const QByteArray server = QtEndpoint::serverOf(address);
    // Another folder is another forum, whose network is learned anew.
    if (server != m_keptServer)
        m_forumFloor = spaceOfNumeric(address.host(QUrl::FullyEncoded).toLatin1());
    m_keptAddress = address;
    m_keptServer = server;
    grant(ruleOf(Kind::KeepConnection).grants, server);
}

uint64_t Admission::downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                                    long maxRedirects, Clock::time_point now)
{
    Download started;
    started.address = address;
    started.server = QtEndpoint::serverOf(address);
    started.endsAt = now + deadline;
    started.maxServers = int(maxRedirects) + 1;
    started.connectionsLeft = ConnectionsPerServer * started.maxServers;
    started.origin = spaceOfNumeric(address.host(QUrl::FullyEncoded).toLatin1());
    started.servers.insert(started.server);
    grant(ruleOf(Kind::Download).grants, started.server);
    const uint64_t download = ++m_lastDownload;
    m_downloads.insert(download, started);
    return download;
}

void Admission::downloadEnded(uint64_t download)
{
    m_downloads.remove(download);
}

void Admission::userActive()
{
    grant(ruleOf(Kind::UserActive).grants, {});
}

Admission::Verdict Admission::judge(const Question &question, Clock::time_point now)
{
    if (question.step == Step::Asked)
        return ask(question, now);
    return place(question);
}

Admission::Verdict Admission::ask(const Question &question, Clock::time_point now)
{
    Verdict verdict;
    const Rule &rule = ruleOf(question.kind);
    const QUrl &address = question.address;
    const auto refuse = [&verdict](Outcome reason) {
        verdict.refusal = reason;
        return verdict;
    };
    if (rule.reach == Reach::Nothing)
        return refuse(Outcome::NoRoute);
    if (!question.routable || !address.isValid() || address.host().isEmpty())
        return refuse(Outcome::NoRoute);
    const QByteArray server = QtEndpoint::serverOf(address);

    // In which state.
    Download *download = nullptr;
    if (rule.needs == Needs::DownloadInFlight) {
        const auto found = m_downloads.find(question.download);
        if (question.download == 0 || found == m_downloads.end() || now >= found->endsAt)
            return refuse(Outcome::NotInFlight);
        download = &*found;
    }
    if (rule.needs == Needs::ServerKept && m_keptServer.isEmpty())
        return refuse(Outcome::NotKeptServer);

    // What it may ask for.
    if (const auto refusal = reachRefusal(rule, server, address, download))
        return refuse(*refusal);

    // How often.
    if (rule.spends == Spends::DownloadConnection && download->connectionsLeft == 0)
        return refuse(Outcome::ConnectionsUsedUp);
    if (rule.spends == Spends::WarmUp && m_warmUps == 0)
        return refuse(Outcome::NoWarmUpLeft);
    if (pending() >= MaxPending)
        return refuse(Outcome::BrokerBusy);

    if (rule.spends == Spends::DownloadConnection)
        --download->connectionsLeft;
    if (rule.spends == Spends::WarmUp)
        --m_warmUps;
    if (download)
        download->servers.insert(server);
    Attempt attempt {question.kind, question.download, server,
                     server == m_keptServer || (download && server == download->server)};
    verdict.attempt = ++m_lastAttempt;
    verdict.until = download ? download->endsAt : now + WarmUpDeadline;
    m_attempts.insert(verdict.attempt, attempt);
    return verdict;
}

std::optional<Outcome> Admission::reachRefusal(const Rule &rule, const QByteArray &server,
                                               const QUrl &address, Download *download) const
{
    if (rule.reach == Reach::KeptServer)
        return server == m_keptServer ? std::nullopt : std::optional(Outcome::NotKeptServer);
    if (server == download->server)
        return std::nullopt;
    // A redirect: only from a server this download reached.
    if (!download->origin)
        return Outcome::UnsafeRedirect;
    if (download->address.scheme() == u"https"_s && address.scheme() != u"https"_s)
        return Outcome::UnsafeRedirect;
    if (!portAllowed(QtEndpoint::portOf(address), *download))
        return Outcome::UnsafeRedirect;
    if (!download->servers.contains(server) && download->servers.size() >= download->maxServers)
        return Outcome::TooManyRedirects;
    return std::nullopt;
}

Admission::Verdict Admission::place(const Question &question)
{
    Verdict verdict;
    const auto found = m_attempts.find(question.attempt);
    if (found == m_attempts.end()) {
        verdict.refusal = Outcome::NotInFlight;
        return verdict;
    }
    const Attempt &attempt = *found;
    Download *download = nullptr;
    if (attempt.kind == Kind::DownloadConnection) {
        const auto of = m_downloads.find(attempt.download);
        if (of == m_downloads.end()) {
            verdict.refusal = Outcome::NotInFlight;
            return verdict;
        }
        download = &*of;
    }
    // The floor as it stands now: another attempt may have learned it meanwhile.
    const std::optional<AddressSpace> floor = floorOf(attempt);
    for (const AddressSpace space : question.spaces)
        verdict.allowed.push_back(!floor || space <= *floor);
    if (std::find(verdict.allowed.begin(), verdict.allowed.end(), true) == verdict.allowed.end()) {
        verdict.refusal = question.spaces.empty() ? Outcome::HostNotFound
            : attempt.ownServer                   ? Outcome::Rebinding
                                                  : Outcome::UnsafeRedirect;
        return verdict;
    }
    // A connection made: where the forum, and its download's first server, are.
    if (question.step == Step::Connected) {
        const AddressSpace reached = question.spaces.front();
        if (!m_forumFloor && attempt.server == m_keptServer)
            m_forumFloor = reached;
        if (download && !download->origin && attempt.server == download->server)
            download->origin = reached;
    }
    return verdict;
}

std::optional<AddressSpace> Admission::floorOf(const Attempt &attempt) const
{
    std::optional<AddressSpace> floor = m_forumFloor;
    const auto download = m_downloads.constFind(attempt.download);
    if (attempt.kind == Kind::DownloadConnection && download != m_downloads.cend()
        && download->origin)
        floor = floor ? std::min(*floor, *download->origin) : *download->origin;
    return floor;
}

void Admission::attemptEnded(uint64_t attempt)
{
    m_attempts.remove(attempt);
}

bool Admission::portAllowed(uint16_t port, const Download &download) const
{
    if (port == FetchProtocol::HttpPort || port == FetchProtocol::HttpsPort
        || port == QtEndpoint::portOf(download.address)
        || (!m_keptAddress.isEmpty() && port == QtEndpoint::portOf(m_keptAddress)))
        return true;
    return std::any_of(m_extraPorts.begin(), m_extraPorts.end(), [port](const auto &range) {
        return range.first <= port && port <= range.second;
    });
}
