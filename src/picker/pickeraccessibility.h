// SPDX-License-Identifier: MIT
#pragma once

// Lets assistive tools see the picker window as a frame, the grid as a table of its cells and
// the preview pane as a picture, and keeps the hidden list of file names out of their sight.
void installPickerAccessibility();
