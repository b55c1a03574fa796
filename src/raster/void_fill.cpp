// The fills of a mosaic's voids.
#include "raster/void_fill.h"
#include "raster/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <thread>
#include <vector>

std::size_t fill_slivers(float* base, std::size_t rows, std::size_t columns, std::size_t stride, std::size_t gap,
                         std::size_t first, std::size_t past)
{
    // The fills are found on the heights as given, then made, so that one
    // fill never encloses another.
    auto along = [&](std::size_t i, std::size_t j, bool row, float& value) {
        const std::size_t n = row ? columns : rows, at = row ? j : i;
        auto post = [&](std::size_t k) { return row ? base[i * stride + k] : base[k * stride + j]; };
        std::size_t before = at, after = at;
        while (before > 0 && at - before < gap + 1 && !std::isfinite(post(before)))
            --before;
        while (after + 1 < n && after - at < gap + 1 && !std::isfinite(post(after)))
            ++after;
        if (!std::isfinite(post(before)) || !std::isfinite(post(after)) || after - before - 1 > gap)
            return false;
        const double t = static_cast<double>(at - before) / static_cast<double>(after - before);
        value = static_cast<float>((1 - t) * post(before) + t * post(after));
        return true;
    };
    // Found in bands of rows on the processors, made after.
    const unsigned threads = rows * columns > (std::size_t{1} << 20) ? std::thread::hardware_concurrency() : 1;
    std::vector<std::vector<std::pair<std::size_t, float>>> found(std::max(1u, threads));
    first = std::min(first, rows);
    past = std::clamp(past, first, rows);
    in_bands(past - first, threads, [&](std::size_t begin, std::size_t end, std::size_t band) {
        for (std::size_t i = first + begin; i < first + end; ++i)
            for (std::size_t j = 0; j < columns; ++j) {
                float value;
                if (std::isnan(base[i * stride + j]) && (along(i, j, true, value) || along(i, j, false, value)))
                    found[band].emplace_back(i * stride + j, value);
            }
    });
    std::size_t filled = 0;
    for (const auto& band : found)
        for (const auto& [at, value] : band) {
            base[at] = value;
            ++filled;
        }
    return filled;
}

std::size_t fill_voids(float* base, std::size_t rows, std::size_t columns, std::size_t stride)
{
    // The part as a level of its own, then ever coarser levels, each post
    // the mean of the valid ones it covers; the coarsest filled by
    // relaxation, each finer level's voids started from the coarser one's
    // posts and relaxed.
    struct Level {
        std::size_t rows, columns;
        std::vector<float> h;      // not a number for a void
        std::vector<char> given;   // a height of the transfers, kept
    };
    std::vector<Level> levels(1);
    std::size_t voids = 0;
    { // (levels grows below: no reference to its first outlives this)
        Level& top = levels[0];
        top.rows = rows;
        top.columns = columns;
        top.h.resize(rows * columns);
        top.given.resize(top.h.size());
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < columns; ++j) {
                const float v = base[i * stride + j];
                top.h[i * columns + j] = v;
                top.given[i * columns + j] = !std::isnan(v);
                voids += std::isnan(v);
            }
        if (voids == 0 || voids == top.h.size())
            return 0;
    }
    while (levels.back().rows > 2 || levels.back().columns > 2) {
        const Level& fine = levels.back();
        Level coarse;
        coarse.rows = (fine.rows + 1) / 2;
        coarse.columns = (fine.columns + 1) / 2;
        coarse.h.assign(coarse.rows * coarse.columns, std::numeric_limits<float>::quiet_NaN());
        coarse.given.assign(coarse.h.size(), 0);
        for (std::size_t i = 0; i < coarse.rows; ++i)
            for (std::size_t j = 0; j < coarse.columns; ++j) {
                double sum = 0;
                int count = 0;
                for (std::size_t a = 2 * i; a < std::min(2 * i + 2, fine.rows); ++a)
                    for (std::size_t b = 2 * j; b < std::min(2 * j + 2, fine.columns); ++b)
                        if (!std::isnan(fine.h[a * fine.columns + b])) {
                            sum += fine.h[a * fine.columns + b];
                            ++count;
                        }
                if (count) {
                    coarse.h[i * coarse.columns + j] = static_cast<float>(sum / count);
                    coarse.given[i * coarse.columns + j] = 1;
                }
            }
        levels.push_back(std::move(coarse));
    }
    // From the coarsest: a void starts as the coarser level's post above
    // it (the coarsest's as the mean of its heights), then relaxes.
    for (std::size_t l = levels.size(); l-- > 0;) {
        Level& level = levels[l];
        for (std::size_t i = 0; i < level.rows; ++i)
            for (std::size_t j = 0; j < level.columns; ++j) {
                float& v = level.h[i * level.columns + j];
                if (level.given[i * level.columns + j])
                    continue;
                if (l + 1 < levels.size()) {
                    const Level& coarse = levels[l + 1];
                    v = coarse.h[(i / 2) * coarse.columns + j / 2];
                } else {
                    double sum = 0;
                    int count = 0;
                    for (std::size_t k = 0; k < level.h.size(); ++k)
                        if (level.given[k]) {
                            sum += level.h[k];
                            ++count;
                        }
                    v = static_cast<float>(sum / count);
                }
            }
        // Each sweep over the voids alone, in the grid's order (each takes
        // the neighbours before it as this sweep left them): a mosaic's
        // voids are a small part of its posts, and a sweep over every post
        // would cost the whole grid forty times a level.
        std::vector<std::size_t> open;
        for (std::size_t k = 0; k < level.h.size(); ++k)
            if (!level.given[k])
                open.push_back(k);
        for (int sweep = 0; sweep < 40; ++sweep)
            for (const std::size_t k : open) {
                const std::size_t i = k / level.columns, j = k % level.columns;
                double sum = 0;
                int count = 0;
                if (i > 0)
                    sum += level.h[k - level.columns], ++count;
                if (i + 1 < level.rows)
                    sum += level.h[k + level.columns], ++count;
                if (j > 0)
                    sum += level.h[k - 1], ++count;
                if (j + 1 < level.columns)
                    sum += level.h[k + 1], ++count;
                level.h[k] = static_cast<float>(sum / count);
            }
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j)
            if (!levels[0].given[i * columns + j])
                base[i * stride + j] = levels[0].h[i * columns + j];
    return voids;
}

