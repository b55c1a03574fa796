// A grid of the command line's kind made from heights, its rows owned by
// it, for the tests that call the conversions directly.
#ifndef QUORVEL_TESTS_OWNED_GRID_H
#define QUORVEL_TESTS_OWNED_GRID_H

#include "raster/grid/height_grid.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace testing_support {

// A grid of these heights as a reader makes it from a transfer's samples:
// floats (NaN a void), or 16-bit (NaN given as the transfer's void,
// -32767), each settled as the reader settles it; its rows owned here.
struct OwnedGrid {
    std::vector<std::vector<std::int16_t>> whole;
    std::vector<std::vector<float>> floating;
    HeightGrid grid;
    OwnedGrid(const std::vector<std::vector<double>>& heights, bool floats, bool feet = false)
    {
        grid.rows = heights.size();
        grid.columns = heights.empty() ? 0 : heights[0].size();
        grid.floats = floats;
        grid.feet = feet;
        for (const auto& row : heights) {
            if (floats) {
                floating.emplace_back();
                for (double h : row)
                    floating.back().push_back(settled(static_cast<float>(h)));
            } else {
                whole.emplace_back();
                for (double h : row)
                    whole.back().push_back(settled(static_cast<std::int16_t>(std::isnan(h) ? -32767 : static_cast<int>(h))));
            }
        }
        for (const auto& r : floating)
            grid.row_starts.push_back(r.data());
        for (const auto& r : whole)
            grid.row_starts.push_back(r.data());
    }
};

} // namespace testing_support

#endif
