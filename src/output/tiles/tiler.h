// A region's heights cut into the web map's tiles: given max zoom's pixels a
// row of tiles at a time, north first, each tile's heights encoded (their
// voids given the nearest valid height, alpha 0) and handed to the tile
// set; each lower zoom made from the one above it, the mean of the valid
// heights of the 2 x 2 pixels below each of its pixels, its rows of tiles
// completed as their children's rows finish. Only two rows' worth of
// heights a zoom are held, whatever the region's height.
#ifndef QUORVEL_TILER_H
#define QUORVEL_TILER_H

#include "output/tiles/terrain_encoding.h"
#include "output/tiles/tile_set.h"
#include "output/tiles/web_mercator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct TilerSettings {
    TerrainEncoding encoding = TerrainEncoding::terrarium;
    int tile_size = 512;
    int min_zoom = 0, max_zoom = 0;
    unsigned threads = 1; // the tiles of a row encoded on up to this many of the run's threads
};

// A tile's heights (side x side, row by row, not a number for none) into
// its pixels' RGBA: each height encoded with alpha 255, each void given the
// encoding of the nearest valid height (the least distance between pixel
// centres; of several as near, the first in a fixed order) with alpha 0,
// so that a map that ignores alpha draws no wall there. False, and nothing
// made, when no height is valid.
bool encode_tile(const float* heights, std::size_t side, TerrainEncoding encoding, std::vector<unsigned char>& rgba);

class Tiler {
public:
    // The tiles over `region` (pixels at max zoom, from the world's
    // north-west corner) into `out`.
    Tiler(const TilerSettings& settings, const PixelExtent& region, TileSetWriter& out);

    // Max zoom's rows of tiles the region spans, given in order, and the
    // pixels each is given: tile_size rows of `columns()` heights from
    // `first_column()` (a tile's west edge), in metres, not a number for none.
    long long first_tile_row() const { return levels.front().first_row; }
    long long tile_rows() const { return levels.front().last_row - levels.front().first_row + 1; }
    long long first_column() const { return levels.front().first_tile * settings.tile_size; }
    std::size_t columns() const { return levels.front().width; }

    // The next row of tiles' heights (tile_size x columns()).
    void add_row(const float* heights);

    // The tiles written, at every zoom.
    std::size_t tiles_written() const { return written; }

private:
    // A zoom's row of tiles being made: its tiles' columns and rows, and the
    // heights of the row under way.
    struct Level {
        int zoom;
        long long first_tile, last_tile; // columns of tiles
        long long first_row, last_row;   // rows of tiles
        std::size_t width;               // pixels across its tiles
        long long row = -1;              // the row of tiles its heights hold, -1 for none yet
        std::vector<float> heights;      // tile_size x width
    };
    // Level k's row of tiles, complete: encoded, written, and folded into
    // the level below it (completing its row in turn).
    void complete(std::size_t k);
    void start_row(Level& level, long long row);

    TilerSettings settings;
    TileSetWriter& out;
    std::vector<Level> levels; // max zoom first
    long long next_row;
    std::size_t written = 0;
};

#endif
