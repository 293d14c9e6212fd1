// SPDX-License-Identifier: MIT
#pragma once

// The pane's size in the picker window (2055 x 1815 twips), in pixels; plain numbers, for tests
// and fuzzers without widgets too.
namespace ShownPane {
inline constexpr int Width = 137;
inline constexpr int Height = 121;
} // namespace ShownPane
