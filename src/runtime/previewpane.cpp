// SPDX-License-Identifier: MIT
#include "previewpane.h"

PreviewPane::PreviewPane(QWidget *parent)
    : WebPreview(parent)
{
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, Qt::white);
    setPalette(page);
}

void PreviewPane::navigate(const QString &address)
{
    Q_UNUSED(address);
}
