// The mosaic of grids on one lattice.
#include "raster/mosaic.h"
#include "raster/bands.h"
#include "raster/void_fill.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Whether x is within a millionth of a whole number, which it is then,
// and a place a footprint may have (a nan or a count of posts past
// posts_far is none).
bool whole(double x, long long& n)
{
    // The test is written as a negated "less than" so that a nan, which compares false with
    // everything, is refused as well. It comes before the rounding because llround() has no
    // defined result for a nan or a number too large for long long.
    if (!(std::abs(x) < posts_far))
        return false;
    // The nearest whole number is stored even when the answer is false: 12.0000004 gives 12 and
    // true, 12.3 gives 12 and false. A caller may use n only after a true answer.
    n = std::llround(x);
    return std::abs(x - static_cast<double>(n)) < 1e-6;
}

} // namespace

// Web Mercator is tested first, so that such a place never reaches the choice between geographic
// and a UTM zone. The name goes into messages a person reads, such as the refusals of
// footprint_on().
std::string system_name(const Georeference& where)
{
    if (where.web_mercator())
        return std::string(where.datum->name) + " / Web Mercator";
    return std::string(where.datum->name) +
           (where.geographic() ? " geographic" : " / UTM zone " + std::to_string(where.utm_zone) + "N");
}

// The system is compared first, then the spacing, then the offset, since each later test means
// something only when the earlier ones pass. A refusal still returns a footprint with its rows and
// columns set, so the caller must look at `why_not`, which is empty only on success.
Footprint footprint_on(const Georeference& lattice, const Georeference& where, std::size_t rows, std::size_t columns,
                       std::string& why_not)
{
    Footprint f;
    f.rows = rows;
    f.columns = columns;
    why_not.clear();
    if (where.datum != lattice.datum || where.utm_zone != lattice.utm_zone) {
        why_not = "it is in " + system_name(where) + ", the mosaic in " + system_name(lattice);
        return f;
    }
    // Spacings are compared exactly, with no tolerance: a small difference in spacing would add up
    // across the columns until the posts no longer coincide.
    if (where.cell_width != lattice.cell_width || where.cell_height != lattice.cell_height) {
        char text[160];
        std::snprintf(text, sizeof text, "its posts are %g by %g apart, the mosaic's %g by %g", where.cell_width,
                      where.cell_height, lattice.cell_width, lattice.cell_height);
        why_not = text;
        return f;
    }
    // Columns count eastward from the lattice's west edge and rows southward from its north edge,
    // hence the opposite subtractions. With posts 30 apart, a grid whose north edge is 60 below
    // the lattice's starts at row 2; one that begins north or west of the lattice gets a negative
    // row or column, which is no refusal here.
    if (!whole((where.west - lattice.west) / lattice.cell_width, f.column) ||
        !whole((lattice.north - where.north) / lattice.cell_height, f.row)) {
        why_not = "its posts lie between the mosaic's";
        return f;
    }
    return f;
}

namespace {

// The posts of a lattice, which the run has framed within the limits; a
// product past them (or past what the address space holds) is memory that
// cannot be had.
std::size_t posts_of_lattice(const Lattice& lattice)
{
    // The second test divides instead of multiplying, because rows x columns x sizeof(float) could
    // itself wrap round and look small. Zero columns are let past it to avoid dividing by zero.
    if (!rectangle_within(lattice.rows, lattice.columns, longest_mosaic_side, most_mosaic_posts) ||
        (lattice.columns > 0 && lattice.rows > std::numeric_limits<std::size_t>::max() / sizeof(float) / lattice.columns))
        throw std::bad_alloc();
    return lattice.rows * lattice.columns;
}

} // namespace

// The heights are allocated without being initialised, so the fill below has to cover every row
// before anything reads them. NaN is the mark of a post no transfer has given yet, and add() and
// give() both decide by it.
Mosaic::Mosaic(const Lattice& lattice, bool feet)
    : lattice(lattice), feet(feet), heights(new float[posts_of_lattice(lattice)])
{
    in_bands(lattice.rows, std::thread::hardware_concurrency(), [&](std::size_t begin, std::size_t end, std::size_t) {
        std::fill(heights.get() + begin * lattice.columns, heights.get() + end * lattice.columns,
                  std::numeric_limits<float>::quiet_NaN());
    });
}

