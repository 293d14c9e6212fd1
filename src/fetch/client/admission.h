// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/addressspace.h"
#include "fetch/protocol.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QUrl>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The broker's rule book: which connections velquin-fetch gets. As in a privilege-separated
// server's monitor, every request, the program's and the process's, has a row in one table that
// says what its kind may ask for, how often and in which state, and judge() gives every verdict
// on a connection from that table, the address space of a resolved name included. It keeps the
// state those verdicts read; it opens, resolves and waits for nothing. Not thread-safe.
//
// The forum's network is learned once: the space of the folder's server when the folder is given
// by its address, or else of the first connection made to it. It is the floor of every later
// connection, of any kind: no answer of a name server makes it more private.
class Admission
{
public:
    using Clock = std::chrono::steady_clock;
    using Outcome = FetchProtocol::Outcome;

    enum class Kind {
        KeepConnection, // the program keeps a connection to the folder's server
        Download, // the program starts a download
        UserActive, // the program says the user is at work
        DownloadConnection, // the process asks for a connection for a download in flight
        KeptConnection, // the process asks for a connection to the kept server
    };
    // In which state a request may come.
    enum class Needs { Nothing, DownloadInFlight, ServerKept };
    // What a connection it asks for may lead to.
    enum class Reach { Nothing, DownloadServers, KeptServer };
    // What it spends, and so how often it may come.
    enum class Spends { Nothing, DownloadConnection, WarmUp };
    // What it allows later.
    enum class Grants { Nothing, WarmUp, WarmUpFromKeptServer };

    struct Rule
    {
        Kind kind;
        std::string_view name;
        Needs needs;
        Reach reach;
        Spends spends;
        Grants grants;
    };

    // Connections being made at once, whatever asked for them.
    static constexpr int MaxPending = 4;
    // Connections to the kept server that may be asked for and are not yet.
    static constexpr int MaxWarmUps = 2;
    // Connections of a download to each server it reaches: one, and one for a request retried
    // on a fresh connection.
    static constexpr int ConnectionsPerServer = 2;
    static constexpr std::chrono::milliseconds WarmUpDeadline = FetchProtocol::DownloadDeadline;

    static constexpr Rule rules[] = {
        {Kind::KeepConnection, "keep a connection", Needs::Nothing, Reach::Nothing, Spends::Nothing,
         Grants::WarmUp},
        // It may use up the kept connection, which the server may then close.
        {Kind::Download, "download", Needs::Nothing, Reach::Nothing, Spends::Nothing,
         Grants::WarmUpFromKeptServer},
        {Kind::UserActive, "the user is active", Needs::Nothing, Reach::Nothing, Spends::Nothing,
         Grants::WarmUp},
        // Its first server, then those it is redirected to: never from https to http, to a port
        // of the schemes', its own or the kept server's, to no more servers than its redirects.
        {Kind::DownloadConnection, "a connection for a download", Needs::DownloadInFlight,
         Reach::DownloadServers, Spends::DownloadConnection, Grants::Nothing},
        {Kind::KeptConnection, "a connection for the kept server", Needs::ServerKept,
         Reach::KeptServer, Spends::WarmUp, Grants::Nothing},
    };
    static constexpr const Rule &ruleOf(Kind kind)
    {
        for (const Rule &rule : rules) {
            if (rule.kind == kind)
                return rule;
        }
        return rules[0];
    }

    // The steps of a connection asked for by the process, each judged in turn.
    enum class Step {
        Asked, // checked against the table and the state
        Resolved, // its name's addresses against the floor
        Connected, // the address it reached, against the floor as it now stands
    };

    struct Question
    {
        Step step = Step::Asked;
        // Asked: the kind (DownloadConnection or KeptConnection), its download, its address, and
        // whether the address and any proxy of the environment are usable at all.
        Kind kind = Kind::DownloadConnection;
        uint64_t download = 0;
        QUrl address;
        bool routable = true;
        // Resolved and Connected: the attempt admitted, and the spaces of the addresses.
        uint64_t attempt = 0;
        std::vector<AddressSpace> spaces;
    };

    struct Verdict
    {
        std::optional<Outcome> refusal; // nothing when allowed
        // Asked: the attempt's number for its later steps, and its time.
        uint64_t attempt = 0;
        Clock::time_point until;
        // Resolved: which of the addresses may be tried.
        std::vector<bool> allowed;
        bool isAllowed() const { return !refusal; }
    };

    // TCP ports that any download may reach besides http's, https', its own server's and the
    // kept server's; for tests whose servers listen on ports of the system's choosing.
    void allowPorts(uint16_t first, uint16_t last);

    // The program's requests.
    void keepConnection(const QUrl &address);
    // A download's number, never 0, under which the process may ask for its connections until
    // downloadEnded().
    uint64_t downloadStarted(const QUrl &address, std::chrono::milliseconds deadline,
                             long maxRedirects, Clock::time_point now = Clock::now());
    void downloadEnded(uint64_t download);
    void userActive();

    // The process's: every verdict on a connection, step by step.
    Verdict judge(const Question &question, Clock::time_point now = Clock::now());
    // The attempt is over, connected or not.
    void attemptEnded(uint64_t attempt);

    // The forum's network, once known.
    std::optional<AddressSpace> forumFloor() const { return m_forumFloor; }
    int pending() const { return int(m_attempts.size()); }

    // The space of a host written as an address; nothing for a name.
    static std::optional<AddressSpace> spaceOfNumeric(const QByteArray &host);

private:
    struct Download
    {
        QUrl address;
        QByteArray server;
        Clock::time_point endsAt;
        int maxServers = 1;
        int connectionsLeft = 0;
        // The space of its first server, once known.
        std::optional<AddressSpace> origin;
        QSet<QByteArray> servers;
    };
    struct Attempt
    {
        Kind kind;
        uint64_t download = 0;
        QByteArray server;
        // The server it is for is the forum's, or its download's own: a more private address
        // for it is a name that moved, not a redirect.
        bool ownServer = false;
    };

    Verdict ask(const Question &question, Clock::time_point now);
    Verdict place(const Question &question);
    std::optional<Outcome> reachRefusal(const Rule &rule, const QByteArray &server,
                                        const QUrl &address, Download *download) const;
    void grant(Grants grants, const QByteArray &server);
    // The most private space the attempt may connect to; nothing before anything is known.
    std::optional<AddressSpace> floorOf(const Attempt &attempt) const;
    bool portAllowed(uint16_t port, const Download &download) const;

    std::vector<std::pair<uint16_t, uint16_t>> m_extraPorts;
    QHash<uint64_t, Download> m_downloads;
    uint64_t m_lastDownload = 0;
    QUrl m_keptAddress;
    QByteArray m_keptServer;
    std::optional<AddressSpace> m_forumFloor;
    int m_warmUps = 0;
    QHash<uint64_t, Attempt> m_attempts;
    uint64_t m_lastAttempt = 0;
};
