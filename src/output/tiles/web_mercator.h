// The web map's tiles: XYZ tiles of Web Mercator (EPSG:3857), zoom z
// cutting the world into 2^z by 2^z tiles of tile_size pixels, column 0 at
// 180 degrees west and row 0 at the north edge (85.05 degrees); its pixels'
// size, the default zooms of a region and its bounds in degrees.
#ifndef QUORVEL_TILES_WEB_MERCATOR_H
#define QUORVEL_TILES_WEB_MERCATOR_H

#include <cstddef>

// The deepest zoom a tile set here goes to: at 512 px, pixels of 3.7 cm at
// the equator, and pixel numbers that stay whole in a double.
constexpr int deepest_zoom = 24;

// The side of a pixel at zoom z, in Web Mercator metres.
double pixel_size(int zoom, int tile_size);

// The smallest zoom whose pixel, on the ground at `latitude` (degrees), is
// no larger than `spacing` metres (Web Mercator stretches a pixel 1 /
// cos(latitude) times); deepest_zoom at most.
int default_max_zoom(double spacing, double latitude, int tile_size);

// Pixels at max zoom, counted from the world's north-west corner: the
// first row and column and how many.
struct PixelExtent {
    long long row = 0, column = 0;
    long long rows = 0, columns = 0;
};

// The largest zoom, at most `max_zoom`, at which one tile holds all of
// `region` (pixels at max_zoom); 0 when none but the world's tile does.
int default_min_zoom(const PixelExtent& region, int max_zoom, int tile_size);

// The region's bounds in degrees (WGS 84), its pixels' outer edges.
struct Bounds {
    double west, south, east, north;
};
Bounds bounds_of(const PixelExtent& region, int max_zoom, int tile_size);

#endif
