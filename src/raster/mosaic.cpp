// The mosaic of grids on one lattice.
#include "raster/mosaic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double metres_per_foot = 0.3048;

// A sample of a grid row: 16-bit or float, big-endian; not a number for a
// void or fill sample (below -1000, not a number, infinite).
float sample_at(const ElevationGrid& grid, std::size_t r, std::size_t j)
{
    const auto* p = reinterpret_cast<const unsigned char*>(grid.row_samples[r]);
    if (!grid.floats) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * j] << 8 | p[2 * j + 1]));
        return v < -1000 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
    }
    const unsigned char* q = p + 4 * j;
    const float v = std::bit_cast<float>(std::uint32_t{q[0]} << 24 | std::uint32_t{q[1]} << 16 |
                                         std::uint32_t{q[2]} << 8 | q[3]);
    return v >= -1000 && v < std::numeric_limits<float>::infinity() ? v : std::numeric_limits<float>::quiet_NaN();
}

// Whether x is within a millionth of a whole number, which it is then.
bool whole(double x, long long& n)
{
    n = std::llround(x);
    return std::abs(x - static_cast<double>(n)) < 1e-6;
}

} // namespace

std::string system_name(const Georeference& where)
{
    return std::string(where.datum->name) +
           (where.geographic() ? " geographic" : " / UTM zone " + std::to_string(where.utm_zone) + "N");
}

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
    if (where.cell_width != lattice.cell_width || where.cell_height != lattice.cell_height) {
        char text[160];
        std::snprintf(text, sizeof text, "its posts are %g by %g apart, the mosaic's %g by %g", where.cell_width,
                      where.cell_height, lattice.cell_width, lattice.cell_height);
        why_not = text;
        return f;
    }
    if (!whole((where.west - lattice.west) / lattice.cell_width, f.column) ||
        !whole((lattice.north - where.north) / lattice.cell_height, f.row)) {
        why_not = "its posts lie between the mosaic's";
        return f;
    }
    return f;
}

Mosaic::Mosaic(const Lattice& lattice, bool feet)
    : lattice(lattice), feet(feet), heights(new float[lattice.rows * lattice.columns])
{
    std::fill(heights.get(), heights.get() + lattice.rows * lattice.columns, std::numeric_limits<float>::quiet_NaN());
}

void Mosaic::add(std::size_t k, const ElevationGrid& grid, const Footprint& at)
{
    // Feet into metres, when the mosaic is in metres and this transfer in feet.
    const bool converted = grid.feet && !feet;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        float* row = heights.get() + (static_cast<std::size_t>(at.row) + r) * lattice.columns +
                     static_cast<std::size_t>(at.column);
        for (std::size_t j = 0; j < grid.columns; ++j) {
            float v = sample_at(grid, r, j);
            if (std::isnan(v))
                continue;
            if (converted)
                v = static_cast<float>(v * metres_per_foot);
            float& here = row[j];
            if (std::isnan(here)) {
                here = v;
                continue;
            }
            // A post given before: the mean of every height given here, the
            // difference counted for each earlier transfer that covers it.
            const std::size_t index = (static_cast<std::size_t>(at.row) + r) * lattice.columns +
                                      static_cast<std::size_t>(at.column) + j;
            auto [count, fresh] = shared.emplace(index, 1u);
            const long long pr = at.row + static_cast<long long>(r), pc = at.column + static_cast<long long>(j);
            for (const auto& [earlier, f] : added)
                if (pr >= f.row && pr < f.row + static_cast<long long>(f.rows) && pc >= f.column &&
                    pc < f.column + static_cast<long long>(f.columns)) {
                    Seam& seam = seams_[{earlier, k}];
                    ++seam.posts;
                    seam.largest_difference = std::max(seam.largest_difference, std::abs(static_cast<double>(v) - here));
                }
            const std::uint32_t n = count->second;
            here = static_cast<float>((static_cast<double>(here) * n + v) / (n + 1));
            count->second = n + 1;
            (void)fresh;
        }
    }
    added.emplace_back(k, at);
}

Footprint Mosaic::valid_extent() const
{
    Footprint f;
    std::size_t top = lattice.rows, bottom = 0, left = lattice.columns, right = 0;
    for (std::size_t i = 0; i < lattice.rows; ++i) {
        const float* row = heights.get() + i * lattice.columns;
        for (std::size_t j = 0; j < lattice.columns; ++j)
            if (!std::isnan(row[j])) {
                top = std::min(top, i);
                bottom = std::max(bottom, i);
                left = std::min(left, j);
                right = std::max(right, j);
            }
    }
    if (top > bottom)
        return f;
    f.row = static_cast<long long>(top);
    f.column = static_cast<long long>(left);
    f.rows = bottom - top + 1;
    f.columns = right - left + 1;
    return f;
}

ElevationGrid Mosaic::as_grid(const Footprint& part)
{
    if (!turned) { // each height into its big-endian bytes, in place
        for (std::size_t k = 0; k < lattice.rows * lattice.columns; ++k) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(heights[k]);
            unsigned char bytes[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                                      static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
            std::memcpy(&heights[k], bytes, 4);
        }
        turned = true;
    }
    ElevationGrid grid;
    grid.rows = part.rows;
    grid.columns = part.columns;
    grid.floats = true;
    grid.feet = feet;
    for (std::size_t i = 0; i < part.rows; ++i)
        grid.row_samples.push_back(reinterpret_cast<const char*>(
            heights.get() + (static_cast<std::size_t>(part.row) + i) * lattice.columns +
            static_cast<std::size_t>(part.column)));
    return grid;
}

Georeference Mosaic::place_of(const Footprint& part) const
{
    Georeference g = lattice.place;
    g.west += static_cast<double>(part.column) * g.cell_width;
    g.north -= static_cast<double>(part.row) * g.cell_height;
    g.title.clear();
    return g;
}
