// SPDX-License-Identifier: MIT
#pragma once

#include <QFrame>

// A panel that assistive tools hear as a notification each time it is shown, even when shown
// again while it shows, wherever the keyboard focus is. Its accessible name is what they hear.
class NoticePanel : public QFrame
{
    Q_OBJECT
public:
    explicit NoticePanel(QWidget *parent = nullptr);
    void setVisible(bool visible) override;
};
