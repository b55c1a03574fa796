// What the game engines import (--engine): the heightmap formats and sizes
// each takes, the checks of a mosaic made for one, its rows as Unity reads
// them, and the settings to type at the import so that each post stands at
// its height.
#ifndef QUORVEL_ENGINE_IMPORT_H
#define QUORVEL_ENGINE_IMPORT_H

#include "cli/command_line.h"
#include "raster/grid/georeferenced_grid.h"

#include <cstddef>
#include <string>
#include <vector>

// The engine's name as --engine takes it.
const char* engine_name(Options::Engine engine);

// The heightmap sizes the engine takes, posts a side, smallest first:
// Unreal's landscape sizes, Unity's and Godot's 2^n + 1.
std::vector<std::size_t> engine_sizes(Options::Engine engine);

// The format a mosaic for the engine is written in when neither -f nor the
// name says: png16 for Unreal, r16 for the others.
ImageFormat engine_format(Options::Engine engine);

// Why a mosaic for the engine cannot be made as asked (a format it does not
// import, a --size it does not take, a name Unreal would read as a tile's
// place), or "": a usage error's text.
std::string engine_refusal(const Options& options);

// The smallest size the engine takes that holds `posts` (its largest if
// none does).
std::size_t engine_size_for(Options::Engine engine, std::size_t posts);

// The size a mosaic of rows x columns posts is resampled to for the engine:
// Unreal, which imports rectangles, its smallest size along each axis (each
// axis stretched to it, nothing padded); the others the smallest square,
// the rectangle padded to a square first (`square`).
struct EngineSize {
    std::size_t rows = 0, columns = 0;
    bool square = false;
};
EngineSize engine_size_of(Options::Engine engine, std::size_t rows, std::size_t columns);

// The size of a set of tiles of `tile` posts a side sharing their edge
// posts (k x (tile - 1) + 1 along an axis) that holds rows x columns posts:
// the fewest tiles along each axis, each axis stretched to them.
EngineSize engine_tiled_size_of(std::size_t tile, std::size_t rows, std::size_t columns);

// The grid turned as the engine reads its rows: Unity's run south first
// (the place turned with them); the others' as they are.
void as_the_engine_reads(Options::Engine engine, GeoreferencedGrid& whole);

// What to type at the engine's import so that a value v of the heightmap
// over `range` stands at its height and the rows run the way they were
// written; rows x columns posts, `across` metres apart along a row and
// `down` along a column.
std::string engine_settings(Options::Engine engine, const HeightRange& range, double across, double down,
                            std::size_t rows, std::size_t columns);

// The settings of a set of tiles (rows x columns posts in all, tiles of
// `tile` posts a side): one line, the tile count and the landscape's size,
// then what to type at the import of every tile.
std::string engine_tile_settings(Options::Engine engine, const HeightRange& range, double across, double down,
                                 std::size_t tile, std::size_t rows, std::size_t columns);

#endif
