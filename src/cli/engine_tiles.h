// An engine's mosaic written as a set of N x N heightmaps that share their
// edge posts (the last column of a tile is the first of its east
// neighbour's, the last row the first of its south neighbour's), named as
// the engine's tiled import reads them: Unreal's World Partition
// NAME_x{i}_y{j} (i east from 0, j south from 0, rows north first), Unity's
// NAME_x{i}_z{j} (z north from 0, rows south first).
#ifndef QUORVEL_ENGINE_TILES_H
#define QUORVEL_ENGINE_TILES_H

#include "cli/command_line.h"
#include "cli/job.h"
#include "raster/grid/georeferenced_grid.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The name of the tile i east, j down from the north-west one (for Unity
// the name counts z north from the south row of `down_tiles`), beside
// `mosaic` and with its extension.
std::string engine_tile_name(const std::string& mosaic, Options::Engine engine, std::size_t i, std::size_t j,
                             std::size_t down_tiles);

class EngineTiles {
public:
    // The set of rows x columns posts placed at `place` (its north-west
    // cell's corner), heights in the form and unit given, each tile
    // options.tile posts a side, written in options.format over the one
    // `range`; `written` is told of each tile in place (or left in place by
    // -n: Converted::skipped).
    using Told = std::function<void(const std::string& name, const Converted& tile)>;
    EngineTiles(const Options& options, const Georeference& place, std::size_t rows, std::size_t columns,
                bool floats, bool feet, const HeightRange& range, unsigned threads, Told written);

    // The set's next rows, north first, the set's width; a row of tiles is
    // written (each tile beside its name, then renamed into place) as soon
    // as its last row is given. "" or why a tile was not written: the
    // tiles before it stay in place, whole, and nothing of it is left.
    std::string add(const HeightGrid& band);

    // The next row of tiles, tile i's `side` rows (from its north-west
    // post, the first row the last of the row of tiles before) where
    // `tile(i)` puts them, read until the next call: tiles read one at a
    // time from where the set's rows are kept (a spool beside the image),
    // none of the rows held; none given says they could not be read.
    using TileRows = std::function<std::vector<const unsigned char*>(std::size_t i)>;
    std::string add_tile_row(const TileRows& tile);

private:
    std::string write_tile_row(const TileRows& tile);

    const Options& options;
    Georeference place;
    std::size_t rows, columns, side;
    bool floats, feet;
    HeightRange range;
    unsigned threads;
    Told written;
    std::vector<unsigned char> held; // at most `side` rows of the set's width
    std::size_t held_rows = 0, tile_row = 0;
};

#endif
