// SPDX-License-Identifier: MIT
#pragma once

#include "platform/services.h"

// The program's services, on the system clipboard, the system beep and Qt's message boxes.

class QtClipboard : public Clipboard
{
public:
    void clear() override;
    void setText(const QString &text) override;
};

class QtBeeper : public Beeper
{
public:
    void beep() override;
};

class QtMessageBox : public MessageBox
{
public:
    void exclamation(const QString &prompt, const QString &title) override;
};

class QtErrorReport : public ErrorReport
{
public:
    void report(const RuntimeError &error) override;
};