// Finds which transfer gave a post that has a height but no record in `given`. The spans hold
// lattice columns, both ends included, and the last transfer added whose span holds the post wins;
// the first one added is the answer when no span does. A row without heights has the span {0, -1},
// which no column satisfies.
std::size_t Mosaic::giver_of(long long pr, long long pc) const
{
    std::size_t giver = added.empty() ? 0 : added.front().k;
    for (const Added& a : added) {
        const long long i = pr - a.at.row;
        if (i >= 0 && i < static_cast<long long>(a.spans.size()) && pc >= a.spans[static_cast<std::size_t>(i)].first &&
            pc <= a.spans[static_cast<std::size_t>(i)].second)
            giver = a.k;
    }
    return giver;
}

// Merges one more height into a post. `given` keeps records only for posts with a partial height
// or with several, so a post that has a height and no record was given once, whole. add() copies
// most first heights itself without coming here, and this function depends on that meaning of a
// missing record.
void Mosaic::give(std::size_t k, long long pr, long long pc, float v, float w)
{
    // The caller must have checked that the row and column lie in the lattice, since negative ones
    // would wrap in these casts.
    const std::size_t index = static_cast<std::size_t>(pr) * lattice.columns + static_cast<std::size_t>(pc);
    float& here = heights[index];
    const bool partial = w < 1;
    const Given::Height height{static_cast<std::uint32_t>(k), v, w};
    if (std::isnan(here)) {
        here = v;
        if (partial)
            given[index] = Given{true, {height}};
        return;
    }
    // This must come before try_emplace(): a partial height never changes a whole one, and
    // inserting first would leave an empty record for a post that needs none.
    if (partial && given.find(index) == given.end())
        return; // given once before, whole
    auto [at, first] = given.try_emplace(index);
    Given& g = at->second;
    // The single whole height was never recorded, so it is recovered here from the post itself,
    // with the transfer that giver_of() names. Without it the mean below would leave that height
    // out.
    if (first) // given once before, whole
        g.heights.push_back({static_cast<std::uint32_t>(giver_of(pr, pc)), here, 1});
    // A whole height replaces all the partial ones instead of being averaged with them, and the
    // record starts again as a whole one, so later partial heights are refused by the next test.
    if (g.partial && !partial) { // a whole height: the partial ones give way
        g = Given{false, {height}};
        here = v;
        return;
    }
    if (!g.partial && partial)
        return;
    // Of one kind: the mean (partial ones by their weights); whole ones the
    // seams compare, each to each earlier transfer's height here (partial
    // ones reach past their data, which says nothing of how two agree).
    double sum = static_cast<double>(v) * w, weight = w;
    for (const Given::Height& earlier : g.heights) {
        if (!partial && pr >= seam_first && pr < seam_past) {
            Seam& seam = seams_[{earlier.k, k}];
            ++seam.posts;
            seam.largest_difference = std::max(seam.largest_difference, std::abs(static_cast<double>(v) - earlier.value));
        }
        sum += static_cast<double>(earlier.value) * earlier.weight;
        weight += earlier.weight;
    }
    g.heights.push_back(height);
    here = static_cast<float>(sum / weight);
}

