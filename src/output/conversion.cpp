// The command line's conversion of a grid read by name: the extremes found,
// then the image written from the last grid row to the first (a TGA's rows
// run bottom-up), each row scaled into a small buffer by the kernels the
// dialogue uses, so that a 16-bit transfer's image is byte for byte the
// dialogue's.
#include "output/conversion.h"
#include "platform/tga_rows.h"
#include "output/png_writer.h"
#include "raster/bands.h"
#include "raster/grid/height_grid.h"
#include "work_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>
#include <limits>
#include <memory>
#include <ostream>

namespace {

// The lowest and highest of the grid's heights that `counts` (its row's
// heights are Sample, compared as T), in bands of rows on the processors
// for a large grid: the extremes of the bands', the same whatever the
// bands. None found: the lowest above the highest.
template <class Sample, class T, class Counts>
std::pair<T, T> sample_extremes(const HeightGrid& grid, Counts counts)
{
    const unsigned threads =
        grid.rows * grid.columns > (std::size_t{1} << 20) ? std::max(1u, std::thread::hardware_concurrency()) : 1;
    constexpr T none_low = std::numeric_limits<T>::max(), none_high = std::numeric_limits<T>::lowest();
    std::vector<T> lows(threads, none_low), highs(threads, none_high);
    in_bands(grid.rows, threads, [&](std::size_t begin, std::size_t end, std::size_t band) {
        T lowest = none_low, highest = none_high;
        for (std::size_t k = begin; k < end; ++k) {
            const auto* row = static_cast<const Sample*>(grid.row_starts[k]);
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const Sample v = row[j];
                const bool counted = counts(v);
                lowest = std::min(lowest, counted ? T{v} : none_low);
                highest = std::max(highest, counted ? T{v} : none_high);
            }
        }
        lows[band] = lowest;
        highs[band] = highest;
    });
    return {*std::min_element(lows.begin(), lows.end()), *std::max_element(highs.begin(), highs.end())};
}

// The extremes as the dialogue keeps them: starting at 0 (highest) and 9000
// (lowest), taking the heights the TGA's rule counts.
struct Extremes {
    double highest = 0, lowest = 9000;
};

Extremes extremes_of(const HeightGrid& grid)
{
    Extremes e;
    if (!grid.floats) {
        const auto [lowest, highest] =
            sample_extremes<std::int16_t, int>(grid, [](std::int16_t v) { return in_tga_extremes(v); });
        e.highest = std::max(0, highest);
        e.lowest = std::min(9000, lowest);
        return e;
    }
    const auto [lowest, highest] = sample_extremes<float, float>(grid, [](float v) { return in_tga_extremes(v); });
    e.highest = std::max(0.0f, highest);
    e.lowest = std::min(9000.0f, lowest);
    return e;
}

// The colour map of the extremes: for 16-bit samples exactly the dialogue's
// (the range kept in 16 bits, as it is there), for floats the range in double.
ColourMap map_of(const HeightGrid& grid, const Extremes& e)
{
    if (grid.floats)
        return colour_map(e.highest - e.lowest, e.highest);
    const int16_t range = static_cast<int16_t>(static_cast<int16_t>(e.highest) - static_cast<int16_t>(e.lowest));
    return colour_map(range, static_cast<int16_t>(e.highest));
}

// A row's scratch space for `cells_of`: its 16-bit heights widened, or
// its heights in metres.
struct RowScratch {
    explicit RowScratch(std::size_t n) : samples(new int32_t[n + 1]), heights(new double[n + 1]) {}
    std::unique_ptr<int32_t[]> samples;
    std::unique_ptr<double[]> heights;
};

