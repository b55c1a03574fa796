// The multidirectional hillshade of a grid's posts.
#include "raster/hillshade.h"
#include "raster/grid/height_grid.h"

#include <cmath>
#include <numbers>
#include <limits>
#include <vector>

namespace {

// sin 45 = cos 45 = -cos 225, written out so that no library's sine decides
// a shade: the bytes are the same on every machine.
constexpr double root_half = 0.70710678118654752440;

} // namespace

Relief relief_of(const Georeference* where, const HeightGrid& grid, double z_factor)
{
    Relief relief;
    relief.z_factor = z_factor;
    if (!where)
        return relief;
    if (!where->geographic()) {
        relief.east_west = where->cell_width;
        relief.north_south = where->cell_height;
        return relief;
    }
    // The radii of curvature along the parallel and the meridian.
    const double a = where->datum->semi_major, f = 1 / where->datum->inverse_flattening, e2 = f * (2 - f);
    const double radian = std::numbers::pi / 180;
    const double latitude = (where->north - where->cell_height * static_cast<double>(grid.rows) / 2) * radian;
    const double s = std::sin(latitude), w = 1 - e2 * s * s;
    relief.east_west = a * std::cos(latitude) / std::sqrt(w) * where->cell_width * radian;
    relief.north_south = a * (1 - e2) / (w * std::sqrt(w)) * where->cell_height * radian;
    return relief;
}

namespace {

// A height beyond the edge, from the two inside it: 2a - b, void when
// either is.
double beyond(double a, double b)
{
    return 2 * a - b;
}

} // namespace

namespace {

// The model's constants for one relief, computed once.
struct Light {
    double per_east_west, per_north_south; // 1 / spacing, the north-south one negative (north up)
    double z, z2;                          // z factor / 8 (Horn's weights sum to 8), squared
    double up, across, diagonal;           // 127 x: sin 45; cos 45 x z; cos 45 x cos 225 x z
    explicit Light(const Relief& r)
        : per_east_west(1 / r.east_west), per_north_south(-1 / r.north_south), z(r.z_factor / 8), z2(z * z),
          up(127 * root_half), across(127 * root_half * z), diagonal(-127 * root_half * root_half * z)
    {
    }
};

// The shade of a neighbourhood whose nine heights are (a, b, c) north, (d,
// e, f) across the centre, (g, h, i) south.
inline unsigned char shade_with(double a, double b, double c, double d, double f, double g, double h, double i,
                                const Light& l)
{
    // Horn's gradient: x grows westwards, y southwards.
    const double x = ((a + d + d + g) - (c + f + f + i)) * l.per_east_west;
    const double y = ((g + h + h + i) - (a + b + b + c)) * l.per_north_south;
    const double xx = x * x, yy = y * y, both = xx + yy;
    // Each light's shade of the slope, times 127, none below 0.
    const double from225 = std::max(0.0, l.up + (x - y) * l.diagonal), from270 = std::max(0.0, l.up - x * l.across),
                 from315 = std::max(0.0, l.up + (x + y) * l.diagonal), from360 = std::max(0.0, l.up - y * l.across);
    // Weights sin^2(aspect - azimuth), times x^2 + y^2; flat ground (no
    // aspect) is lit from straight above at 45 degrees. Selected, not
    // branched on, so that a loop of posts runs many at once; a void
    // height makes the shade NaN, which the select turns to 0.
    const double w225 = 0.5 * both - x * y, w315 = both - w225;
    const double sloped =
        1 + (w225 * from225 + xx * from270 + w315 * from315 + yy * from360) / (both * std::sqrt(1 + l.z2 * both));
    const double shade = both == 0 ? 1 + 254 * root_half : sloped;
    const double held = shade >= 1 ? std::min(255.0, shade + 0.5) : 0.0;
    return static_cast<unsigned char>(held);
}

} // namespace

void shade_rows(const HeightGrid& grid, const Relief& relief, std::size_t first, std::size_t count,
                unsigned char* into)
{
    const std::size_t n = grid.columns, rows = grid.rows;
    if (n == 0 || count == 0)
        return;
    const Light light(relief);
    // Rows of heights, each with a column beyond either end: three read
    // from the grid in turn (each read once), and one beyond the first or
    // last row.
    const std::size_t stride = n + 2;
    std::vector<double> heights(4 * stride);
    std::size_t held[3] = {~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}};
    auto row = [&](std::size_t k) {
        double* at = heights.data() + (k % 3) * stride + 1;
        if (held[k % 3] != k) {
            metres_of_row(grid, k, at);
            held[k % 3] = k;
        }
        return at;
    };
    double* outside = heights.data() + 3 * stride + 1;
    std::vector<unsigned char> void_column(n + 2);
    for (std::size_t k = first; k < first + count; ++k) {
        double* centre = row(k);
        double *up, *down;
        if (rows == 1) {
            up = down = centre;
        } else {
            up = k > 0 ? row(k - 1) : outside;
            down = k + 1 < rows ? row(k + 1) : outside;
            if (k == 0)
                for (std::size_t j = 0; j < n; ++j)
                    up[j] = beyond(centre[j], down[j]);
            if (k + 1 == rows)
                for (std::size_t j = 0; j < n; ++j)
                    down[j] = beyond(centre[j], up[j]);
        }
        // The columns beyond the ends: the first and last rows repeat their
        // end columns, the others extrapolate; one column has no slope.
        const bool end_row = k == 0 || k + 1 == rows;
        for (double* r : {up, centre, down}) {
            if (n == 1 || end_row) {
                r[-1] = r[0];
                r[n] = r[n - 1];
            } else {
                r[-1] = beyond(r[0], r[1]);
                r[n] = beyond(r[n - 1], r[n - 2]);
            }
        }
        // Every post as if none of its neighbourhood were void, in one loop
        // without branches (many posts at once); then the posts next to a
        // void, and the voids, again.
        // Each row from its column beyond the west end: post j's
        // neighbourhood is columns j to j + 2.
        const double *u = up - 1, *c = centre - 1, *d = down - 1;
        unsigned char* out = into + (k - first) * n;
        for (std::size_t j = 0; j < n; ++j)
            out[j] = shade_with(u[j], u[j + 1], u[j + 2], c[j], c[j + 2], d[j], d[j + 1], d[j + 2], light);
        for (std::size_t j = 0; j < n + 2; ++j)
            void_column[j] = std::isnan(u[j]) || std::isnan(c[j]) || std::isnan(d[j]);
        for (std::size_t j = 0; j < n; ++j) {
            if (!(void_column[j] || void_column[j + 1] || void_column[j + 2]))
                continue;
            const double e = c[j + 1];
            auto or_centre = [e](double v) { return std::isnan(v) ? e : v; };
            out[j] = std::isnan(e) ? 0
                                   : shade_with(or_centre(u[j]), or_centre(u[j + 1]), or_centre(u[j + 2]),
                                                or_centre(c[j]), or_centre(c[j + 2]), or_centre(d[j]),
                                                or_centre(d[j + 1]), or_centre(d[j + 2]), light);
        }
    }
}
