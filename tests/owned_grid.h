// A grid of the command line's kind made from heights, its rows' bytes
// owned by it, for the tests that call the conversions directly.
#ifndef QUORVEL_TESTS_OWNED_GRID_H
#define QUORVEL_TESTS_OWNED_GRID_H

#include "sdts/sdts_transfer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

// A grid of these heights as a transfer's samples: big-endian floats (NaN
// a void), or 16-bit (a void -32767); its rows' bytes owned here.
struct OwnedGrid {
    std::vector<std::string> bytes;
    ElevationGrid grid;
    OwnedGrid(const std::vector<std::vector<double>>& heights, bool floats, bool feet = false)
    {
        grid.rows = heights.size();
        grid.columns = heights.empty() ? 0 : heights[0].size();
        grid.floats = floats;
        grid.feet = feet;
        for (const auto& row : heights) {
            std::string b;
            for (double h : row) {
                if (floats) {
                    std::uint32_t bits;
                    const float f = static_cast<float>(h);
                    std::memcpy(&bits, &f, 4);
                    for (int s = 24; s >= 0; s -= 8)
                        b += static_cast<char>(bits >> s);
                } else {
                    const auto v = static_cast<std::uint16_t>(std::isnan(h) ? -32767 : static_cast<int>(h));
                    b += {static_cast<char>(v >> 8), static_cast<char>(v)};
                }
            }
            bytes.push_back(b);
        }
        for (const std::string& b : bytes)
            grid.row_samples.push_back(b.data());
    }
};

} // namespace testing_support

#endif
