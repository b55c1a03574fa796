// Elevation grids and colour scaling: the three grids, the linear colour map
// from the elevation range, and the scaling and reorientation of the grid.
#include "quorvel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The value the highest elevation maps to.
constexpr float colormap_scale = 16000000.0f;

// Written into processed_array for a cell without valid elevation.
constexpr int32_t void_marker = 65535;

} // namespace

// ---- Grids ----

void quorvel::setup_array(int16_t number_rows, int16_t number_columns)
{
    try {
        allocate(raw_array, number_rows, number_columns);
        allocate2(processed_array, number_rows, number_columns);
        allocate2(mirror_array, number_rows, number_columns);
    } catch (const std::bad_alloc&) {
        throw failure(ldef_fileBuffer + ": not enough memory for three grids of " + std::to_string(number_rows) +
                      " rows and " + std::to_string(number_columns) + " columns");
    }
}

// Each row its own allocation; the cells are left as they are until the
// reader fills the row.
void quorvel::allocate(Grid& tempArray, int16_t rows, int16_t columns)
{
    tempArray = Grid(static_cast<std::size_t>(std::max<int16_t>(rows, 0)));
    for (Row& row : tempArray)
        row.reset(new int32_t[static_cast<std::size_t>(std::max<int16_t>(columns, 0))]);
}

void quorvel::allocate2(Grid& tempArray, int16_t rows, int16_t columns)
{
    allocate(tempArray, rows, columns);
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
    if (elevrange == 0) {
        // Every valid sample is the same: a flat map rather than a division
        // by zero.
        colormap_slope = 0;
        colormap_intercept = 0;
    } else {
        double q = static_cast<double>(colormap_scale) / elevrange;
        colormap_slope = static_cast<float>(q);
        colormap_intercept = static_cast<float>(static_cast<double>(colormap_scale) - q * max_elevation);
    }
    char line[96];
    std::snprintf(line, sizeof line, "\nColormap slope value: %.5f\n", static_cast<double>(colormap_slope));
    io.out << line;
    std::snprintf(line, sizeof line, "Colormap intercept value: %.5f\n\n", static_cast<double>(colormap_intercept));
    io.out << line;
}

// ---- Scaling and reorientation ----

void quorvel::process_array(float colormap_slope, float colormap_intercept)
{
    const std::size_t rows = static_cast<std::size_t>(nrows);
    const std::size_t columns = static_cast<std::size_t>(ncols);
    const double slope = colormap_slope;
    const double intercept = colormap_intercept;

    // 1. Scale: the low 16 bits of the truncated linear map, or the void
    // marker for samples below -1000.
    for (std::size_t i = 0; i < rows; ++i) {
        const int32_t* from = raw_array[i].get();
        int32_t* to = processed_array[i].get();
        for (std::size_t j = 0; j < columns; ++j) {
            int32_t v = from[j];
            to[j] = v < -1000 ? void_marker
                              : static_cast<int32_t>(static_cast<uint16_t>(
                                    static_cast<int64_t>(v * slope + intercept)));
        }
    }

    // 2. Mirror each row left to right into mirror_array. The destination
    // column counts down from ncols - 1 and ends one before column 0.
    for (std::size_t i = 0; i < rows; ++i) {
        std::reverse_copy(processed_array[i].get(), processed_array[i].get() + columns, mirror_array[i].get());
        counter = -1;
    }

    // 3. Copy back.
    for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(processed_array[i].get(), mirror_array[i].get(), columns * sizeof(int32_t));

    // 4. Half turn: row i goes reversed into row row_counter = nrows - 1 - i.
    row_counter = static_cast<int16_t>(nrows - 1);
    for (std::size_t i = 0; i < rows; ++i) {
        std::reverse_copy(processed_array[i].get(), processed_array[i].get() + columns,
                          mirror_array[static_cast<std::size_t>(row_counter)].get());
        col_counter = -1;
        --row_counter;
    }

    // 5. Copy back: rows reversed, columns in their first order.
    for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(processed_array[i].get(), mirror_array[i].get(), columns * sizeof(int32_t));
}
