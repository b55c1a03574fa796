// Elevation grids and colour scaling: the three grids, the linear colour map
// from the elevation range, and the scaling and reorientation of the grid.
#include "dialogue/heap_tuning.h"
#include "dialogue/image_rows.h"
#include "dialogue/quorvel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace {


// One cell of the colour map: the low 16 bits of the truncated value, or the
// void marker for samples below -1000.
inline int32_t scale_cell(int32_t v, double slope, double intercept)
{
    return v < -1000 ? void_cell
                     : static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(v * slope + intercept)));
}

} // namespace

// A row of cells through the colour map, four at a time where the machine
// has SSE2: the same double products and sums, truncated to 32 bits, which
// keeps the same low 16 bits whenever the value fits; a group with a valid
// value outside that range is done one cell at a time.
void scale_row(const int32_t* raw, int32_t* out, std::size_t n, double slope, double intercept)
{
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(slope), c = _mm_set1_pd(intercept);
    const __m128d below = _mm_set1_pd(-2147483649.0), above = _mm_set1_pd(2147483648.0);
    const __m128i void_below = _mm_set1_epi32(-1000), low16 = _mm_set1_epi32(0xFFFF);
    for (; j + 4 <= n; j += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + j));
        __m128d x01 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), s), c);
        __m128d x23 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x4E)), s), c);
        int fits = _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(x01, below), _mm_cmplt_pd(x01, above))) |
                   _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(x23, below), _mm_cmplt_pd(x23, above))) << 2;
        // Void where -1000 > v, exactly as scale_cell decides it.
        __m128i is_void = _mm_cmpgt_epi32(void_below, v);
        if ((fits | _mm_movemask_ps(_mm_castsi128_ps(is_void))) != 0xF) {
            for (std::size_t k = j; k < j + 4; ++k)
                out[k] = scale_cell(raw[k], slope, intercept);
            continue;
        }
        __m128i t = _mm_and_si128(_mm_unpacklo_epi64(_mm_cvttpd_epi32(x01), _mm_cvttpd_epi32(x23)), low16);
        t = _mm_or_si128(_mm_and_si128(is_void, low16), _mm_andnot_si128(is_void, t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), t);
    }
#endif
    for (; j < n; ++j)
        out[j] = scale_cell(raw[j], slope, intercept);
}


// A float sample's cell: as for 16-bit samples, the truncated value's low 16
// bits, whatever its size (a finite float x slope may exceed 64 bits).
inline int32_t scale_float_cell(float v, double slope, double intercept)
{
    if (!(v >= -1000.0f) || !std::isfinite(v))
        return void_cell;
    const double x = std::trunc(static_cast<double>(v) * slope + intercept);
    if (std::fabs(x) < 9.0e18)
        return static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(x)));
    double low = std::fmod(x, 65536.0);
    return static_cast<int32_t>(low < 0 ? low + 65536.0 : low);
}

void scale_float_row(const float* samples, int32_t* cells, std::size_t n, double slope, double intercept)
{
    for (std::size_t j = 0; j < n; ++j)
        cells[j] = scale_float_cell(samples[j], slope, intercept);
}

ColourMap colour_map(double range, double highest)
{
    ColourMap map;
    if (range != 0) {
        const double q = colour_map_scale / range;
        map.slope = static_cast<float>(q);
        map.intercept = static_cast<float>(colour_map_scale - q * highest);
    }
    return map;
}

// ---- Grids ----

// The row tables are made here; each row's cells are allocated as its record
// is read (add_row), so a layer definition announcing far more than its
// cell-values module holds costs no more memory than the rows found.
void quorvel::setup_array(int16_t number_rows, int16_t number_columns)
{
    const std::size_t row_bytes = static_cast<std::size_t>(std::max<int16_t>(number_columns, 0)) * sizeof(int32_t);
    grid_heap = std::make_unique<GridHeap>(
        3 * static_cast<std::size_t>(std::max<int16_t>(number_rows, 0)) * (row_bytes + 16), row_bytes);
    allocate(raw_array, number_rows, number_columns);
    allocate2(processed_array, number_rows, number_columns);
    allocate2(mirror_array, number_rows, number_columns);
}

