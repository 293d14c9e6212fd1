// SPDX-License-Identifier: MIT
// A download's requests one after the other: each hop's connection, and the redirects followed
// hop by hop, each one checked before it is followed.
#include "fetch/process/transfer.h"

#include <string>

void Fetcher::startHop(Transfer *t, bool freshConnection)
{
    if (Clock::now() >= t->endsAt) {
        finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    t->hopKeepsConnection = isKeptServer(t->address, t->authorities);
    t->hopSocket = -1;
    t->hopMissedConnection = false;
    t->hopConnected = false;
    t->hopResponseBytes = 0;
    // The kept connection serves a download's own address at once, made as it was. Any other
    // hop waits for its own, a redirect's too: the program judges where each one leads.
    if (!freshConnection && t->redirects == 0 && t->hopKeepsConnection && hasKeptConnection()) {
        t->peer = m_keptPeer;
        t->proxy = m_keptProxy;
        runHop(t);
    } else {
        askForConnection(t);
    }
}

void Fetcher::runHop(Transfer *t)
{
    CURL *easy = t->easy;
    const auto left
        = std::chrono::ceil<std::chrono::milliseconds>(t->endsAt - Clock::now()).count();
    if (left <= 0) {
        finish(t, CURLE_OPERATION_TIMEDOUT);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, t->address.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left));
    // Only the kept server's connection outlives its request; any other closes after it, and
    // so is never reused for another server's request.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, long(!t->hopKeepsConnection));
    // A connection handed over is the one to use, never one libcurl holds.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(t->connection >= 0));
    curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());
    curl_slist_free_all(t->resolve);
    t->resolve = resolveEntries(t->address, t->proxy, t->peer);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve);
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        finish(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    t->inMulti = true;
}

void Fetcher::onHopDone(Transfer *t, int code)
{
    curl_multi_remove_handle(m_multi, t->easy);
    t->inMulti = false;
    // Handed over for a connection that libcurl found it did not need.
    if (t->connection >= 0) {
        close(t->connection);
        t->connection = -1;
    }
    if (t->replySocket < 0)
        onKeptRequestDone(t, code);
    const bool ownLimit = t->tooLarge || t->headersTooLarge || t->unsafeAddress || t->programGone;
    // Tried again once, on a connection asked for: a hop that wanted a new connection where the
    // kept one was expected (busy with another download), and a reused connection that failed
    // before any byte of its answer (closed by the server meanwhile, or out of step), as
    // browsers do for requests that change nothing.
    const bool reusedAndLost = t->hopConnected && t->hopSocket < 0 && t->hopResponseBytes == 0;
    if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && !ownLimit && !t->hopRetried
        && (t->hopMissedConnection || reusedAndLost)) {
        t->hopRetried = true;
        startHop(t, true);
        return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char *location = nullptr;
    if (code == CURLE_OK && t->replySocket >= 0 && FetchProtocol::statusClass(status) == 3
        && curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        if (t->redirects >= t->maxRedirects)
            return finish(t, CURLE_TOO_MANY_REDIRECTS);
        const std::string next(location);
        const bool secure = next.starts_with("https://");
        if (!(secure || (!t->httpsOnly && next.starts_with("http://")))) {
            t->unsafeAddress = true;
            return finish(t, CURLE_UNSUPPORTED_PROTOCOL);
        }
        ++t->redirects;
        t->address = next;
        t->hopRetried = false;
        startHop(t, false);
        return;
    }
    finish(t, code);
}
