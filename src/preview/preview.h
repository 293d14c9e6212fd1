// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>
#include <functional>

// The preview pane: shows what lives at a web address.
class Preview : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Starts loading the address and returns at once; nothing about the load comes back.
    virtual void navigate(const QString &address) = 0;
    // Readies what later loads of addresses on this server need (a connection), without
    // delaying anything on screen; nothing about it comes back.
    virtual void keepConnectionFor(const QString &address) { Q_UNUSED(address) }
    // The user is at work in the window (a key, the pointer over the emoticons, the window
    // activated): what keepConnectionFor() readied may be readied again. Cheap to call often.
    virtual void userActive() { }
    // The user's own hand: a key, or the pointer moving over the window. The window system also
    // enters and activates a window as it opens it, so only this says that someone is about to
    // choose: what keepConnectionFor() readies need wait no longer.
    virtual void userMoved() { userActive(); }
};

// Makes the picker's preview pane: the program's own, or a test's stand-in.
using PreviewFactory = std::function<Preview *(QWidget *parent)>;
