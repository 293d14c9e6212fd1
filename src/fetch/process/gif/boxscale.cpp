// SPDX-License-Identifier: MIT
#include "fetch/process/gif/boxscale.h"

#include <algorithm>
#include <array>

namespace Gif {

// In units where a source pixel is `count` long and a pixel made `sourceCount`: the weights are
// whole, and each pixel's add up to sourceCount.
void BoxScaler::cover(int count, int sourceCount, Coverage &coverage)
{
    coverage.first.clear();
    coverage.counts.clear();
    coverage.weights.clear();
    for (int at = 0; at < count; ++at) {
        const int64_t begin = int64_t(at) * sourceCount;
        const int64_t end = begin + sourceCount;
        coverage.first.push_back(uint32_t(begin / count));
        uint32_t covered = 0;
        for (int64_t source = begin / count; source * count < end; ++source, ++covered) {
            coverage.weights.push_back(
                uint32_t(std::min(end, (source + 1) * count) - std::max(begin, source * count)));
        }
        coverage.counts.push_back(covered);
    }
}

void BoxScaler::scale(std::span<const uint32_t> from, Size fromSize, std::span<uint32_t> to,
                      Size toSize)
{
    if (fromSize == toSize) {
        std::copy(from.begin(), from.end(), to.begin());
        return;
    }
    cover(toSize.width, fromSize.width, m_across);
    cover(toSize.height, fromSize.height, m_down);
    const auto width = std::size_t(toSize.width);
    m_row.resize(width * 4);
    m_sums.resize(width * 4);
    // A channel's sum is at most 255 times the source's area: below 2^28 for a whole canvas.
    const uint32_t area = uint32_t(fromSize.width) * uint32_t(fromSize.height);
    std::size_t rowScaled = SIZE_MAX;
    const auto scaleRow = [&](std::size_t y) {
        const uint32_t *source = from.data() + y * std::size_t(fromSize.width);
        const uint32_t *weight = m_across.weights.data();
        for (std::size_t x = 0; x < width; ++x) {
            const uint32_t *pixel = source + m_across.first[x];
            std::array<uint32_t, 4> sums {};
            for (uint32_t i = 0; i < m_across.counts[x]; ++i, ++weight) {
                for (std::size_t c = 0; c < 4; ++c)
                    sums[c] += *weight * (pixel[i] >> (24 - 8 * c) & 0xff);
            }
            std::copy(sums.begin(), sums.end(), m_row.begin() + std::ptrdiff_t(x * 4));
        }
        rowScaled = y;
    };
    const uint32_t *weight = m_down.weights.data();
    for (std::size_t y = 0; y < std::size_t(toSize.height); ++y) {
        std::fill(m_sums.begin(), m_sums.end(), 0);
        for (uint32_t i = 0; i < m_down.counts[y]; ++i, ++weight) {
            if (m_down.first[y] + i != rowScaled)
                scaleRow(m_down.first[y] + i);
            for (std::size_t c = 0; c < m_sums.size(); ++c)
                m_sums[c] += *weight * m_row[c];
        }
        uint32_t *out = to.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            uint32_t pixel = 0;
            for (std::size_t c = 0; c < 4; ++c)
                pixel = pixel << 8 | (m_sums[x * 4 + c] + area / 2) / area;
            out[x] = pixel;
        }
    }
}

} // namespace Gif
