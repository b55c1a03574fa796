// -f terrain-rgb: web-map tiles of heights as Terrain-RGB encodes them,
// -10000 + (R x 65536 + G x 256 + B) x 0.1 m (the metadata's "mapbox").
#include "output/tiles/tile_formats.h"

const TileFormat terrain_rgb_format{.name = "terrain-rgb", .encoding = TerrainEncoding::mapbox};