// A row table of `rows` entries, each to receive its own row of `columns`
// cells from add_row.
void quorvel::allocate(Grid& tempArray, int16_t rows, int16_t)
{
    tempArray = Grid(static_cast<std::size_t>(std::max<int16_t>(rows, 0)));
}

void quorvel::allocate2(Grid& tempArray, int16_t rows, int16_t columns)
{
    allocate(tempArray, rows, columns);
}

// Row `row` of each grid, its cells left as they are until the reader fills
// the row.
void quorvel::add_row(int16_t row)
{
    const std::size_t columns = static_cast<std::size_t>(std::max<int16_t>(ncols, 0));
    try {
        for (Grid* grid : {&raw_array, &processed_array, &mirror_array})
            (*grid)[static_cast<std::size_t>(row)].reset(new int32_t[columns]);
        if (grid_heap)
            grid_heap->fault_in_up_to(mirror_array[static_cast<std::size_t>(row)].get() + columns);
    } catch (const std::bad_alloc&) {
        rows_in_place();
        throw failure(ldef_fileBuffer + ": not enough memory for three grids of " + std::to_string(nrows) +
                      " rows and " + std::to_string(ncols) + " columns");
    }
}

// Once every row has its cells (or the run has stopped), the heap goes back
// to its usual habits.
void quorvel::rows_in_place()
{
    grid_heap.reset();
}

void quorvel::de_allocate(Grid& tempArray, int16_t rows)
{
    std::size_t count = std::min(tempArray.size(), static_cast<std::size_t>(std::max<int16_t>(rows, 0)));
    for (std::size_t i = 0; i < count; ++i)
        tempArray[i].reset();
    Grid().swap(tempArray);
}

void quorvel::de_allocate2(Grid& tempArray, int16_t rows)
{
    de_allocate(tempArray, rows);
}

// ---- Colour map ----

void quorvel::get_slope(int16_t max_elevation, int16_t min_elevation)
{
    elevrange = static_cast<int16_t>(max_elevation - min_elevation);
    io.out << "elevrange is:  " << elevrange << '\n';
    // Every valid sample the same (a range of 0): a flat map rather than a
    // division by zero.
    const ColourMap map = colour_map(elevrange, max_elevation);
    colormap_slope = map.slope;
    colormap_intercept = map.intercept;
    char line[96];
    std::snprintf(line, sizeof line, "\nColormap slope value: %.5f\n", static_cast<double>(colormap_slope));
    io.out << line;
    std::snprintf(line, sizeof line, "Colormap intercept value: %.5f\n\n", static_cast<double>(colormap_intercept));
    io.out << line;
}

// ---- Scaling and reorientation ----

// The five passes over every cell: scale into processed_array; mirror each
// row left to right into mirror_array and copy it back; turn the grid by half
// a turn into mirror_array (row i reversed into row nrows - 1 - i) and copy it
// back. The two reversals of each row cancel, so the passes leave row
// nrows - 1 - i of processed_array holding row i of raw_array scaled, columns
// in their order, and mirror_array equal to processed_array. That is what is
// done here, one row at a time while it is in cache: each row is scaled
// straight into its final place, then copied to the work grid.
void quorvel::process_array(float colormap_slope, float colormap_intercept)
{
    const std::size_t rows = static_cast<std::size_t>(nrows);
    const std::size_t columns = static_cast<std::size_t>(ncols);
    const double slope = colormap_slope;
    const double intercept = colormap_intercept;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t k = rows - 1 - i;
        scale_row(raw_array[i].get(), processed_array[k].get(), columns, slope, intercept);
        std::memcpy(mirror_array[k].get(), processed_array[k].get(), columns * sizeof(int32_t));
    }
}