// Turns a grid of either storage into floats in the mosaic's unit, with NaN for voids, and lists
// its holes. Only feet going into a mosaic in metres are converted; every other grid keeps its
// numbers.
Mosaic::Prepared Mosaic::prepare(const HeightGrid& grid, bool mosaic_in_feet)
{
    Prepared p;
    const bool converted = grid.feet && !mosaic_in_feet;
    p.values.resize(grid.rows * grid.columns);
    for (std::size_t r = 0; r < grid.rows; ++r) {
        float* into = p.values.data() + r * grid.columns;
        if (grid.floats)
            std::copy_n(grid.float_row(r), grid.columns, into);
        else
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const std::int16_t v = grid.int16_row(r)[j];
                into[j] = is_void(v) ? void_float : static_cast<float>(v);
            }
        if (converted)
            for (std::size_t j = 0; j < grid.columns; ++j)
                into[j] = static_cast<float>(into[j] * metres_per_foot); // NaN stays NaN
    }
    // The slivers are filled in a copy only to learn which voids the fill would close. Those
    // become `holes`, while p.values keeps them void, so that another transfer can still give a
    // height there.
    std::vector<float> filled = p.values;
    if (fill_slivers(filled.data(), grid.rows, grid.columns, grid.columns) > 0)
        for (std::size_t k = 0; k < filled.size(); ++k)
            if (std::isnan(p.values[k]) && !std::isnan(filled[k]))
                p.holes.push_back(k);
    return p;
}

void Mosaic::add(std::size_t k, const HeightGrid& grid, const Footprint& at)
{
    add(k, prepare(grid, feet), at);
}

// Lays prepared values on the lattice. They must be at.rows x at.columns in row order, since every
// index into them is split by at.columns. Posts that already hold a height go through give(); the
// holes, the spans and the rectangle of valid posts are brought up to date along the way.
void Mosaic::add(std::size_t k, const Prepared& prepared, const Footprint& at)
{
    // A hole's index in the transfer becomes one in the lattice: with 5 columns placed at row 10,
    // column 20, hole 7 is the transfer's row 1, column 2, and so the lattice's row 11, column 22.
    // Holes beyond the lattice are dropped.
    for (std::size_t h : prepared.holes) {
        const long long r = at.row + static_cast<long long>(h / at.columns),
                        c = at.column + static_cast<long long>(h % at.columns);
        if (r >= 0 && c >= 0 && r < static_cast<long long>(lattice.rows) && c < static_cast<long long>(lattice.columns))
            holes.push_back(static_cast<std::size_t>(r) * lattice.columns + static_cast<std::size_t>(c));
    }
    Added done{k, at, std::vector<std::pair<long long, long long>>(at.rows, {0, -1})};
    // `partial` is in ascending order and names only posts that have a height, so one index moving
    // forward beside the loops finds each weight without a search. An entry for a void post would
    // never be passed, and all the weights after it would be missed.
    std::size_t p = 0; // the next partial value
    for (std::size_t r = 0; r < at.rows; ++r) {
        const float* from = prepared.values.data() + r * at.columns;
        const long long row = at.row + static_cast<long long>(r);
        if (row < 0 || row >= static_cast<long long>(lattice.rows)) {
            while (p < prepared.partial.size() && prepared.partial[p] < (r + 1) * at.columns)
                ++p; // the row's partial values, left out with it
            continue;
        }
        // Rows outside the lattice are skipped above, but columns are not tested, so a value that
        // is not NaN must fall on a column of the lattice. prepare_resampled() keeps to this by
        // leaving posts beyond it NaN.
        float* into = heights.get() + static_cast<std::size_t>(row) * lattice.columns + static_cast<std::size_t>(at.column);
        long long first = -1, last = -1;
        for (std::size_t j = 0; j < at.columns; ++j) {
            const float v = from[j];
            if (std::isnan(v))
                continue;
            if (first < 0)
                first = static_cast<long long>(j);
            last = static_cast<long long>(j);
            const std::size_t index = r * at.columns + j;
            float w = 1;
            if (p < prepared.partial.size() && prepared.partial[p] == index)
                w = prepared.weights[p++];
            if (std::isnan(into[j]) && w == 1)
                into[j] = v; // the first height given here, whole: copied
            else
                give(k, row, at.column + static_cast<long long>(j), v, w);
        }
        // A negative `top` or `left` means that no valid post has been seen yet; the rows and
        // columns recorded here are never negative, so the mark cannot be mistaken for one.
        if (first >= 0) { // the rectangle of valid posts grows
            const long long l = at.column + first, rr = at.column + last;
            done.spans[r] = {l, rr};
            top = top < 0 ? row : std::min(top, row);
            bottom = std::max(bottom, row);
            left = left < 0 ? l : std::min(left, l);
            right = std::max(right, rr);
        }
    }
    // The transfer joins `added` only after its last post, so that giver_of(), called from give()
    // during the loop, can name only earlier transfers and never this one.
    added.push_back(std::move(done));
}

