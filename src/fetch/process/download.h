// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/authorities.h"
#include "fetch/process/picturereplies.h"
#include "fetch/protocol.h"

#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class KeptConnection;

// One download, or the kept connection's warm-up (a HEAD, with no picture and no replies): its
// libcurl handle, its bounds, and its requests one after the other. Redirects are followed here
// rather than by libcurl, one request (a hop) after the other, so that each hop's connection is
// asked of the program, and kept or closed by its own server. The fetcher decides when a hop
// runs and on which connection; the download keeps its own state.
class Download
{
public:
    using Clock = std::chrono::steady_clock;

    // What the fetcher's downloads share.
    struct Links
    {
        CURLM *multi;
        Authorities &authorities;
        KeptConnection &kept;
    };
    struct Limits
    {
        Clock::time_point endsAt;
        int64_t maxBodyBytes = 0;
        int64_t maxHeaderBytes = 0;
        long maxRedirects = 0;
    };

    // picture: the replies of a download; null for the warm-up. number: the program's, 0 for
    // the warm-up.
    Download(Links links, uint64_t number, std::string address, std::string authorities,
             Limits limits, std::unique_ptr<PictureReplies> picture);
    ~Download();
    Download(const Download &) = delete;
    Download &operator=(const Download &) = delete;

    bool isWarmUp() const { return !m_picture; }
    uint64_t number() const { return m_number; }
    const std::string &address() const { return m_address; }
    const std::string &authorities() const { return m_authorities; }
    Clock::time_point endsAt() const { return m_limits.endsAt; }
    // The socket whose closing by the program cancels it; -1 for the warm-up.
    int replySocket() const { return m_picture ? m_picture->socket() : -1; }
    // Its outcome is known: only frames are left to send.
    bool hasEnded() const { return m_done.has_value(); }

    // Its libcurl handle, set up; false when libcurl has no room.
    bool setUp();

    // A hop begins, to the kept server or not; true when it may go on the kept connection.
    bool beginHop(bool keptServer, bool freshConnection);
    // Its connection, asked of the program under this ticket.
    void waitFor(uint32_t ticket) { m_ticket = ticket; }
    uint32_t ticket() const { return m_ticket; }
    // No longer waits for its connection: the ticket it waited under, or 0.
    uint32_t stopWaiting() { return std::exchange(m_ticket, 0); }
    // The connection for the hop: the socket the program made and how it made it, or -1 and how
    // it made the kept connection, which libcurl holds.
    void useConnection(int socket, const std::string &peer, const std::string &proxy);
    // The program made none, for this reason.
    void connectionRefused(FetchProtocol::Outcome outcome);
    // Hands the hop to libcurl: CURLE_OK, or the code it ends with.
    CURLcode runHop();
    // libcurl is done with the hop; then hopSocket() and hopKeepsConnection() tell the warm-up's
    // lesson, and afterHop() what comes next (End: with *endCode).
    void hopEnded();
    int hopSocket() const { return m_hopSocket; }
    bool hopKeepsConnection() const { return m_hopKeepsConnection; }
    enum class Next { Retry, Redirect, End };
    Next afterHop(int code, int *endCode);

    // Ends it with libcurl's code: true when frames are left to send before the outcome.
    bool end(int code);
    void sendDone();
    PictureReplies::Step decodeOne() { return m_picture->decodeOne(hasEnded()); }
    bool programGone() const { return m_picture && m_picture->programGone(); }

private:
    bool isRedirectOrError() const;
    FetchProtocol::Reply doneReply(int code) const;

    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static size_t onHeader(char *, size_t size, size_t count, void *self);
    static int onPrerequest(void *self, char *, char *, int, int);
    // CURLOPT_SSL_CTX_FUNCTION: the authorities this download trusts, for its servers and its
    // proxy alike.
    static CURLcode onSslContext(CURL *, void *sslContext, void *self);
    // libcurl's socket is the one the program made.
    static curl_socket_t onOpenSocket(void *self, curlsocktype, curl_sockaddr *address);
    static int onSocketOptions(void *, curl_socket_t, curlsocktype);

    const Links m_links;
    const uint64_t m_number;
    std::string m_address; // of the hop under way
    const std::string m_authorities;
    Authorities::Store m_store;
    const Limits m_limits;
    const std::unique_ptr<PictureReplies> m_picture;
    const bool m_httpsOnly; // never from https down to http
    CURL *m_easy = nullptr;
    bool m_inMulti = false;

    long m_redirects = 0;
    int64_t m_bodyBytes = 0;
    int64_t m_headerBytes = 0;
    // Ended by its own bounds, or by a redirect it may not follow.
    bool m_tooLarge = false;
    bool m_headersTooLarge = false;
    bool m_unsafeAddress = false;
    // Once the download itself ended: its answer, sent when the frames left are sent.
    std::optional<FetchProtocol::Reply> m_done;
    // The program's answer when it made no connection.
    std::optional<FetchProtocol::Outcome> m_refused;

    // The connection for the hop: asked for under this ticket (0 when not waiting), then the
    // socket until libcurl takes it, and how the program made it.
    uint32_t m_ticket = 0;
    int m_connection = -1;
    std::string m_peer;
    std::string m_proxy;
    curl_slist *m_resolve = nullptr;

    // The hop under way: to the kept server, on a connection of its own or a reused one, whether
    // libcurl wanted a connection that it was not given, whether any byte of its response came,
    // and whether it was tried again already.
    bool m_hopKeepsConnection = false;
    int m_hopSocket = -1;
    bool m_hopMissedConnection = false;
    bool m_hopConnected = false;
    int64_t m_hopResponseBytes = 0;
    bool m_hopRetried = false;
};
