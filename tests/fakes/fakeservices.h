// SPDX-License-Identifier: MIT
#pragma once

#include "platform/services.h"
#include "preview/preview.h"

#include <QStringList>

// Scripted stand-ins for the platform services. Every call lands in one shared journal, so a
// test can check the order in which a handler used them.
class FakeServices
{
public:
    QStringList journal;

    struct FakeClipboard : Clipboard
    {
        explicit FakeClipboard(QStringList &journal)
            : journal(journal)
        { }
        void clear() override
        {
            journal << QStringLiteral("clipboard.clear");
            if (failClear)
                throw RuntimeError(QStringLiteral("clear failed"));
            text.clear();
        }
        void setText(const QString &newText) override
        {
            journal << QStringLiteral("clipboard.setText ") + newText;
            if (failSetText)
                throw RuntimeError(QStringLiteral("setText failed"));
            text = newText;
        }
        QStringList &journal;
        QString text = QStringLiteral("text left by another program");
        bool failClear = false;
        bool failSetText = false;
    } clipboard {journal};

    struct FakeBeeper : Beeper
    {
        explicit FakeBeeper(QStringList &journal)
            : journal(journal)
        { }
        void beep() override { journal << QStringLiteral("beep"); }
        QStringList &journal;
    } beeper {journal};

    struct FakeMessageBox : MessageBox
    {
        explicit FakeMessageBox(QStringList &journal)
            : journal(journal)
        { }
        void exclamation(const QString &prompt, const QString &title) override
        {
            journal << QStringLiteral("messageBox ") + title + QStringLiteral(" | ") + prompt;
        }
        QStringList &journal;
    } messageBox {journal};

    struct FakeErrorReport : ErrorReport
    {
        explicit FakeErrorReport(QStringList &journal)
            : journal(journal)
        { }
        void report(const RuntimeError &error) override
        {
            journal << QStringLiteral("errorReport ") + error.message();
        }
        QStringList &journal;
    } errorReport {journal};

    class FakePreview : public Preview
    {
    public:
        FakePreview(QWidget *parent, FakeServices &owner)
            : Preview(parent)
            , owner(owner)
        { }
        void navigate(const QString &address) override
        {
            owner.journal << QStringLiteral("navigate ") + address;
            if (owner.failNavigate)
                throw RuntimeError(QStringLiteral("navigate failed"));
        }
        // Counted apart from the journal: it comes with every key and pointer entry.
        void userActive() override { ++owner.userActiveCalls; }
        void userMoved() override
        {
            ++owner.userMovedCalls;
            Preview::userMoved();
        }
        FakeServices &owner;
    };
    bool failNavigate = false;
    int userActiveCalls = 0;
    int userMovedCalls = 0;

    const Services services {&clipboard, &beeper, &messageBox, &errorReport};
    const PreviewFactory previewFactory
        = [this](QWidget *parent) -> Preview * { return new FakePreview(parent, *this); };
};