std::size_t Mosaic::fill_slivers_of(const Footprint& part, std::size_t first, std::size_t past)
{
    // A hole still void is kept as minus infinity while the slivers fill.
    constexpr float kept = -std::numeric_limits<float>::infinity();
    // Only holes that are void now are marked, so a hole another transfer has covered keeps its
    // height. A hole listed twice is marked once, since after the first time it is no longer NaN.
    std::vector<std::size_t> marked;
    for (std::size_t at : holes)
        if (std::isnan(heights[at])) {
            heights[at] = kept;
            marked.push_back(at);
        }
    const std::size_t filled = fill_slivers(posts_of(part), part.rows, part.columns, lattice.columns, 3, first, past);
    // The marks must be taken back before anything else reads the heights, because every other
    // test for a void here looks for NaN and would take minus infinity for a height.
    for (std::size_t at : marked)
        heights[at] = std::numeric_limits<float>::quiet_NaN();
    return filled;
}

void Mosaic::add_resampled(std::size_t k, const HeightGrid& grid, const Footprint& at, Locate locate,
                           const void* context, unsigned threads)
{
    add(k, prepare_resampled(grid, at, lattice.rows, lattice.columns, feet, locate, context, threads), at);
}

// Resamples a transfer onto the lattice's posts from its arguments alone, without touching the
// mosaic's heights; add() lays the result down afterwards and must be given the same footprint.
// Each post is located in the grid and interpolated from the valid posts around it, and its weight
// falls below 1 where some of them are missing.
Mosaic::Prepared Mosaic::prepare_resampled(const HeightGrid& grid, const Footprint& at, std::size_t lattice_rows,
                                           std::size_t lattice_columns, bool feet, Locate locate, const void* context,
                                           unsigned threads)
{
    const struct {
        std::size_t rows, columns;
    } lattice{lattice_rows, lattice_columns};
    // The transfer's own heights and holes, found on its own grid: a void
    // its heights enclose there is a hole of its data, the posts between its
    // ragged outline and the lattice's are not.
    const Prepared own = prepare(grid, feet);
    std::vector<char> own_hole(own.holes.empty() ? 0 : own.values.size(), 0);
    for (std::size_t h : own.holes)
        own_hole[h] = 1;
    const std::size_t grid_rows = grid.rows, grid_columns = grid.columns;
    auto valid_at = [&](long long r, long long c, float& v) {
        if (r < 0 || c < 0 || r >= static_cast<long long>(grid_rows) || c >= static_cast<long long>(grid_columns))
            return false;
        v = own.values[static_cast<std::size_t>(r) * grid_columns + static_cast<std::size_t>(c)];
        return !std::isnan(v);
    };
    // Posts start void and of full weight, so every early `continue` below leaves a correct void.
    // The threads write different rows, and `hole` holds chars because the packed bits of
    // vector<bool> could not be written side by side from several threads.
    std::vector<float> values(at.rows * at.columns, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> weights(at.rows * at.columns, 1.0f);
    std::vector<char> hole(at.rows * at.columns, 0);
    // Each row of posts found in the grid and interpolated, in bands of
    // rows on the threads; then given in order.
    auto rows_from = [&](std::size_t first, std::size_t past) {
        for (std::size_t i = first; i < past; ++i) {
            const long long r = at.row + static_cast<long long>(i);
            if (r < 0 || r >= static_cast<long long>(lattice.rows))
                continue;
            for (std::size_t j = 0; j < at.columns; ++j) {
                const long long c = at.column + static_cast<long long>(j);
                double gr, gc;
                // `locate` runs on several threads at once with the same `context`, so it must not
                // change shared state without guarding it. It sets gr and gc, the place in the
                // grid's own rows and columns, and these are read only when it answers true.
                if (c < 0 || c >= static_cast<long long>(lattice.columns) ||
                    !locate(context, static_cast<double>(r), static_cast<double>(c), gr, gc))
                    continue;
                const double last_row = static_cast<double>(grid_rows) - 1, last_column = static_cast<double>(grid_columns) - 1;
                // Up to half a post past the grid's edge (and a rounding).
                constexpr double reach = 0.5 + 1e-9;
                if (!(gr >= -reach && gc >= -reach && gr <= last_row + reach && gc <= last_column + reach))
                    continue;
                const double fr = std::floor(gr), fc = std::floor(gc);
                const auto r0 = static_cast<long long>(fr), c0 = static_cast<long long>(fc);
                const double t = gr - fr, u = gc - fc;
                // The four posts around, by their bilinear weights; a weight
                // within rounding of none (a post on a grid line) does not
                // count.
                const double weight[4] = {(1 - t) * (1 - u), (1 - t) * u, t * (1 - u), t * u};
                double sum = 0, valid = 0, missing = 0;
                for (int q = 0; q < 4; ++q) {
                    if (weight[q] < 1e-9)
                        continue;
                    float v;
                    if (valid_at(r0 + q / 2, c0 + q % 2, v)) {
                        sum += weight[q] * v;
                        valid += weight[q];
                    } else {
                        missing += weight[q];
                    }
                }
                const std::size_t at_post = i * at.columns + j;
                if (!own_hole.empty()) {
                    // The nearest post of the grid decides whether this one lies in a hole. The
                    // clamp is needed because a place up to half a post past the edge is accepted,
                    // and rounding it could give an index outside the grid.
                    const long long nr = std::llround(std::clamp(gr, 0.0, last_row)),
                                    nc = std::llround(std::clamp(gc, 0.0, last_column));
                    hole[at_post] = own_hole[static_cast<std::size_t>(nr) * grid_columns + static_cast<std::size_t>(nc)];
                }
                if (valid == 0)
                    continue;
                values[at_post] = static_cast<float>(sum / valid);
                // The weight is held just under 1 because a missing share near 1e-9 would round to
                // exactly 1 as a float, and add() and give() take 1 to mean a whole height.
                if (missing > 0)
                    weights[at_post] = static_cast<float>(std::min(valid, 1 - 1e-7));
            }
        }
    };
    in_bands(at.rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) { rows_from(begin, end); });
    Prepared prepared;
    // Going through the posts in ascending order is what gives `partial` the order add() relies
    // on. A post near a hole that still got a height from its neighbours is not listed as a hole.
    for (std::size_t q = 0; q < values.size(); ++q) {
        if (hole[q] && std::isnan(values[q]))
            prepared.holes.push_back(q);
        if (!std::isnan(values[q]) && weights[q] < 1) {
            prepared.partial.push_back(q);
            prepared.weights.push_back(weights[q]);
        }
    }
    prepared.values = std::move(values);
    return prepared;
}

