// SPDX-License-Identifier: MIT
// A download's set-up in libcurl, and what libcurl calls back as its bytes come.
#include "fetch/process/transfer.h"

bool Fetcher::Transfer::isRedirectOrError() const
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return FetchProtocol::statusClass(status) != 2;
}

size_t Fetcher::Transfer::onBody(char *data, size_t size, size_t count, void *self)
{
    auto *transfer = static_cast<Transfer *>(self);
    const size_t bytes = size * count;
    transfer->hopResponseBytes += int64_t(bytes);
    if (transfer->replySocket < 0)
        return bytes;
    if (transfer->bodyBytes + int64_t(bytes) > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->bodyBytes += int64_t(bytes);
    // A redirect's or an error's body is no part of the picture; once the picture is refused,
    // the rest of the body is not kept, and the download still ends within its bounds.
    if (transfer->isRedirectOrError() || transfer->picture->error() != Gif::Error::None)
        return bytes;
    transfer->body.insert(transfer->body.end(), data, data + bytes);
    transfer->picture->feed(transfer->body);
    transfer->decodable = true;
    return bytes;
}

size_t Fetcher::Transfer::onHeader(char *, size_t size, size_t count, void *self)
{
    auto *transfer = static_cast<Transfer *>(self);
    transfer->headerBytes += int64_t(size * count);
    transfer->hopResponseBytes += int64_t(size * count);
    if (transfer->headerBytes > transfer->maxHeaderBytes) {
        transfer->headersTooLarge = true;
        return 0;
    }
    return size * count;
}

// Every connection, new or reused, just before the request goes out on it.
int Fetcher::Transfer::onPrerequest(void *self, char *, char *, int, int)
{
    static_cast<Transfer *>(self)->hopConnected = true;
    return CURL_PREREQFUNC_OK;
}

CURLcode Fetcher::Transfer::onSslContext(CURL *, void *sslContext, void *self)
{
    // Parsed at the first handshake that needs them, not for every download.
    auto *transfer = static_cast<Transfer *>(self);
    if (!transfer->store)
        transfer->store = transfer->fetcher->m_authorities.storeFor(transfer->authorities);
    return Authorities::use(transfer->store, static_cast<SSL_CTX *>(sslContext));
}

void Fetcher::start(std::unique_ptr<Transfer> transfer)
{
    Transfer *t = transfer.get();
    t->fetcher = this;
    t->httpsOnly = t->address.starts_with("https:");
    m_transfers.push_back(std::move(transfer));
    t->easy = curl_easy_init();
    if (!t->easy) {
        finish(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    CURL *easy = t->easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t->httpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (t->replySocket >= 0) {
        // An error page is of no use: its status says it all.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t->maxBodyBytes));
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    // Every connection is the program's: handed over, never opened or looked up here.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketOptions);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
    // A connection outlives its download: its closing is the fetcher's business.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Fetcher::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // The proxy is the program's choice, set for each hop; the environment's is never read.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    // No file: the authorities are in memory, given to every handshake. libcurl calls the
    // function for an https proxy's handshake too, so the proxy's certificate is checked against
    // the same store as the server's, never unchecked: the system's, or the request's own
    // authorities when it carries them, since they stand for the system's in that download (a
    // system with an authority of its own signs its proxy with it too).
    for (const CURLoption file :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        curl_easy_setopt(easy, file, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t);
    // libcurl would keep the first handshake's store for the next ones, whatever their own.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A session resumed is not verified again: one made under other authorities is not taken.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, long(t->authorities.empty()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquin");
    startHop(t, false);
}
