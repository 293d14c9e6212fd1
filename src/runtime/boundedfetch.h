// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

// One http(s) download from an untrusted server, run by libcurl on the calling thread with a
// bound on everything the server controls: time, body, headers, redirects and where they lead.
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
        // the system's.
        QString certificateAuthorities;
    };

    enum class Outcome {
        Ok,
        Cancelled,
        TimedOut,
        TooLarge,
        HttpStatus, // the final status is not 2xx; see status
        ConnectionRefused,
        HostNotFound,
        TooManyRedirects,
        UnsafeRedirect, // https to http, or to a more private network than the first server
        TlsFailed,
        ConnectionLost,
        BadResponse,
        NetworkError,
    };

    struct Result
    {
        Outcome outcome = Outcome::NetworkError;
        long status = 0;
        QByteArray body;
    };

    explicit BoundedFetch(Limits limits);
    ~BoundedFetch();
    BoundedFetch(const BoundedFetch &) = delete;
    BoundedFetch &operator=(const BoundedFetch &) = delete;

    // Called on run()'s thread after each piece of the body is accepted, with the body so far.
    using BodyProgress = std::function<void(const QByteArray &bodySoFar)>;

    // Blocks until the download ends, fails or is cancelled.
    Result run(const QUrl &url, const BodyProgress &onBody = {});
    // From any thread: run() returns at once, its connection closed.
    void cancel();
    bool isCancelled() const { return m_cancelled; }

private:
    struct Transfer;

    const Limits m_limits;
    // libcurl's multi handle, made by run() on its thread; the mutex lets cancel() wake it.
    std::mutex m_multiMutex;
    void *m_multi = nullptr;
    std::atomic_bool m_cancelled = false;
};
