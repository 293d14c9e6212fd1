// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/client/connectionbroker.h"
#include "fetch/client/errorlog.h"

#include <QByteArray>
#include <QList>
#include <functional>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

// One thread for the program's whole life. It starts every fetcher, so that the parent-death
// signal, which follows the thread that started a process, holds as long as the program runs;
// it reads what fetchers say on their own (the connections they ask for, on which the broker's
// verdicts are made here, and their standard error); and it ends them: killed, then collected
// without waiting. Only this thread signals or collects a fetcher, so a process number it signals
// is never one the system has given to another process.
class FetchWatcher
{
public:
    explicit FetchWatcher(ConnectionBroker &broker);
    ~FetchWatcher();
    FetchWatcher(const FetchWatcher &) = delete;
    FetchWatcher &operator=(const FetchWatcher &) = delete;

    // From any thread: runs the job on the watcher's thread.
    void post(std::function<void()> job);
    // Starts the program on the watcher's thread, with the control socket; returns 0 and sets
    // errno when it could not start.
    pid_t spawn(const QByteArray &program, const ConnectionBroker::SharedSocket &control,
                int processEnd, const QList<QByteArray> &environment);
    // From any thread: the fetcher is to end.
    void end(pid_t process);
    // From any thread: the fetcher on this socket broke the protocol, and ends. Its socket is
    // shut down at once, so that nothing more is sent to it or taken from it.
    void breach(const ConnectionBroker::SharedSocket &control, std::string_view why);
    // The one line the log gets for a fetcher that broke the protocol, wherever it was seen.
    static void logBreach(std::string_view why);

private:
    struct Fetcher
    {
        pid_t process = 0;
        ConnectionBroker::SharedSocket control; // reset once nothing more is read from it
        bool ending = false;
    };

    void run();
    void runJobs();
    // Every message waiting: each a sound request, or the fetcher is ended.
    void readRequests(Fetcher &fetcher, std::vector<char> &buffer);
    void broke(Fetcher &fetcher, std::string_view why);
    void endFetcher(Fetcher &fetcher);

    ConnectionBroker &m_broker;
    const int m_wake;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
    bool m_quit = false;
    // Used on the thread only.
    std::vector<Fetcher> m_fetchers;
    std::vector<ErrorLog> m_errors;
    std::thread m_thread;
};
