// SPDX-License-Identifier: MIT
// One download of the fetcher, shared by the files that make up the Fetcher.
#pragma once

#include "fetch/process/fetcher.h"
#include "fetch/process/gif/gifstream.h"

#include <curl/curl.h>
#include <optional>
#include <unistd.h>

// One download, or the kept connection's own request. Redirects are followed here rather than
// by libcurl, one request (a hop) after the other, so that each hop's connection is asked for,
// and kept or closed by its own server.
struct Fetcher::Transfer
{
    Fetcher *fetcher = nullptr;
    CURL *easy = nullptr;
    bool inMulti = false;
    // Where the replies go; -1 for the kept connection's own request, which has none.
    int replySocket = -1;
    uint64_t download = 0; // the program's number; 0 for the kept connection's request
    std::string address; // of the hop under way
    std::string authorities;
    Authorities::Store store;
    bool httpsOnly = false; // never from https down to http
    Clock::time_point endsAt;
    long maxRedirects = 0;
    long redirects = 0;
    int64_t maxBodyBytes = 0;
    int64_t maxHeaderBytes = 0;
    int64_t bodyBytes = 0;
    int64_t headerBytes = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool unsafeAddress = false;
    bool programGone = false;

    // The picture: the body as it arrives, walked at once and decoded frame by frame between
    // the loop's other work, each frame sent as soon as it is decoded.
    std::vector<unsigned char> body;
    std::unique_ptr<Gif::Stream> picture;
    // A frame may be ready to decode.
    bool decodable = false;
    int framesSent = 0;
    // Once the download itself ended: its answer, sent when the frames left are decoded.
    std::optional<FetchProtocol::Reply> done;
    // The program's answer when it made no connection.
    std::optional<FetchProtocol::Outcome> refused;

    // The connection for the hop: asked for under this ticket (0 when not waiting), then the
    // socket until libcurl takes it, and how the program made it.
    uint32_t ticket = 0;
    int connection = -1;
    std::string peer;
    std::string proxy;
    curl_slist *resolve = nullptr;

    // The hop under way: to the kept server, on a connection of its own or a reused one, whether
    // libcurl wanted a connection that it was not given, whether any byte of its response came,
    // and whether it was tried again already.
    bool hopKeepsConnection = false;
    int hopSocket = -1;
    bool hopMissedConnection = false;
    bool hopConnected = false;
    int64_t hopResponseBytes = 0;
    bool hopRetried = false;

    ~Transfer()
    {
        if (replySocket >= 0)
            close(replySocket);
        if (connection >= 0)
            close(connection);
        curl_slist_free_all(resolve);
    }

    bool isRedirectOrError() const;

    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static size_t onHeader(char *, size_t size, size_t count, void *self);
    // connections.cpp: libcurl's socket is the one the program made.
    static curl_socket_t onOpenSocket(void *self, curlsocktype, curl_sockaddr *address);
    static int onSocketOptions(void *, curl_socket_t, curlsocktype);
    static int onPrerequest(void *self, char *, char *, int, int);
    // CURLOPT_SSL_CTX_FUNCTION: the authorities this download trusts, for its servers and its
    // proxy alike.
    static CURLcode onSslContext(CURL *, void *sslContext, void *self);
};

// connections.cpp: libcurl's list of resolved names for a hop (CURLOPT_RESOLVE), naming the
// program's peer for the one name libcurl looks up: the proxy's when there is one, the
// address's own otherwise. Null when that name is an IP address already.
curl_slist *resolveEntries(const std::string &address, const std::string &proxy,
                           const std::string &peer);
