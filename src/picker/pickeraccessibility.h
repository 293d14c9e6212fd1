// SPDX-License-Identifier: MIT
#pragma once

// Lets assistive tools see the picker window as a frame, the grid as a table of its cells and
// the preview pane as a picture.
void installPickerAccessibility();
