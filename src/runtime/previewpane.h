// SPDX-License-Identifier: MIT
#pragma once

#include "webpreview.h"

// The preview pane of the program: a white page that shows the GIF found at an address.
class PreviewPane : public WebPreview
{
    Q_OBJECT
public:
    explicit PreviewPane(QWidget *parent = nullptr);

    void navigate(const QString &address) override;
};