// A TGA: the header, then each grid row's cells from the last row to the
// first (its rows run bottom-up), `cells_of(k, cells, scratch)` filling row
// k's and returning how many of its heights it clamped (added to
// `clamped`). The file's own buffer gathers the rows into whole blocks.
// With threads, the rows are made a megabyte at a time on the pool, a few
// such pieces ahead of the one being written, which is written here in
// order: the same bytes, the writing never waiting for one thread's
// mapping.
template <class CellsOf>
bool write_tga_rows(const HeightGrid& grid, std::streambuf& out, unsigned threads, std::size_t& clamped,
                    CellsOf cells_of)
{
    unsigned char header[18];
    tga_header(static_cast<std::uint16_t>(grid.rows), static_cast<std::uint16_t>(grid.columns), header);
    if (out.sputn(reinterpret_cast<const char*>(header), 18) != 18)
        return false;
    const std::size_t n = grid.columns, row_bytes = 3 * n;
    const std::size_t per_piece = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, row_bytes));
    const std::size_t pieces = (grid.rows + per_piece - 1) / per_piece;
    // The image's rows `first` to `last` - 1 (bottom-up) into `pixels`; how
    // many heights they clamped.
    auto make = [&](std::size_t first, std::size_t last, RowScratch& scratch, int32_t* cells, char* pixels) {
        std::size_t clamped_here = 0;
        for (std::size_t t = first; t < last; ++t) {
            clamped_here += cells_of(grid.rows - 1 - t, cells, scratch);
            tga_pixels(cells, n, pixels + (t - first) * row_bytes);
        }
        return clamped_here;
    };
    if (threads <= 1 || pieces <= 1) {
        // A row at a time into the file's buffer: no more memory touched
        // than a row's (a page first touched costs more than its mapping).
        RowScratch scratch(n);
        auto cells = std::make_unique<int32_t[]>(n + 1);
        auto pixels = std::make_unique<char[]>(row_bytes + tga_pixels_spare);
        for (std::size_t t = 0; t < grid.rows; ++t) {
            clamped += make(t, t + 1, scratch, cells.get(), pixels.get());
            if (out.sputn(pixels.get(), static_cast<std::streamsize>(row_bytes)) != static_cast<std::streamsize>(row_bytes))
                return false;
        }
        return true;
    }
    // A few pieces made ahead of the one written, each into a buffer of its
    // own: one more buffer than may be ahead.
    const std::size_t ahead = std::min<std::size_t>(pieces, std::min(threads, 4u) + 1), slots = ahead + 1;
    const std::size_t piece_bytes = per_piece * row_bytes + tga_pixels_spare;
    std::vector<std::unique_ptr<char[]>> pixels(slots);
    std::vector<std::size_t> clamped_in(slots, 0);
    auto rows_of = [&](std::size_t p) { return std::min(grid.rows, (p + 1) * per_piece) - p * per_piece; };
    return in_order(
        pieces, ahead,
        [&](std::size_t p) {
            std::unique_ptr<char[]>& into = pixels[p % slots];
            if (!into)
                into = std::make_unique<char[]>(piece_bytes);
            RowScratch scratch(n);
            auto cells = std::make_unique<int32_t[]>(n + 1);
            clamped_in[p % slots] = make(p * per_piece, p * per_piece + rows_of(p), scratch, cells.get(), into.get());
        },
        [&](std::size_t p) {
            clamped += clamped_in[p % slots];
            const auto bytes = static_cast<std::streamsize>(rows_of(p) * row_bytes);
            return out.sputn(pixels[p % slots].get(), bytes) == bytes;
        });
}

// The TGA of the extremes' colour map, through the dialogue's kernels.
bool write_mapped_tga(const HeightGrid& grid, const ColourMap& map, unsigned threads, std::streambuf& out)
{
    const std::size_t n = grid.columns;
    const double slope = map.slope, intercept = map.intercept;
    std::size_t none = 0;
    return write_tga_rows(grid, out, threads, none, [&](std::size_t k, int32_t* cells, RowScratch& scratch) {
        // A void is below -1000 (void_int16) or not a number: black.
        if (grid.floats) {
            scale_float_row(grid.float_row(k), cells, n, slope, intercept);
        } else {
            const std::int16_t* row = grid.int16_row(k);
            for (std::size_t j = 0; j < n; ++j)
                scratch.samples[j] = row[j];
            scale_row(scratch.samples.get(), cells, n, slope, intercept);
        }
        return std::size_t{0};
    });
}

// A row's heights in metres, void samples as NaN, clamped to `range` when
// one is given; the number clamped is added to `clamped`.
void heights_of_row(const HeightGrid& grid, std::size_t k, const HeightRange* range, double* heights,
                    std::size_t& clamped)
{
    metres_of_row(grid, k, heights);
    if (!range)
        return;
    for (std::size_t j = 0; j < grid.columns; ++j) {
        double& h = heights[j];
        if (h < range->low || h > range->high) { // NaN is neither
            h = h < range->low ? range->low : range->high;
            ++clamped;
        }
    }
}

// The steps from LOW to h, in the order the rule writes it: (h - LOW) x
// 65534 / (HIGH - LOW). Multiplying by a precomputed 65534 / (HIGH - LOW)
// instead rounds differently, and a value that is exactly a half step then
// falls on the other side.
inline double step_of(double h, double low, double span)
{
    return (h - low) * 65534.0 / span;
}

// Row k's 16-bit values: 0 for void, else 1 + the rounded step, in one pass
// with no branch the compiler cannot turn into vector operations (a void
// sample is taken as LOW and its value then replaced; the scaled value is at
// least 0.5, so truncating it rounds).
template <class Sample>
void heightmap_row(const Sample* row, std::size_t columns, double unit, const HeightRange& range, uint16_t* values,
                   std::size_t& clamped)
{
    const double span = range.high > range.low ? range.high - range.low : 0.0;
    std::size_t outside = 0;
    for (std::size_t j = 0; j < columns; ++j) {
        const bool is_a_void = is_void(row[j]);
        const double h = is_a_void ? range.low : row[j] * unit;
        outside += !is_a_void && (h < range.low || h > range.high);
        const double kept = std::min(std::max(h, range.low), range.high);
        const int step = span > 0 ? std::min(static_cast<int>(step_of(kept, range.low, span) + 0.5), 65534) : 0;
        values[j] = is_a_void ? 0 : static_cast<uint16_t>(1 + step);
    }
    clamped += outside;
}

