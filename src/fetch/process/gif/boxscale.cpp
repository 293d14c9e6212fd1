// SPDX-License-Identifier: MIT
#include "boxscale.h"

#include <algorithm>

namespace Gif {

namespace {

// Calls visit(source, weight) for each source pixel that pixel `at` of `count` covers, out of
// `sourceCount`: in units where a source pixel is `count` long and a pixel made `sourceCount`,
// so that the weights are whole and add up to sourceCount.
template<typename Visit> void forCovered(int at, int count, int sourceCount, Visit visit)
{
    const int64_t begin = int64_t(at) * sourceCount;
    const int64_t end = begin + sourceCount;
    for (int64_t source = begin / count; source * count < end; ++source) {
        const int64_t from = std::max(begin, source * count);
        const int64_t to = std::min(end, (source + 1) * count);
        visit(std::size_t(source), uint32_t(to - from));
    }
}

} // namespace

void BoxScaler::scale(std::span<const uint32_t> from, Size fromSize, std::span<uint32_t> to,
                      Size toSize)
{
    if (fromSize == toSize) {
        std::copy(from.begin(), from.end(), to.begin());
        return;
    }
    const auto width = std::size_t(toSize.width);
    m_row.resize(width * 4);
    m_sums.resize(width * 4);
    // A channel's sum is at most 255 times the source's area: below 2^28 for a whole canvas.
    const uint32_t area = uint32_t(fromSize.width) * uint32_t(fromSize.height);
    std::size_t rowScaled = SIZE_MAX;
    const auto scaleRow = [&](std::size_t y) {
        std::fill(m_row.begin(), m_row.end(), 0);
        const uint32_t *source = from.data() + y * std::size_t(fromSize.width);
        for (std::size_t x = 0; x < width; ++x) {
            uint32_t *channels = &m_row[x * 4];
            forCovered(int(x), toSize.width, fromSize.width, [&](std::size_t at, uint32_t weight) {
                const uint32_t pixel = source[at];
                for (int c = 0; c < 4; ++c)
                    channels[c] += weight * (pixel >> (24 - 8 * c) & 0xff);
            });
        }
        rowScaled = y;
    };
    for (int y = 0; y < toSize.height; ++y) {
        std::fill(m_sums.begin(), m_sums.end(), 0);
        forCovered(y, toSize.height, fromSize.height, [&](std::size_t at, uint32_t weight) {
            if (at != rowScaled)
                scaleRow(at);
            for (std::size_t i = 0; i < m_sums.size(); ++i)
                m_sums[i] += weight * m_row[i];
        });
        uint32_t *out = to.data() + std::size_t(y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c)
                pixel = pixel << 8 | (m_sums[x * 4 + std::size_t(c)] + area / 2) / area;
            out[x] = pixel;
        }
    }
}

} // namespace Gif
