// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

// The preview pane: shows what lives at a web address.
class WebPreview : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Starts loading the address and returns at once; nothing about the load comes back.
    virtual void navigate(const QString &address) = 0;
};
