// The tiler.
#include "output/tiles/tiler.h"
#include "output/tiles/tile_png.h"
#include "raster/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

namespace {

// Turns a region's max-zoom heights into PNG tiles at every zoom, a row of tiles at a time.
// add_row fills the first level and calls complete, which encodes that row's tiles on threads,
// hands them to the writer, and averages the heights into the next level. A finished parent row is
// completed by recursion, so one add_row can write tiles at several zooms. Rows must come north to
// south, since each level holds a single row of tiles. Not a number marks a void throughout:
// averaging skips it, and encode_tile fills it from the nearest valid pixel.
constexpr float none = std::numeric_limits<float>::quiet_NaN();

// For each pixel of a side x side tile, the index of its nearest valid
// pixel (squared Euclidean distance between centres), or -1 when none is:
// the exact distance transform of two passes, down each column for the
// nearest valid row, then along each row over the columns' lower envelope
// of parabolas.
std::vector<long long> nearest_valid(const float* heights, std::size_t side)
{
    const long long n = static_cast<long long>(side);
    constexpr long long far = std::numeric_limits<long long>::max() / 4;
    std::vector<long long> row_of(side * side, -1); // the nearest valid row in the column
    for (long long c = 0; c < n; ++c) {
        long long last = -1;
        for (long long r = 0; r < n; ++r) {
            if (!std::isnan(heights[r * n + c]))
                last = r;
            row_of[static_cast<std::size_t>(r * n + c)] = last;
        }
        // The upward sweep finds the nearest valid row below and takes it only when strictly
        // nearer, so a tie keeps the row above: with rows 2 and 6 valid, row 4 keeps 2.
        last = -1;
        for (long long r = n - 1; r >= 0; --r) {
            if (!std::isnan(heights[r * n + c]))
                last = r;
            long long& here = row_of[static_cast<std::size_t>(r * n + c)];
            if (last >= 0 && (here < 0 || last - r < r - here))
                here = last;
        }
    }
    std::vector<long long> nearest(side * side, -1);
    std::vector<long long> v(side), g(side);
    std::vector<double> z(side + 1);
    for (long long r = 0; r < n; ++r) {
        // f(c) = the squared distance to column c's nearest valid row.
        for (long long c = 0; c < n; ++c) {
            const long long at = row_of[static_cast<std::size_t>(r * n + c)];
            g[static_cast<std::size_t>(c)] = at < 0 ? far : (at - r) * (at - r);
        }
        // v[0..k] are the columns whose parabolas form the lower envelope, west to east; v[i] is
        // the lowest between z[i] and z[i + 1].
        std::size_t k = 0;
        bool any = false;
        for (long long q = 0; q < n; ++q) {
            // A column with no valid pixel has no parabola; left out, it can never be chosen as
            // nearest.
            if (g[static_cast<std::size_t>(q)] == far)
                continue;
            if (!any) {
                v[0] = q;
                z[0] = -1e300;
                z[1] = 1e300;
                any = true;
                continue;
            }
            double s;
            for (;;) {
                const long long p = v[k];
                // Where the parabolas of columns p and q cross: p = 0 with g = 0 and q = 4 with g
                // = 16 give (32 - 0) / 8 = 4, and q is the nearer one east of that.
                s = (static_cast<double>(g[static_cast<std::size_t>(q)] + q * q) -
                     static_cast<double>(g[static_cast<std::size_t>(p)] + p * p)) /
                    (2.0 * static_cast<double>(q - p));
                // A crossing at or before the start of v[k]'s stretch means v[k] is lowest
                // nowhere, so it is dropped and q is tried against the one before it.
                if (s <= z[k] && k > 0)
                    --k;
                else
                    break;
            }
            ++k;
            v[k] = q;
            z[k] = s;
            z[k + 1] = 1e300;
        }
        if (!any)
            continue;
        std::size_t j = 0;
        for (long long c = 0; c < n; ++c) {
            // j only moves forward as c grows, which keeps the pass linear. A pixel exactly on a
            // crossing stays with the western column.
            while (z[j + 1] < static_cast<double>(c))
                ++j;
            const long long q = v[j];
            nearest[static_cast<std::size_t>(r * n + c)] = row_of[static_cast<std::size_t>(r * n + q)] * n + q;
        }
    }
    return nearest;
}

} // namespace

bool encode_tile(const float* heights, std::size_t side, TerrainEncoding encoding, std::vector<unsigned char>& rgba)
{
    const std::size_t pixels = side * side;
    if (std::all_of(heights, heights + pixels, [](float h) { return std::isnan(h); }))
        return false;
    rgba.resize(pixels * 4);
    const bool full = std::none_of(heights, heights + pixels, [](float h) { return std::isnan(h); });
    // An all-void tile has already returned, so every void finds an index other than -1. A full
    // tile skips the search, and its empty vector is never indexed.
    const std::vector<long long> nearest = full ? std::vector<long long>{} : nearest_valid(heights, side);
    for (std::size_t p = 0; p < pixels; ++p) {
        const bool valid = !std::isnan(heights[p]);
        const float h = valid ? heights[p] : heights[nearest[p]];
        const auto rgb = encode_height(encoding, h);
        rgba[p * 4] = rgb[0];
        rgba[p * 4 + 1] = rgb[1];
        rgba[p * 4 + 2] = rgb[2];
        rgba[p * 4 + 3] = valid ? 255 : 0;
    }
    return true;
}

