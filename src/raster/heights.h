// A grid row's heights in metres, the rule every output that maps heights
// reads samples by: a foot is 0.3048 m; a void or fill sample (below -1000,
// or a float that is not finite) is NaN.
#ifndef QUORVEL_HEIGHTS_H
#define QUORVEL_HEIGHTS_H

#include "sdts/samples.h"
#include "sdts/sdts_transfer.h"

#include <cmath>
#include <cstddef>
#include <limits>

// Whether a sample is a height: not a void or fill value.
inline bool valid_sample(int v)
{
    return v >= -1000;
}
inline bool valid_sample(float v)
{
    return v >= -1000 && std::isfinite(v);
}

inline void metres_of_row(const ElevationGrid& grid, std::size_t k, double* into)
{
    const auto* p = reinterpret_cast<const unsigned char*>(grid.row_samples[k]);
    const double unit = grid.feet ? metres_per_foot : 1.0;
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    if (grid.floats) {
        for (std::size_t j = 0; j < grid.columns; ++j) {
            const float v = float_at(p + 4 * j);
            into[j] = valid_sample(v) ? v * unit : none;
        }
    } else {
        for (std::size_t j = 0; j < grid.columns; ++j) {
            const int v = int16_at(p + 2 * j);
            into[j] = valid_sample(v) ? v * unit : none;
        }
    }
}

#endif
