// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/replystream.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

// One picture downloaded from an untrusted server, with a bound on everything the server
// controls: time, body, headers, redirects and where they lead. The download and the decoding
// run in the fetcher process, and only checked frames come back; run() blocks its caller's
// thread until the last frame is there. The fetcher keeps the deadline; run() waits a grace
// past it, and no longer, whatever the fetcher does.
class BoundedFetch
{
public:
    // The caller chooses the time, body and redirects; the headers' bound suits any download.
    struct Limits
    {
        std::chrono::milliseconds deadline {};
        qint64 maxBodyBytes = 0;
        // Every header line of every response, interim ones included.
        qint64 maxHeaderBytes = 64 * 1024;
        long maxRedirects = 0;
        // PEM file of the authorities trusted for https, in place of the system's; empty for
        // the system's. Read by the program for each download (a few authorities: the text
        // goes in the request).
        QString certificateAuthorities;
    };

    // The fetcher that has not ended a download by its deadline and this much more has stalled
    // or lies: the program stops waiting for it.
    static constexpr std::chrono::seconds FetcherGrace {1};

    // How a download ended: the process's word, checked, or the program's own.
    struct Result
    {
        FetchProtocol::Outcome outcome = FetchProtocol::Outcome::NetworkError;
        long status = 0;
        // -1 plays forever, 0 once; otherwise the number of repeats after the first play.
        int loopCount = 0;
    };

    // A frame of the picture, decoded by the fetcher and checked: the whole canvas, at the size
    // the pane asked for.
    struct Frame
    {
        QSize canvas;
        QSize size; // in device pixels
        int index = 0;
        int delayMs = 0;
        int loopCount = 0; // as known so far
        // Premultiplied ARGB, row after row; valid during the call only.
        QByteArrayView pixels;
    };
    // Called on run()'s thread as each frame arrives whole.
    using FrameArrived = std::function<void(const Frame &frame)>;

    explicit BoundedFetch(Limits limits);
    BoundedFetch(const BoundedFetch &) = delete;
    BoundedFetch &operator=(const BoundedFetch &) = delete;

    // Blocks until the download ends, fails or is cancelled. Frames come scaled to a pane of
    // paneSize device-independent pixels at devicePixelRatio.
    Result run(const QUrl &url, QSize paneSize, qreal devicePixelRatio,
               const FrameArrived &onFrame);
    // From any thread: run() returns at once, and the fetcher drops the download.
    void cancel();

    // Asks the fetcher to keep a connection open to the server of url, so that later downloads
    // from it wait for no connection; url itself is asked for with HEAD (no body).
    static void keepConnection(const QUrl &url, const Limits &limits);
    // Tells the fetcher that the user is at work, so that a kept connection the server closed
    // may be opened again.
    static void userActive();

private:
    using Clock = std::chrono::steady_clock;
    // The request of one download, as sent to each fetcher tried, and when the program stops
    // waiting for its answer.
    struct Attempt
    {
        FetchProtocol::Request request;
        QByteArray address;
        QByteArray authorities;
        Clock::time_point giveUpAt;
    };
    // The replies of one attempt put together: the frame under way, and whether the fetcher
    // took the download.
    struct Assembly
    {
        bool accepted = false;
        Frame frame;
        QByteArray pixels;
        // Takes one checked reply; true once it was the last.
        bool take(const FetchProtocol::ParsedReply &parsed,
                  const FetchProtocol::ReplyStream &replies, const FrameArrived &onFrame,
                  Result &result);
    };
    // Answered: the fetcher had its say (or sent frames before it failed); Unanswered: another
    // fetcher may be tried.
    enum class Ending { Answered, Unanswered };
    // Sends the request to the service's fetcher and reads its answer.
    Ending ask(const Attempt &attempt, const FrameArrived &onFrame, Result &result);
    // Within the bound for an answer to the request, then to the attempt's end.
    Ending receive(quint64 fetcher, const Attempt &attempt, const FrameArrived &onFrame,
                   Result &result);

    const Limits m_limits;
    // The socket of the download under way, which cancel() shuts down to wake run().
    std::mutex m_socketMutex;
    int m_socket = -1;
    std::atomic_bool m_cancelled = false;
};