// A tile is marked when the footprint of a transfer with at least one height overlaps it, so a
// marked tile may still be all void, while an unmarked one was given nothing. The counts round up:
// 600 columns in tiles of 256 make 3 across.
std::vector<char> Mosaic::tiles_reached(const Footprint& part, std::size_t tile) const
{
    const std::size_t across = (part.columns + tile - 1) / tile, down = (part.rows + tile - 1) / tile;
    std::vector<char> reached(across * down, 0);
    const long long bottom = part.row + static_cast<long long>(part.rows),
                    right = part.column + static_cast<long long>(part.columns), side = static_cast<long long>(tile);
    for (const Added& a : added) {
        if (std::none_of(a.spans.begin(), a.spans.end(), [](const auto& s) { return s.first <= s.second; }))
            continue;
        const long long r0 = std::max(a.at.row, part.row) - part.row,
                        r1 = std::min(a.at.row + static_cast<long long>(a.at.rows), bottom) - part.row,
                        c0 = std::max(a.at.column, part.column) - part.column,
                        c1 = std::min(a.at.column + static_cast<long long>(a.at.columns), right) - part.column;
        // The ranges are half open and relative to the part. Rows 300 to 512 with tiles of 256
        // start at tile 1 and stop before tile 2, whose first row, 512, is already past them. An
        // empty overlap marks nothing.
        for (long long y = r0 < r1 ? r0 / side : 0; r0 < r1 && y * side < r1; ++y)
            for (long long x = c0 / side; c0 < c1 && x * side < c1; ++x)
                reached[static_cast<std::size_t>(y) * across + static_cast<std::size_t>(x)] = 1;
    }
    return reached;
}

