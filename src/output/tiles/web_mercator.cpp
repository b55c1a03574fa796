// The tiles' zooms and bounds.
#include "output/tiles/web_mercator.h"
#include "raster/system_map.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// Relates zooms to pixel sizes and a region's pixels to zooms and degrees. Each zoom halves the
// projected pixel size, which the default max zoom and the bounds both build on.
double pixel_size(int zoom, int tile_size)
{
    return 2 * web_mercator::half_world / (static_cast<double>(tile_size) * std::ldexp(1.0, zoom));
}

int default_max_zoom(double spacing, double latitude, int tile_size)
{
    // Mercator stretches lengths by 1 / cos(latitude), so a pixel at 60 degrees covers half its
    // projected size on the ground.
    const double stretch = std::cos(latitude * std::numbers::pi / 180);
    for (int z = 0; z < deepest_zoom; ++z)
        if (pixel_size(z, tile_size) * stretch <= spacing)
            return z;
    return deepest_zoom;
}

int default_min_zoom(const PixelExtent& region, int max_zoom, int tile_size)
{
    for (int z = max_zoom; z > 0; --z) {
        // A tile at zoom z measured in max-zoom pixels: 512 << 2 = 2048 two zooms up. The deepest
        // zoom where one tile holds the whole region wins.
        const long long per_tile = static_cast<long long>(tile_size) << (max_zoom - z);
        if (region.row / per_tile == (region.row + region.rows - 1) / per_tile &&
            region.column / per_tile == (region.column + region.columns - 1) / per_tile)
            return z;
    }
    return 0;
}

Bounds bounds_of(const PixelExtent& region, int max_zoom, int tile_size)
{
    const double size = pixel_size(max_zoom, tile_size);
    auto x = [&](long long column) { return -web_mercator::half_world + static_cast<double>(column) * size; };
    auto y = [&](long long row) { return web_mercator::half_world - static_cast<double>(row) * size; };
    // Rows grow southward, so the south edge comes from the row past the last.
    return {web_mercator::longitude_of(x(region.column)), web_mercator::latitude_of(y(region.row + region.rows)),
            web_mercator::longitude_of(x(region.column + region.columns)), web_mercator::latitude_of(y(region.row))};
}
