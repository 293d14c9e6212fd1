// SPDX-License-Identifier: MIT
// How a download ends: its outcome for the program, sent once the frames that arrived whole are
// out, and its removal.
#include "fetch/process/transfer.h"

#include <algorithm>

using FetchProtocol::Outcome;
using FetchProtocol::Reply;

namespace {

// What a finished download's code means for the program.
Outcome outcomeOf(CURLcode code, long status, long redirects)
{
    using enum Outcome;
    switch (code) {
    case CURLE_OK:
        return FetchProtocol::statusClass(status) == 2 ? Ok : HttpStatus;
    case CURLE_HTTP_RETURNED_ERROR:
        return HttpStatus;
    case CURLE_OPERATION_TIMEDOUT:
        return TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
        return TooLarge;
    case CURLE_COULDNT_CONNECT:
        return ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HostNotFound;
    case CURLE_TOO_MANY_REDIRECTS:
        return TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The address itself is http or https: only a redirect leads elsewhere.
        return redirects > 0 ? UnsafeRedirect : NetworkError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TlsFailed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return ConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OUT_OF_MEMORY: // a header line past libcurl's own limit
    case CURLE_BAD_CONTENT_ENCODING:
        return BadResponse;
    default:
        return NetworkError;
    }
}

// Why the decoder refused a picture, for the program.
Outcome outcomeOf(Gif::Error error)
{
    switch (error) {
    case Gif::Error::NotGif:
        return Outcome::NotGif;
    case Gif::Error::TooLarge:
        return Outcome::TooLarge;
    case Gif::Error::TooLong:
        return Outcome::TooLong;
    case Gif::Error::None:
    case Gif::Error::Invalid:
        break;
    }
    return Outcome::InvalidGif;
}

} // namespace

void Fetcher::finish(Transfer *transfer, int code)
{
    if (transfer->replySocket < 0)
        return remove(transfer);
    // Already ended: its last frames are being decoded.
    if (transfer->done)
        return;
    if (transfer->inMulti) {
        curl_multi_remove_handle(m_multi, transfer->easy);
        transfer->inMulti = false;
    }
    forgetAsk(transfer);
    transfer->done = doneReply(transfer, code);
    // A download that ended, or stopped early after its first frame went out, still shows the
    // frames that arrived whole: they are decoded first, and the answer follows them.
    if (FetchProtocol::framesKept(transfer->done->outcome, transfer->framesSent)) {
        transfer->picture->finish();
        transfer->decodable = true;
        return;
    }
    sendDone(transfer);
}

Reply Fetcher::doneReply(const Transfer *transfer, int code) const
{
    long status = 0;
    if (transfer->easy)
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    Reply done;
    done.kind = Reply::Kind::Done;
    if (transfer->refused) {
        // The program made no connection for the hop: its reason, and no status (the one
        // libcurl holds is the previous hop's redirect).
        done.outcome = *transfer->refused;
        status = 0;
    } else if (transfer->tooLarge) {
        done.outcome = Outcome::TooLarge;
    } else if (transfer->headersTooLarge) {
        done.outcome = Outcome::BadResponse;
    } else if (transfer->unsafeAddress) {
        done.outcome = Outcome::UnsafeRedirect;
    } else {
        done.outcome = outcomeOf(CURLcode(code), status, transfer->redirects);
    }
    // Only a real HTTP status goes to the program; a server's "999" is a bad answer.
    if (FetchProtocol::isHttpStatus(status))
        done.status = status;
    else if (status != 0 || done.outcome == Outcome::HttpStatus)
        done.outcome = Outcome::BadResponse;
    return done;
}

void Fetcher::sendDone(Transfer *transfer)
{
    Reply done = *transfer->done;
    // The picture's own reason, once it has one: for a whole body, or one that stopped after
    // some of its frames went out; a body that stopped before any says why it stopped.
    if (FetchProtocol::framesKept(done.outcome, transfer->framesSent)) {
        const Gif::Error error = transfer->picture->error();
        if (error != Gif::Error::None)
            done.outcome = outcomeOf(error);
        else if (transfer->framesSent == 0)
            done.outcome = Outcome::InvalidGif;
    }
    done.loopCount = transfer->picture->loopCount();
    if (!transfer->programGone)
        FetchProtocol::send(transfer->replySocket, &done, sizeof done);
    remove(transfer);
}

void Fetcher::forgetAsk(Transfer *transfer)
{
    // Its question, if still unsent, is of no use to the program any more, nor its answer.
    if (transfer->ticket != 0)
        std::erase_if(m_asks,
                      [transfer](const Ask &ask) { return ask.ticket == transfer->ticket; });
    transfer->ticket = 0;
}

void Fetcher::remove(Transfer *transfer)
{
    forgetAsk(transfer);
    if (transfer->easy) {
        if (transfer->inMulti)
            curl_multi_remove_handle(m_multi, transfer->easy);
        curl_easy_cleanup(transfer->easy);
    }
    std::erase_if(m_transfers, [transfer](const auto &owned) { return owned.get() == transfer; });
}
