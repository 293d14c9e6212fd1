// SPDX-License-Identifier: MIT
#pragma once

#include "fetch/process/gif/giftypes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Gif {

// Scales premultiplied ARGB by area: each pixel made is the mean of the pixels it covers, each
// weighted by how much of it is covered, rounded. Sizes that divide evenly come out exact: a
// pixel repeated when enlarging, a plain mean when shrinking. A box filter is all a preview
// needs, and some forty lines: no scaling library for it (pixman was the alternative).
class BoxScaler
{
public:
    void scale(std::span<const uint32_t> from, Size fromSize, std::span<uint32_t> to, Size toSize);

private:
    // Along one side, for each pixel made, the first source pixel it covers, how many, and by
    // how much each.
    struct Coverage
    {
        std::vector<uint32_t> first;
        std::vector<uint32_t> counts;
        std::vector<uint32_t> weights;
    };
    static void cover(int count, int sourceCount, Coverage &coverage);

    Coverage m_across;
    Coverage m_down;
    // A source row scaled across, four channels a pixel, and the sums of the rows scaled down.
    std::vector<uint32_t> m_row;
    std::vector<uint32_t> m_sums;
};

} // namespace Gif