Tiler::Tiler(const TilerSettings& given, const PixelExtent& region, TileSetWriter& out)
    : settings(given), out(out)
{
    if (region.rows <= 0 || region.columns <= 0 || settings.min_zoom > settings.max_zoom)
        throw std::invalid_argument("a tiler of no pixels or no zooms");
    const long long t = settings.tile_size;
    Level top;
    top.zoom = settings.max_zoom;
    // First and last are both inclusive: with 512-pixel tiles, 600 columns from column 1000 end at
    // 1599, so they span tiles 1 to 3.
    top.first_tile = region.column / t;
    top.last_tile = (region.column + region.columns - 1) / t;
    top.first_row = region.row / t;
    top.last_row = (region.row + region.rows - 1) / t;
    for (int z = settings.max_zoom; z >= settings.min_zoom; --z) {
        Level l = top;
        const int up = settings.max_zoom - z;
        l.zoom = z;
        // Each zoom down halves the tile numbers: columns 5 to 8 become 2 to 4.
        l.first_tile >>= up;
        l.last_tile >>= up;
        l.first_row >>= up;
        l.last_row >>= up;
        l.width = static_cast<std::size_t>((l.last_tile - l.first_tile + 1) * t);
        levels.push_back(std::move(l));
    }
    next_row = levels.front().first_row;
}

void Tiler::start_row(Level& level, long long row)
{
    level.row = row;
    // All void at first, so that parent pixels with no child tile over them stay void.
    level.heights.assign(static_cast<std::size_t>(settings.tile_size) * level.width, none);
}

void Tiler::add_row(const float* heights)
{
    Level& top = levels.front();
    if (next_row > top.last_row)
        throw std::logic_error("a row of tiles past the region's");
    top.row = next_row++;
    top.heights.assign(heights, heights + static_cast<std::size_t>(settings.tile_size) * top.width);
    complete(0);
}

void Tiler::complete(std::size_t k)
{
    Level& level = levels[k];
    const std::size_t t = static_cast<std::size_t>(settings.tile_size);
    const std::size_t count = static_cast<std::size_t>(level.last_tile - level.first_tile + 1);
    // The row's tiles encoded on the threads, then written in order.
    std::vector<std::vector<unsigned char>> pngs(count);
    // Chars rather than bools: vector<bool> packs its flags into shared words, which threads could
    // not set independently.
    std::vector<char> made(count, 0);
    std::vector<std::vector<float>> tiles(std::max(1u, settings.threads));
    std::vector<std::vector<unsigned char>> pixels(tiles.size());
    in_parallel(count, settings.threads, [&](std::size_t i, unsigned worker) {
        // Scratch buffers belong to a worker and results to a tile index, so the threads share
        // nothing they write.
        std::vector<float>& tile = tiles[worker];
        tile.resize(t * t);
        for (std::size_t r = 0; r < t; ++r)
            std::copy_n(level.heights.data() + r * level.width + i * t, t, tile.data() + r * t);
        if (!encode_tile(tile.data(), t, settings.encoding, pixels[worker]))
            return;
        if (!tile_png(pixels[worker].data(), t, pngs[i]))
            throw std::runtime_error("zlib could not deflate a tile");
        made[i] = 1;
    });
    // The writer is called from this one thread, in column order; all-void tiles are left out.
    for (std::size_t i = 0; i < count; ++i)
        if (made[i]) {
            out.add(level.zoom, static_cast<std::uint32_t>(level.first_tile + static_cast<long long>(i)),
                    static_cast<std::uint32_t>(level.row), pngs[i]);
            ++written;
        }
    if (k + 1 == levels.size())
        return;
    // Folded into the zoom below: its pixel (y, x) the mean of the valid
    // heights of this zoom's (2y, 2x), (2y, 2x + 1), (2y + 1, 2x) and
    // (2y + 1, 2x + 1), the pixels counted from the world's corner.
    Level& parent = levels[k + 1];
    const long long parent_row = level.row >> 1;
    // The first child row to arrive starts the parent's row; the second finds it already under way
    // and must not wipe the half that is filled.
    if (parent.row != parent_row)
        start_row(parent, parent_row);
    // An even child row fills the parent's upper half and an odd one the lower: with 512-pixel
    // tiles, row 7 goes into parent row 3 from pixel row 256.
    const std::size_t half = t / 2, into_row = static_cast<std::size_t>(level.row & 1) * half;
    const long long child_x0 = level.first_tile * static_cast<long long>(t),
                    parent_x0 = parent.first_tile * static_cast<long long>(t);
    const long long child_width = static_cast<long long>(level.width);
    in_bands(half, settings.threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* above = level.heights.data() + 2 * r * level.width;
            const float* below = above + level.width;
            float* into = parent.heights.data() + (into_row + r) * parent.width;
            for (std::size_t j = 0; j < parent.width; ++j) {
                // The parent's first tile may begin a tile west of the child's. With 512-pixel
                // tiles and first tiles 5 and 2, j = 0 gives 2048 - 2560 = -512, outside the
                // child's heights, and j = 256 gives 0.
                const long long c = 2 * (parent_x0 + static_cast<long long>(j)) - child_x0;
                double sum = 0;
                int valid = 0;
                for (long long cc = c; cc < c + 2; ++cc) {
                    if (cc < 0 || cc >= child_width)
                        continue;
                    for (const float* row : {above, below}) {
                        const float h = row[cc];
                        if (!std::isnan(h)) {
                            sum += h;
                            ++valid;
                        }
                    }
                }
                // Divided by the valid count, not by four: 10, 20 and two voids give 15.
                into[j] = valid > 0 ? static_cast<float>(sum / valid) : none;
            }
        }
    });
    // An odd row is its parent's second child. The region's last row also closes the parent when
    // even, leaving the lower half void.
    if ((level.row & 1) == 1 || level.row == level.last_row) {
        complete(k + 1);
        parent.row = -1;
    }
}
