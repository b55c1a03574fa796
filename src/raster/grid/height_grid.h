// The grid of heights every reader makes and every writer, the mosaic and
// the shading take: its size, its heights' form (16-bit whole numbers or
// 32-bit floats, in the machine's own byte order) and unit, and its rows,
// north first. Which samples are void is decided once, by whoever makes the
// grid (settled() below): a void is void_int16 or NaN, any other value a
// height. The rows lie where the maker keeps them (a reader's module
// bytes, a mosaic's posts), which must outlive the grid.
#ifndef QUORVEL_HEIGHT_GRID_H
#define QUORVEL_HEIGHT_GRID_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// A grid in feet gives its heights in international feet.
constexpr double metres_per_foot = 0.3048;

// The lowest height a sample gives: a sample below it, or a float that is
// not finite, is a void or fill value, not a height.
constexpr int lowest_height = -1000;

// A void in a grid of 16-bit heights, and in one of floats.
constexpr std::int16_t void_int16 = std::numeric_limits<std::int16_t>::min();
constexpr float void_float = std::numeric_limits<float>::quiet_NaN();

// A sample as a grid holds it: the height, or the void it stands for. The
// one place the rule above is written.
inline std::int16_t settled(std::int16_t v)
{
    return v >= lowest_height ? v : void_int16;
}
inline float settled(float v)
{
    // Both comparisons made, not one after the other: a loop of them is then
    // vector operations.
    return ((v >= lowest_height) & (v < std::numeric_limits<float>::infinity())) ? v : void_float;
}

inline bool is_void(std::int16_t v)
{
    return v == void_int16;
}
inline bool is_void(float v)
{
    return std::isnan(v);
}

// The legacy TGA's own two rules, which the dialogue keeps and the command
// line's TGA matches byte for byte: its extremes are those of the heights
// above -1000 (a height of -1000 is mapped like any other, but moves
// neither extreme), and a void (a sample below -1000) is black.
inline bool in_tga_extremes(std::int16_t v)
{
    return v > lowest_height;
}
inline bool in_tga_extremes(float v)
{
    return v > lowest_height; // never a void: NaN is not above anything
}

struct HeightGrid {
    std::size_t rows = 0, columns = 0;
    bool floats = false; // 32-bit floats; else 16-bit whole numbers
    bool feet = false;   // heights in feet; else metres
    // Each row's first height, north first: int16_t or float as `floats` says.
    std::vector<const void*> row_starts;

    const std::int16_t* int16_row(std::size_t k) const { return static_cast<const std::int16_t*>(row_starts[k]); }
    const float* float_row(std::size_t k) const { return static_cast<const float*>(row_starts[k]); }
    double unit() const { return feet ? metres_per_foot : 1.0; }
    std::size_t sample_bytes() const { return floats ? 4 : 2; }
};

// A grid row's heights in metres, a void as NaN: what every output that maps
// heights reads.
inline void metres_of_row(const HeightGrid& grid, std::size_t k, double* into)
{
    const double unit = grid.unit();
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    if (grid.floats) {
        const float* row = grid.float_row(k);
        for (std::size_t j = 0; j < grid.columns; ++j)
            into[j] = row[j] * unit; // NaN stays NaN
    } else {
        const std::int16_t* row = grid.int16_row(k);
        for (std::size_t j = 0; j < grid.columns; ++j)
            into[j] = is_void(row[j]) ? none : row[j] * unit;
    }
}

#endif
