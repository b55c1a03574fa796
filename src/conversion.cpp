// The command line's conversion of a grid read by name: the extremes found,
// then the image written from the last grid row to the first (a TGA's rows
// run bottom-up), each row scaled into a small buffer by the kernels the
// dialogue uses, so that a 16-bit transfer's image is byte for byte the
// dialogue's.
#include "conversion.h"
#include "image_rows.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

namespace {

// The extremes as the dialogue keeps them: starting at 0 (highest) and 9000
// (lowest), taking the samples above -1000; for floats, finite ones.
struct Extremes {
    double highest = 0, lowest = 9000;
};

// Big-endian samples, as a load and a byte swap the compiler turns into
// vector shuffles.
inline int16_t int16_at(const unsigned char* p)
{
    uint16_t u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::little)
        u = static_cast<uint16_t>(u >> 8 | u << 8);
    return static_cast<int16_t>(u);
}

inline float float_at(const unsigned char* p)
{
    uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (std::endian::native == std::endian::little)
        bits = (bits >> 24) | (bits >> 8 & 0xFF00u) | (bits << 8 & 0xFF0000u) | (bits << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Extremes extremes_of(const ElevationGrid& grid)
{
    Extremes e;
    if (!grid.floats) {
        int highest = 0, lowest = 9000;
        for (const char* row : grid.row_samples) {
            const auto* p = reinterpret_cast<const unsigned char*>(row);
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const int v = int16_at(p + 2 * j);
                // No branch the compiler cannot turn into vector minimum and
                // maximum: a sample at or below -1000 changes neither.
                const int for_lowest = v > -1000 ? v : INT16_MAX, for_highest = v > -1000 ? v : INT16_MIN;
                lowest = std::min(lowest, for_lowest);
                highest = std::max(highest, for_highest);
            }
        }
        e.highest = highest;
        e.lowest = lowest;
        return e;
    }
    float highest = 0, lowest = 9000;
    for (const char* row : grid.row_samples) {
        const auto* p = reinterpret_cast<const unsigned char*>(row);
        for (std::size_t j = 0; j < grid.columns; ++j) {
            const float v = float_at(p + 4 * j);
            if (v > -1000.0f && std::isfinite(v)) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
    }
    e.highest = highest;
    e.lowest = lowest;
    return e;
}

// The colour map of the extremes: for 16-bit samples exactly the dialogue's
// (the range kept in 16 bits, as it is there), for floats the range in double.
ColourMap map_of(const ElevationGrid& grid, const Extremes& e)
{
    if (grid.floats)
        return colour_map(e.highest - e.lowest, e.highest);
    const int16_t range = static_cast<int16_t>(static_cast<int16_t>(e.highest) - static_cast<int16_t>(e.lowest));
    return colour_map(range, static_cast<int16_t>(e.highest));
}

// Blocks of about this size go to the file.
constexpr std::size_t pixel_block_bytes = std::size_t{1} << 18;

bool write_image(const ElevationGrid& grid, const ColourMap& map, std::streambuf& out)
{
    unsigned char header[18];
    tga_header(static_cast<std::uint16_t>(grid.rows), static_cast<std::uint16_t>(grid.columns), header);
    if (out.sputn(reinterpret_cast<const char*>(header), 18) != 18)
        return false;
    const std::size_t n = grid.columns, row_bytes = 3 * n;
    const std::size_t block_size = std::max(row_bytes, pixel_block_bytes);
    auto block = std::make_unique<char[]>(block_size + tga_pixels_spare);
    auto samples = std::make_unique<int32_t[]>(n + 1);
    auto floats = std::make_unique<float[]>(grid.floats ? n + 1 : 1);
    auto cells = std::make_unique<int32_t[]>(n + 1);
    const double slope = map.slope, intercept = map.intercept;
    std::size_t used = 0;
    for (std::size_t k = grid.rows; k-- > 0;) {
        const auto* p = reinterpret_cast<const unsigned char*>(grid.row_samples[k]);
        if (grid.floats) {
            for (std::size_t j = 0; j < n; ++j)
                floats[j] = float_at(p + 4 * j);
            scale_float_row(floats.get(), cells.get(), n, slope, intercept);
        } else {
            for (std::size_t j = 0; j < n; ++j)
                samples[j] = int16_at(p + 2 * j);
            scale_row(samples.get(), cells.get(), n, slope, intercept);
        }
        if (block_size - used < row_bytes) {
            if (out.sputn(block.get(), static_cast<std::streamsize>(used)) != static_cast<std::streamsize>(used))
                return false;
            used = 0;
        }
        tga_pixels(cells.get(), n, block.get() + used);
        used += row_bytes;
    }
    return out.sputn(block.get(), static_cast<std::streamsize>(used)) == static_cast<std::streamsize>(used);
}

} // namespace

bool write_tga(const ElevationGrid& grid, std::streambuf& out)
{
    return write_image(grid, map_of(grid, extremes_of(grid)), out);
}
