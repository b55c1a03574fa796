// Elevation grids and colour scaling: the three grids, the linear colour map
// from the elevation range, and the scaling and reorientation of the grid.
#include "image_rows.h"
#include "quorvel.h"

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

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
// The part of the grids' stretch offered for huge pages, and how much of it
// has been faulted in.
std::uintptr_t stretch_faulted = 0, stretch_end = 0;

// The three grids of the largest module are some 200 MB of fresh memory, and
// faulting it in 4 KiB pages costs more than everything done with it. The rows
// stay separate allocations, but the heap is grown once by what they will need
// and that stretch is offered to the kernel for 2 MiB pages before any row
// touches it. Only rows of at most a page qualify: their size fields alone
// touch every page of the grids as they are allocated, while the size fields
// of wider rows would pull in a whole huge page per few rows of a grid that
// may never be read (a layer-definition module announcing far more rows and
// columns than its cell-values module holds). Returns a spacer allocation
// that makes the first row start on a huge-page boundary, to be freed once
// the rows are in place.
void* prepare_heap_for(std::size_t bytes, std::size_t row_bytes)
{
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (bytes < huge_page / 4 || row_bytes > 4096 - 16)
        return nullptr;
    // Room for the probe, the rows and whole huge pages around them.
    const std::size_t pad = std::min<std::size_t>(bytes + 4 * huge_page, INT32_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // rows of any width from the heap
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(2 * pad, INT32_MAX)));
    mallopt(M_TOP_PAD, static_cast<int>(pad));
    void* probe = std::malloc(huge_page); // grows the heap by the pad
    if (!probe)
        return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(probe);
    std::free(probe);
    auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // Allocating the probe wrote the free remainder's header just past it;
    // that page is taken, so the huge pages begin after it.
    auto aligned = (start + huge_page + 64 + huge_page - 1) & ~(huge_page - 1);
    end &= ~(huge_page - 1);
    // Under a replacement allocator (a sanitizer, valgrind) the probe is not
    // in the heap and there is nothing to do.
    if (aligned >= end)
        return nullptr;
    madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
    stretch_faulted = aligned;
    stretch_end = end;
    // The free heap now starts where the probe's chunk did; a chunk reaching
    // up to the boundary puts the next allocation's data there (a chunk's
    // size is the request plus its 8-byte size field).
    return aligned - start > 64 ? std::malloc(aligned - start - 8) : nullptr;
}

// Rows this narrow touch every page of theirs as they are allocated: the
// stretch is faulted in a few huge pages ahead of the last row, with one call
// rather than a trap a page, and never far beyond the rows the module has
// really held.
void fault_in_rows_up_to(const void* row_end)
{
#if defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t ahead = std::uintptr_t{4} << 20;
    auto needed = reinterpret_cast<std::uintptr_t>(row_end);
    if (needed <= stretch_faulted || needed > stretch_end)
        return;
    const std::uintptr_t until = std::min(stretch_end, (needed + ahead) & ~(ahead - 1));
    madvise(reinterpret_cast<void*>(stretch_faulted), until - stretch_faulted, MADV_POPULATE_WRITE);
    stretch_faulted = until;
#else
    (void)row_end;
#endif
}

// Back to the allocator's usual habits once the grids are in place.
void restore_heap_settings(void* spacer)
{
    stretch_faulted = stretch_end = 0;
    std::free(spacer);
    mallopt(M_TOP_PAD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}
#else
void* prepare_heap_for(std::size_t, std::size_t) { return nullptr; }
void fault_in_rows_up_to(const void*) {}
void restore_heap_settings(void*) {}
#endif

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

// Before several conversions in one process: what each frees stays with the
// allocator for the next (the most mmap threshold it takes: buffers and rows
// from the heap, to be reused), instead of going back to the kernel.
void quorvel::keep_freed_memory()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT32_MAX);
#endif
}

// A thread's own heap grows a page at a time as its rows are allocated, each
// step a call that stops every other thread's page faults; grown once by
// what a real-size conversion takes, and kept, it serves every conversion of
// that size without another. (Its pages are left to fault in as they are
// used: faulting them in with one call instead holds up every thread that
// grows its heap or makes a stack meanwhile.)
void quorvel::reserve_thread_memory()
{
#if defined(__GLIBC__)
    constexpr std::size_t real_size_conversion = std::size_t{3} << 20;
    static thread_local bool reserved = false;
    if (!reserved) {
        void* volatile block = std::malloc(real_size_conversion); // volatile: the pair is not optimised away
        std::free(block);
    }
    reserved = true;
#endif
}

// The row tables are made here; each row's cells are allocated as its record
// is read (add_row), so a layer definition announcing far more than its
// cell-values module holds costs no more memory than the rows found.
void quorvel::setup_array(int16_t number_rows, int16_t number_columns)
{
    const std::size_t row_bytes = static_cast<std::size_t>(std::max<int16_t>(number_columns, 0)) * sizeof(int32_t);
    // The heap's settings are the process's: with several conversions at
    // once (the command line) they stay as they are.
    if (!io.given) {
        heap_prepared = true;
        heap_spacer = prepare_heap_for(3 * static_cast<std::size_t>(std::max<int16_t>(number_rows, 0)) * (row_bytes + 16),
                                       row_bytes);
    }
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
        fault_in_rows_up_to(mirror_array[static_cast<std::size_t>(row)].get() + columns);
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
    if (!heap_prepared)
        return;
    heap_prepared = false;
    restore_heap_settings(heap_spacer);
    heap_spacer = nullptr;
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
    // Where the passes' counters end: one before column 0, one before row 0.
    counter = -1;
    row_counter = -1;
    col_counter = -1;
}