Footprint Mosaic::valid_extent() const
{
    Footprint f;
    // With no valid post yet the footprint is returned as it was constructed. Otherwise the bounds
    // include both ends, hence the 1 added to each count.
    if (top < 0)
        return f;
    f.row = top;
    f.column = left;
    f.rows = static_cast<std::size_t>(bottom - top + 1);
    f.columns = static_cast<std::size_t>(right - left + 1);
    return f;
}

// The grid copies no heights: its row starts point into `heights`, which must outlive it and stay
// in place. Settling writes to the same memory, so the caller's heights may change. `stride` is
// the distance between row starts, larger than `columns` when the grid is a part of something
// wider.
HeightGrid heights_grid(float* heights, std::size_t rows, std::size_t columns, std::size_t stride, bool feet)
{
    HeightGrid grid;
    grid.rows = rows;
    grid.columns = columns;
    grid.floats = true;
    grid.feet = feet;
    // A mean or an interpolation of heights is one; this settles any that
    // rounding took below the lowest, as a transfer's reader would.
    in_bands(rows, std::thread::hardware_concurrency(), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            float* row = heights + i * stride;
            for (std::size_t j = 0; j < columns; ++j)
                row[j] = settled(row[j]);
        }
    });
    for (std::size_t i = 0; i < rows; ++i)
        grid.row_starts.push_back(heights + i * stride);
    return grid;
}

// The part must lie wholly within the lattice, since its corner is used as an index without a
// check. The grid shares the mosaic's memory, so it is good only while the mosaic is, and making
// it settles the part's heights in place.
HeightGrid Mosaic::as_grid(const Footprint& part)
{
    return heights_grid(heights.get() + static_cast<std::size_t>(part.row) * lattice.columns +
                            static_cast<std::size_t>(part.column),
                        part.rows, part.columns, lattice.columns, feet);
}

