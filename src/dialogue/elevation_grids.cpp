// Elevation grids and colour scaling: the three grids, the linear colour map
// from the elevation range, and the scaling and reorientation of the grid
// (the row kernels are tga_rows', which the command line shares).
#include "platform/heap_tuning.h"
#include "platform/tga_rows.h"
#include "dialogue/quorvel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
