// SPDX-License-Identifier: MIT
#pragma once

#include "preview/previewpane.h"
#include "support/panesize.h"

#include <memory>

// The pane at the size it has in the picker window, shown.
inline std::unique_ptr<PreviewPane> makePane()
{
    auto pane = std::make_unique<PreviewPane>();
    pane->resize(ShownPane::Width, ShownPane::Height);
    pane->show();
    return pane;
}