namespace {

// The k-th of `m` values from the `n` that `in(i)` gives, by the rule of
// Mosaic::resampled(): the rows' pass and the columns' alike, and the
// columns' pass of resampled_by_rows(), which reads a window of rows.
template <class In>
float resampled_post(const In& in, std::size_t n, std::size_t k, std::size_t m)
{
    // When shrinking, each output is the mean of the inputs it covers, weighted by overlap: 5
    // values to 2 makes output 0 cover 0 to 2.5, weights 1, 1 and 0.5. When enlarging, it
    // interpolates between centres: 2 values to 4 puts output 1 at 0.25, a quarter of the way from
    // the first to the second. Voids are left out, and only voids give NaN. `n` must be at least
    // 1, as n - 1 would wrap.
    const double scale = static_cast<double>(n) / static_cast<double>(m);
    double value = std::numeric_limits<double>::quiet_NaN();
    if (m <= n) {
        const double a = static_cast<double>(k) * scale, b = static_cast<double>(k + 1) * scale;
        double sum = 0, weight = 0;
        for (auto i = static_cast<std::size_t>(a); i < n && static_cast<double>(i) < b; ++i) {
            const float v = in(i);
            const double w = std::min(b, static_cast<double>(i + 1)) - std::max(a, static_cast<double>(i));
            if (!std::isnan(v) && w > 0) {
                sum += w * v;
                weight += w;
            }
        }
        if (weight > 0)
            value = sum / weight;
    } else {
        const double x = std::clamp((static_cast<double>(k) + 0.5) * scale - 0.5, 0.0, static_cast<double>(n - 1));
        const auto i0 = static_cast<std::size_t>(x);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        const double t = x - static_cast<double>(i0);
        const float v0 = in(i0), v1 = in(i1);
        if (!std::isnan(v0) && !std::isnan(v1))
            value = (1 - t) * v0 + t * v1;
        else if (!std::isnan(v0) || !std::isnan(v1))
            value = std::isnan(v0) ? v1 : v0;
    }
    return static_cast<float>(value);
}

// The first and last of the `n` values the k-th of `m` reads.
std::pair<std::size_t, std::size_t> resampled_reach(std::size_t n, std::size_t k, std::size_t m)
{
    // These sums must stay the same as those of resampled_post(), rounding included, because
    // resampled_by_rows() keeps just the rows named here and resampled_post() then indexes them.
    // For 5 values to 2 the answers are {0, 2} and {2, 4}: neighbouring outputs can share an
    // input.
    const double scale = static_cast<double>(n) / static_cast<double>(m);
    if (m <= n) {
        const double a = static_cast<double>(k) * scale, b = static_cast<double>(k + 1) * scale;
        std::size_t last = static_cast<std::size_t>(a);
        while (last + 1 < n && static_cast<double>(last + 1) < b)
            ++last;
        return {static_cast<std::size_t>(a), last};
    }
    const double x = std::clamp((static_cast<double>(k) + 0.5) * scale - 0.5, 0.0, static_cast<double>(n - 1));
    const auto i0 = static_cast<std::size_t>(x);
    return {i0, std::min(i0 + 1, n - 1)};
}

// `m` values from the `n` at `in` (every `in_step`-th), into `out` (every
// `out_step`-th), by the rule of Mosaic::resampled().
void resample_line(const float* in, std::size_t n, std::size_t in_step, float* out, std::size_t m, std::size_t out_step)
{
    for (std::size_t k = 0; k < m; ++k)
        out[k * out_step] = resampled_post([&](std::size_t i) { return in[i * in_step]; }, n, k, m);
}

} // namespace

// The order of the passes matters where there are voids, since each row's mean counts alike in the
// second pass however few posts it had: rows (10, void) and (20, 40) shrunk to one post give 10
// and 30, then 20. resampled_by_rows() takes the passes in the same order.
std::vector<float> Mosaic::resampled(const Footprint& part, std::size_t rows, std::size_t columns) const
{
    // Along the rows first, then along the columns, each in bands on the
    // processors.
    auto posts = [](std::size_t n, std::size_t m) {
        // The product is checked by division before it is made, as a wrapped one would size a
        // vector too small for the loops that write to it.
        if (m > 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(float) / m)
            throw std::bad_alloc(); // more than the address space holds
        return n * m;
    };
    std::vector<float> across(posts(part.rows, columns)), out(posts(rows, columns));
    const unsigned threads = std::thread::hardware_concurrency();
    in_bands(part.rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        std::vector<float> row(part.columns);
        for (std::size_t i = begin; i < end; ++i) {
            const long long r = part.row + static_cast<long long>(i);
            for (std::size_t j = 0; j < part.columns; ++j) {
                const long long c = part.column + static_cast<long long>(j);
                const bool inside = r >= 0 && c >= 0 && r < static_cast<long long>(lattice.rows) &&
                                    c < static_cast<long long>(lattice.columns);
                row[j] = inside ? heights[static_cast<std::size_t>(r) * lattice.columns + static_cast<std::size_t>(c)]
                                : std::numeric_limits<float>::quiet_NaN();
            }
            resample_line(row.data(), part.columns, 1, across.data() + i * columns, columns, 1);
        }
    });
    // The second pass reads the first one's result down its columns, a step of `columns` apart, so
    // every band of the first pass must be done before it starts.
    in_bands(columns, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t j = begin; j < end; ++j)
            resample_line(across.data() + j, part.rows, columns, out.data() + j, rows, columns);
    });
    return out;
}

// The north edge moves down as the row grows: a part at row 2 with cells of 30 lies 60 south of
// the lattice's edge. The system and the cell sizes stay the lattice's own.
Georeference Mosaic::place_of(const Footprint& part) const
{
    Georeference g = lattice.place;
    g.west += static_cast<double>(part.column) * g.cell_width;
    g.north -= static_cast<double>(part.row) * g.cell_height;
    g.title.clear();
    return g;
}

