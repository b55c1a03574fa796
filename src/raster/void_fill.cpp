// The fills of a mosaic's voids.
#include "raster/void_fill.h"
#include "raster/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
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


bool fill_voids_by_rows(std::size_t rows, std::size_t columns, const std::function<const float*(std::size_t)>& row,
                        std::uint64_t budget, std::vector<std::pair<std::size_t, float>>& filled)
{
    filled.clear();
    if (rows == 0 || columns == 0)
        return true;
    // The pyramid of fill_voids(), made as the rows come, three rows of
    // each level held. Kept of each level: its voids, and the heights a
    // void reads (its neighbours', and on a coarser level the post above a
    // finer void); of the coarsest, every height, whose mean starts it.
    struct Level {
        std::size_t rows, columns;
        std::vector<float> ring[3];  // rows i % 3
        std::vector<char> child[3];  // whether a post covers a void of the finer level
        std::vector<std::size_t> voids, known_at;
        std::vector<float> known, value; // value: the voids' heights once relaxed
    };
    std::vector<Level> levels(1);
    levels[0].rows = rows;
    levels[0].columns = columns;
    while (levels.back().rows > 2 || levels.back().columns > 2) {
        const Level& fine = levels.back();
        Level coarse;
        coarse.rows = (fine.rows + 1) / 2;
        coarse.columns = (fine.columns + 1) / 2;
        levels.push_back(std::move(coarse));
    }
    for (Level& level : levels)
        for (int r = 0; r < 3; ++r) {
            level.ring[r].assign(level.columns, 0);
            level.child[r].assign(level.columns, 0);
        }
    const std::size_t last = levels.size() - 1;
    std::uint64_t held = 0;
    constexpr std::uint64_t per_void = sizeof(std::size_t) + 2 * sizeof(float) + 4 * sizeof(std::uint32_t) +
                                               sizeof(std::pair<std::size_t, float>),
                            per_known = sizeof(std::size_t) + 2 * sizeof(float);
    bool within = true;
    auto finish_row = [&](std::size_t l, std::size_t i) {
        Level& level = levels[l];
        const float* here = level.ring[i % 3].data();
        const float* up = i > 0 ? level.ring[(i - 1) % 3].data() : nullptr;
        const float* down = i + 1 < level.rows ? level.ring[(i + 1) % 3].data() : nullptr;
        const char* child = level.child[i % 3].data();
        for (std::size_t j = 0; j < level.columns; ++j) {
            const std::size_t k = i * level.columns + j;
            if (std::isnan(here[j])) {
                level.voids.push_back(k);
                held += per_void;
            } else if (l == last || child[j] || (up && std::isnan(up[j])) || (down && std::isnan(down[j])) ||
                       (j > 0 && std::isnan(here[j - 1])) || (j + 1 < level.columns && std::isnan(here[j + 1]))) {
                level.known_at.push_back(k);
                level.known.push_back(here[j]);
                held += per_known;
            }
        }
        within = within && held <= budget;
    };
    // Row i of level l is in its ring: the row before it is settled, and
    // with its pair the coarser level's row is made.
    std::function<void(std::size_t, std::size_t)> took = [&](std::size_t l, std::size_t i) {
        Level& level = levels[l];
        if (i >= 1)
            finish_row(l, i - 1);
        if (i + 1 == level.rows)
            finish_row(l, i);
        if (l == last || (i % 2 == 0 && i + 1 < level.rows))
            return;
        Level& coarse = levels[l + 1];
        const std::size_t ci = i / 2;
        float* into = coarse.ring[ci % 3].data();
        char* child = coarse.child[ci % 3].data();
        const std::size_t first = i - i % 2;
        for (std::size_t j = 0; j < coarse.columns; ++j) {
            double sum = 0;
            int count = 0, covered = 0;
            for (std::size_t a = first; a <= i; ++a)
                for (std::size_t b = 2 * j; b < std::min(2 * j + 2, level.columns); ++b) {
                    const float v = level.ring[a % 3][b];
                    ++covered;
                    if (!std::isnan(v)) {
                        sum += v;
                        ++count;
                    }
                }
            into[j] = count ? static_cast<float>(sum / count) : std::numeric_limits<float>::quiet_NaN();
            child[j] = count < covered;
        }
        took(l + 1, ci);
    };
    for (std::size_t i = 0; i < rows && within; ++i) {
        const float* given = row(i);
        std::copy(given, given + columns, levels[0].ring[i % 3].begin());
        took(0, i);
    }
    if (!within)
        return false;
    if (levels[0].voids.empty() || levels[0].voids.size() == rows * columns)
        return true;
    if (levels[0].voids.size() + levels[0].known.size() >= std::numeric_limits<std::uint32_t>::max())
        return false;
    // From the coarsest, as fill_voids() relaxes them: each void's four
    // neighbours found once among the kept posts (voids first, then
    // heights), then the sweeps over the voids in the grid's order.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t l = levels.size(); l-- > 0;) {
        Level& level = levels[l];
        const std::size_t nv = level.voids.size();
        std::vector<float> h(nv + level.known.size());
        std::copy(level.known.begin(), level.known.end(), h.begin() + static_cast<std::ptrdiff_t>(nv));
        auto find = [](const std::vector<std::size_t>& in, std::size_t k) {
            const auto at = std::lower_bound(in.begin(), in.end(), k);
            return at != in.end() && *at == k ? static_cast<std::size_t>(at - in.begin()) : in.size();
        };
        auto slot = [&](std::size_t k) -> std::uint32_t {
            if (const std::size_t v = find(level.voids, k); v < nv)
                return static_cast<std::uint32_t>(v);
            const std::size_t g = find(level.known_at, k);
            if (g == level.known_at.size())
                throw std::logic_error("a void's neighbour was not kept");
            return static_cast<std::uint32_t>(nv + g);
        };
        if (l + 1 < levels.size()) {
            const Level& coarse = levels[l + 1];
            for (std::size_t v = 0; v < nv; ++v) {
                const std::size_t i = level.voids[v] / level.columns, j = level.voids[v] % level.columns;
                const std::size_t above = (i / 2) * coarse.columns + j / 2;
                if (const std::size_t c = find(coarse.voids, above); c < coarse.voids.size())
                    h[v] = coarse.value[c];
                else if (const std::size_t g = find(coarse.known_at, above); g < coarse.known_at.size())
                    h[v] = coarse.known[g];
                else
                    throw std::logic_error("a void's coarser post was not kept");
            }
        } else {
            double sum = 0;
            int count = 0;
            for (const float v : level.known) {
                sum += v;
                ++count;
            }
            std::fill(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(nv), static_cast<float>(sum / count));
        }
        std::vector<std::uint32_t> around(4 * nv, none);
        for (std::size_t v = 0; v < nv; ++v) {
            const std::size_t k = level.voids[v], i = k / level.columns, j = k % level.columns;
            if (i > 0)
                around[4 * v] = slot(k - level.columns);
            if (i + 1 < level.rows)
                around[4 * v + 1] = slot(k + level.columns);
            if (j > 0)
                around[4 * v + 2] = slot(k - 1);
            if (j + 1 < level.columns)
                around[4 * v + 3] = slot(k + 1);
        }
        for (int sweep = 0; sweep < 40; ++sweep)
            for (std::size_t v = 0; v < nv; ++v) {
                double sum = 0;
                int count = 0;
                for (int d = 0; d < 4; ++d)
                    if (const std::uint32_t s = around[4 * v + d]; s != none)
                        sum += h[s], ++count;
                h[v] = static_cast<float>(sum / count);
            }
        level.value.assign(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(nv));
        if (l + 1 < levels.size())
            levels[l + 1] = Level{};
    }
    filled.reserve(levels[0].voids.size());
    for (std::size_t v = 0; v < levels[0].voids.size(); ++v)
        filled.emplace_back(levels[0].voids[v], levels[0].value[v]);
    return true;
}
