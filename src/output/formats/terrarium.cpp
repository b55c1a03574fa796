// -f terrarium: web-map tiles of heights as Terrarium encodes them,
// R x 256 + G + B / 256 - 32768 m.
#include "output/tiles/tile_formats.h"

const TileFormat terrarium_format{.name = "terrarium", .encoding = TerrainEncoding::terrarium};
