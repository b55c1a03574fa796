// The tiles of an engine's mosaic.
#include "cli/engine_tiles.h"
#include "cli/engine_import.h"
#include "platform/file_names.h"

#include <cstring>
#include <filesystem>
#include <utility>

// Cuts a set of rows into square tiles and writes them one row of tiles at a time, north to south.
// Rows arrive either in bands, which are gathered in a buffer until a row of tiles is full, or
// through a callback that says where each tile's rows lie. Both ways end in the same writer and
// share the count of tile rows done, which sets each tile's name and place, so the rows must come
// in order. The first failure stops the work and its reason is returned.
std::string engine_tile_name(const std::string& mosaic, Options::Engine engine, std::size_t i, std::size_t j,
                             std::size_t down_tiles)
{
    const std::filesystem::path file = path_of(mosaic);
    const bool unity = engine == Options::Engine::unity;
    // Unity's z counts from the south: with 3 rows of tiles, the northmost (j = 0) of hills.r16 at
    // i = 1 is hills_x1_z2.r16. j must be below down_tiles, or the subtraction wraps.
    const std::string place = "_x" + std::to_string(i) + (unity ? "_z" + std::to_string(down_tiles - 1 - j)
                                                                : "_y" + std::to_string(j));
    std::filesystem::path tile = file;
    tile.replace_filename(path_of(name_of(file.stem()) + place + name_of(file.extension())));
    return name_of(tile);
}

// The options are kept by reference and must outlive this object; the place and the range are
// copied.
EngineTiles::EngineTiles(const Options& options, const Georeference& place, std::size_t rows, std::size_t columns,
                         bool floats, bool feet, const HeightRange& range, unsigned threads, Told written)
    : options(options), place(place), rows(rows), columns(columns), side(options.tile), floats(floats), feet(feet),
      range(range), threads(threads), written(std::move(written))
{
}

std::string EngineTiles::add(const HeightGrid& band)
{
    const std::size_t sample = floats ? 4 : 2, bytes = columns * sample;
    // The size is the same at each call, so rows left from an earlier band stay in place and a
    // band may end anywhere within a tile.
    held.resize(side * bytes);
    for (std::size_t k = 0; k < band.rows; ++k) {
        std::memcpy(held.data() + held_rows * bytes, band.row_starts[k], bytes);
        if (++held_rows < side)
            continue;
        const auto in_held = [&](std::size_t i) {
            std::vector<const unsigned char*> starts(side);
            // Tile i starts i x (side - 1) posts along the row, so its first column is the last of
            // the tile before it.
            for (std::size_t r = 0; r < side; ++r)
                starts[r] = held.data() + r * bytes + i * (side - 1) * sample;
            return starts;
        };
        if (std::string why = write_tile_row(in_held); !why.empty())
            return why;
        // The row of tiles' last row is the first of the row south of it.
        std::memcpy(held.data(), held.data() + (side - 1) * bytes, bytes);
        // The shared row already counts, so each later row of tiles needs only side - 1 new rows.
        held_rows = 1;
        ++tile_row;
    }
    return "";
}

std::string EngineTiles::add_tile_row(const TileRows& tile)
{
    if (std::string why = write_tile_row(tile); !why.empty())
        return why;
    // Counted only once the whole row is written, since the writer takes names and places from it.
    ++tile_row;
    return "";
}

std::string EngineTiles::write_tile_row(const TileRows& rows_of)
{
    const std::size_t step = side - 1, across = (columns - 1) / step, down = (rows - 1) / step;
    const OnDisk when = options.no_sync ? OnDisk::whenever : OnDisk::now;
    for (std::size_t i = 0; i < across; ++i) {
        GeoreferencedGrid tile;
        tile.grid.rows = tile.grid.columns = side;
        tile.grid.floats = floats;
        tile.grid.feet = feet;
        const std::string name = engine_tile_name(options.mosaic, options.engine, i, tile_row, down);
        const std::vector<const unsigned char*> starts = rows_of(i);
        if (starts.size() != side)
            return "the rows of " + name_of(path_of(name)) + " could not be read back from beside it";
        tile.grid.row_starts.assign(starts.begin(), starts.end());
        Georeference at = place;
        at.west += static_cast<double>(i * step) * place.cell_width;
        at.north -= static_cast<double>(tile_row * step) * place.cell_height;
        tile.place = Placement{at, ""};
        // Must follow the placing above, which counts south from the north edge; for Unity this
        // turns the tile's origin to its south edge.
        as_the_engine_reads(options.engine, tile);
        Converted c = guarded([&] { return write_placed(tile, name, 0, options, &range, threads, when); });
        // A skipped tile has nothing to commit, yet it is still reported below.
        if (c.failure.empty() && !c.skipped)
            c.failure = commit_set(c);
        if (!c.failure.empty())
            return c.failure;
        written(name, c);
    }
    return "";
}