// Resamples without holding the whole source. `source_row` is called on the calling thread, once
// for each part row inside the source, in ascending order, and its row is copied before the next
// call. `take` gets the output rows in order, and its pointer holds only during the call, since
// the buffer is used again.
void resampled_by_rows(std::size_t source_rows, std::size_t source_columns, const Footprint& part, std::size_t rows,
                       std::size_t columns, const std::function<const float*(std::size_t)>& source_row,
                       const std::function<void(const float*)>& take)
{
    // A batch of output rows at a time, those whose part rows fit in a
    // window of 64 (or one alone), on the processors: the rows' pass made
    // for the part rows the batch first reads, those no later row reads
    // dropped (the output rows read ever later part rows), then the
    // columns' pass.
    constexpr std::size_t window_rows = 64;
    std::map<std::size_t, std::vector<float>> across; // by the part's row
    std::size_t next = 0; // the next of the part's rows to make
    const unsigned threads = std::thread::hardware_concurrency();
    std::vector<float> out;
    for (std::size_t k0 = 0; k0 < rows;) {
        const std::size_t first = resampled_reach(part.rows, k0, rows).first;
        // One output row is always taken, even if it alone reads more than the window, so the loop
        // moves on. For 1000 part rows to 100, each output row reads 10: rows 0 to 5 read up to
        // part row 59 and form a batch, while row 6 would read up to 69.
        std::size_t k1 = k0 + 1;
        while (k1 < rows && resampled_reach(part.rows, k1, rows).second - first < window_rows)
            ++k1;
        const std::size_t last = resampled_reach(part.rows, k1 - 1, rows).second;
        while (!across.empty() && across.begin()->first < first)
            across.erase(across.begin());
        // `next` already stands past the rows shared with the previous batch, which are still in
        // `across`, so they are neither read nor made again.
        next = std::max(next, first);
        std::vector<std::pair<std::size_t, std::vector<float>>> lines; // the part's rows as read
        for (; next <= last; ++next) {
            const long long r = part.row + static_cast<long long>(next);
            const float* from = r >= 0 && r < static_cast<long long>(source_rows) ? source_row(static_cast<std::size_t>(r))
                                                                                   : nullptr;
            std::vector<float> line(part.columns);
            for (std::size_t j = 0; j < part.columns; ++j) {
                const long long c = part.column + static_cast<long long>(j);
                line[j] = from && c >= 0 && c < static_cast<long long>(source_columns)
                              ? from[c]
                              : std::numeric_limits<float>::quiet_NaN();
            }
            lines.emplace_back(next, std::move(line));
        }
        std::vector<std::vector<float>*> made(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The map is filled here, before the threads start, because inserting from several
            // threads would corrupt it. Its elements do not move when others are added, so the
            // pointers hold, and each thread then writes only to lines of its own.
            made[i] = &across[lines[i].first];
            made[i]->resize(columns);
        }
        in_bands(lines.size(), threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t i = begin; i < end; ++i)
                resample_line(lines[i].second.data(), part.columns, 1, made[i]->data(), columns, 1);
        });
        // The rows are gathered into a plain array so that the innermost loop indexes instead of
        // searching the map. Entry 0 is part row `first`, which is why the lookups below subtract
        // it.
        std::vector<const float*> window(last - first + 1);
        for (std::size_t i = first; i <= last; ++i)
            window[i - first] = across.at(i).data();
        out.resize((k1 - k0) * columns);
        // The bands divide the columns, not the output rows, so a batch of a single output row is
        // still shared among the threads, and no two of them write the same post.
        in_bands(columns, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t k = k0; k < k1; ++k)
                for (std::size_t j = begin; j < end; ++j)
                    out[(k - k0) * columns + j] =
                        resampled_post([&](std::size_t i) { return window[i - first][j]; }, part.rows, k, rows);
        });
        for (std::size_t k = k0; k < k1; ++k)
            take(out.data() + (k - k0) * columns);
        k0 = k1;
    }
}