void heightmap_row(const HeightGrid& grid, std::size_t k, const HeightRange& range, uint16_t* values,
                   std::size_t& clamped)
{
    if (grid.floats)
        heightmap_row(grid.float_row(k), grid.columns, grid.unit(), range, values, clamped);
    else
        heightmap_row(grid.int16_row(k), grid.columns, grid.unit(), range, values, clamped);
}

// Rows [first, first + count) of the grid's 16-bit values into `into`, on
// up to `threads` threads, each a band of the rows; the clamped samples
// counted in `clamped`.
void heightmap_rows(const HeightGrid& grid, std::size_t first, std::size_t count, const HeightRange& range,
                    std::uint16_t* into, unsigned threads, std::size_t& clamped)
{
    const std::size_t n = grid.columns;
    std::vector<std::size_t> counted(std::max(1u, threads), 0);
    in_bands(count, threads, [&](std::size_t begin, std::size_t end, std::size_t band) {
        for (std::size_t k = first + begin; k < first + end; ++k)
            heightmap_row(grid, k, range, into + (k - first) * n, counted[band]);
    });
    for (std::size_t c : counted)
        clamped += c;
}

} // namespace

bool write_heightmap(const HeightGrid& grid, const ImageRequest& request, HeightmapFile file, std::streambuf& out,
                     std::size_t& clamped)
{
    HeightRange range = request.range ? *request.range : heights_of(grid).range;
    const std::size_t n = grid.columns;
    if (file == HeightmapFile::png) {
        // Each piece of rows mapped by the task that filters and deflates
        // it, on the threads.
        PngWriter png(out, static_cast<std::uint32_t>(grid.rows), static_cast<std::uint32_t>(n), request.threads,
                      PngFilter::adaptive);
        std::atomic<std::size_t> clamped_in_pieces{0};
        const bool made = png.made_values([&](std::size_t first, std::size_t count, std::uint16_t* into) {
            std::size_t here = 0;
            for (std::size_t k = first; k < first + count; ++k)
                heightmap_row(grid, k, range, into + (k - first) * n, here);
            clamped_in_pieces += here;
            return true;
        });
        clamped += clamped_in_pieces;
        return made && png.finish();
    }
    // The values a few megabytes of rows at a time, mapped on the threads
    // the run leaves, then written in order.
    const unsigned threads = std::max(1u, request.threads);
    const std::size_t chunk = std::max<std::size_t>(1, std::min<std::size_t>(grid.rows, (std::size_t{1} << 20) / (n + 1)));
    std::vector<std::uint16_t> values((chunk + 1) * (n + 1));
    std::vector<char> bytes(2 * n * chunk + 1);
    for (std::size_t k = 0; k < grid.rows; k += chunk) {
        const std::size_t rows = std::min(chunk, grid.rows - k);
        heightmap_rows(grid, k, rows, range, values.data(), threads, clamped);
        in_bands(n * rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t j = begin; j < end; ++j) { // little-endian, as engines import raw heights
                bytes[2 * j] = static_cast<char>(values[j] & 0xFF);
                bytes[2 * j + 1] = static_cast<char>(values[j] >> 8);
            }
        });
        const auto size = static_cast<std::streamsize>(2 * n * rows);
        if (out.sputn(bytes.data(), size) != size)
            return false;
    }
    return true;
}

bool write_ranged_tga(const HeightGrid& grid, const HeightRange& range, unsigned threads, std::streambuf& out,
                      std::size_t& clamped)
{
    const ColourMap map = colour_map(range.high - range.low, range.high);
    return write_tga_rows(grid, out, threads, clamped, [&](std::size_t k, int32_t* cells, RowScratch& scratch) {
        double* heights = scratch.heights.get();
        std::size_t clamped_here = 0;
        heights_of_row(grid, k, &range, heights, clamped_here);
        for (std::size_t j = 0; j < grid.columns; ++j)
            cells[j] = std::isnan(heights[j])
                           ? void_cell
                           : static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(
                                 std::trunc(heights[j] * map.slope + static_cast<double>(map.intercept)))));
        return clamped_here;
    });
}

// The extremes of the valid samples, then in metres, which are the extremes
// of the heights in metres, since multiplying by the unit keeps the order.
Heights heights_of(const HeightGrid& grid)
{
    Heights found;
    const double unit = grid.unit();
    if (!grid.floats) {
        const auto [lowest, highest] =
            sample_extremes<std::int16_t, int>(grid, [](std::int16_t v) { return !is_void(v); });
        found.found = lowest <= highest;
        if (found.found)
            found.range = {lowest * unit, highest * unit};
        return found;
    }
    const auto [lowest, highest] = sample_extremes<float, float>(grid, [](float v) { return !is_void(v); });
    found.found = lowest <= highest;
    if (found.found)
        found.range = {static_cast<double>(lowest) * unit, static_cast<double>(highest) * unit};
    return found;
}

bool write_tga(const HeightGrid& grid, std::streambuf& out, unsigned threads)
{
    return write_mapped_tga(grid, map_of(grid, extremes_of(grid)), threads, out);
}
