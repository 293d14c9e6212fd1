// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <stdexcept>

// A failing runtime operation. The message is Italian and meant for the user.
class RuntimeError : public std::runtime_error
{
public:
    explicit RuntimeError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

class Clipboard
{
public:
    virtual ~Clipboard() = default;
    // Both throw RuntimeError when the system clipboard did not take the change.
    virtual void clear() = 0;
    virtual void setText(const QString &text) = 0;
};

class Beeper
{
public:
    virtual ~Beeper() = default;
    virtual void beep() = 0;
};

class MessageBox
{
public:
    virtual ~MessageBox() = default;
    // Modal: an exclamation icon and a single OK button; returns when the user closed it.
    virtual void exclamation(const QString &prompt, const QString &title) = 0;
};

class ErrorReport
{
public:
    virtual ~ErrorReport() = default;
    // Tells the user about an error that stopped a handler; the program goes on.
    virtual void report(const RuntimeError &error) = 0;
};

// What the windows need of the platform. The program uses Services::qt(); tests put scripted
// fakes in their place.
struct Services
{
    Clipboard *clipboard = nullptr;
    Beeper *beeper = nullptr;
    MessageBox *messageBox = nullptr;
    ErrorReport *errorReport = nullptr;

    // The system's clipboard, beep and message boxes.
    static const Services &qt();
};

// Runs a handler; a runtime error stops it and goes to the default error report.
template<typename Handler> void runReportingErrors(const Services &services, Handler &&handler)
{
    try {
        handler();
    } catch (const RuntimeError &error) {
        services.errorReport->report(error);
    }
}

// Runs one step of a handler that carries on past failures: whatever the step would have
// changed stays as it was.
template<typename Step> void runIgnoringErrors(Step &&step) noexcept
{
    try {
        step();
    } catch (const std::exception &) { }
}
