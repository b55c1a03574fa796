// The engines' imports.
#include "cli/engine_import.h"
#include "output/formats.h"
#include "cli/report.h"
#include "platform/file_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

// Keeps each engine's rules for a heightmap in one place: which sizes and format it takes, why a
// request is turned down, what size to resample to and what to type at the import. The size list
// is shared by the refusal and by the size choosers, so a change to it moves both. The tiled sizes
// and settings divide by tile - 1 and so need tiles of at least 2 posts, which a tile size that
// passes the refusal meets. The settings invert the mapping from height to 16-bit value, so the
// two must change together.
const char* engine_name(Options::Engine engine)
{
    return engine == Options::Engine::unreal ? "unreal" : engine == Options::Engine::unity ? "unity" : "godot";
}

// The order matters as well as the values: engine_size_for() takes the first size that fits and
// falls back on the last.
std::vector<std::size_t> engine_sizes(Options::Engine engine)
{
    if (engine == Options::Engine::unreal)
        return {127, 253, 505, 1009, 2017, 4033, 8129};
    std::vector<std::size_t> sizes;
    // Doubling the intervals and keeping one closing post gives 2n - 1: 33, 65, 129 and so on, up
    // to 4097 for Unity and 8193 for Godot.
    for (std::size_t n = 33; n <= (engine == Options::Engine::unity ? 4097u : 8193u); n = 2 * n - 1)
        sizes.push_back(n);
    return sizes;
}

ImageFormat engine_format(Options::Engine engine)
{
    return engine == Options::Engine::unreal ? ImageFormat::png16 : ImageFormat::r16;
}

// The checks run from format to tile or size to name, and the first that fails gives the text.
// With tiles, --size is held to a whole number of tiles, not to the engine's own list.
std::string engine_refusal(const Options& options)
{
    const Options::Engine engine = options.engine;
    if (!engine_imports(format_of(options.format), engine_name(engine))) {
        // The formats it imports, the table's last first (r16 or png16).
        std::string imported;
        const auto formats = all_formats();
        for (auto f = formats.rbegin(); f != formats.rend(); ++f)
            if (engine_imports(**f, engine_name(engine)))
                imported += (imported.empty() ? "" : " or ") + std::string((*f)->name);
        return std::string("--engine=") + engine_name(engine) + " imports " + imported + " heightmaps, not " +
               format_of(options.format).name;
    }
    // Unreal imports rectangles of its sizes along each axis; the others
    // squares.
    const std::vector<std::size_t> sizes = engine_sizes(engine);
    auto taken = [&](std::size_t n) { return std::find(sizes.begin(), sizes.end(), n) != sizes.end(); };
    auto listed = [&] {
        std::string list;
        for (std::size_t n : sizes)
            list += (list.empty() ? "" : ", ") + std::to_string(n);
        return list;
    };
    if (options.tile > 0) {
        // Godot's terrain importers take one heightmap: no tiled import of
        // theirs names its tiles.
        if (engine == Options::Engine::godot)
            return "--tile: Godot's importers (Terrain3D, HTerrain) take one heightmap, and no tiled import of "
                   "theirs is known; write one with --engine=godot alone";
        if (!taken(options.tile))
            return "--tile=" + std::to_string(options.tile) + ": --engine=" + engine_name(engine) +
                   " takes tiles of " + listed() + " posts a side";
        const std::size_t step = options.tile - 1;
        // The first test also keeps out 0, where n - 1 would wrap, and 1, which would pass as zero
        // tiles. With tiles of 1009 the step is 1008, so 1009, 2017 and 3025 pass and 2018 does
        // not.
        auto whole_tiles = [&](std::size_t n) { return n >= options.tile && (n - 1) % step == 0; };
        if (options.size_columns > 0 && (!whole_tiles(options.size_columns) || !whole_tiles(options.size_rows)))
            return "--size with --tile=" + std::to_string(options.tile) +
                   " is the whole set's posts along each axis, a whole number of tiles sharing their edges: " +
                   std::to_string(options.tile) + ", " + std::to_string(2 * step + 1) + ", " +
                   std::to_string(3 * step + 1) + " and so on (k x " + std::to_string(step) + " + 1)";
    } else if (options.size_columns > 0 &&
        (!taken(options.size_columns) || !taken(options.size_rows) ||
         (!options.size_square && engine != Options::Engine::unreal))) {
        return std::string("--engine=") + engine_name(engine) + " takes heightmaps of " + listed() + " posts a side" +
               (engine == Options::Engine::unreal ? "" : ", square");
    }
    // Unreal reads _x0_y0-like digits in a name as a tile's place.
    const std::string file = name_of(path_of(options.mosaic).filename());
    // Only an x with a digit on both sides counts: hills_10x20.png is refused, box7.png is not.
    // The bounds keep both neighbours inside the name, and the casts are there because isdigit()
    // is undefined for negative char values.
    for (std::size_t k = 1; k + 1 < file.size() && engine == Options::Engine::unreal; ++k)
        if ((file[k] == 'x' || file[k] == 'X') && std::isdigit(static_cast<unsigned char>(file[k - 1])) &&
            std::isdigit(static_cast<unsigned char>(file[k + 1])))
            return "--mosaic " + printable(options.mosaic) +
                   ": Unreal takes digits around an x in a heightmap's name for its tile's place; name it otherwise";
    return "";
}

std::size_t engine_size_for(Options::Engine engine, std::size_t posts)
{
    const std::vector<std::size_t> sizes = engine_sizes(engine);
    // For Unreal 1200 posts give 2017, while 9000 are beyond every size and give 8129, so such a
    // grid is resampled to fewer posts.
    auto fits = std::find_if(sizes.begin(), sizes.end(), [&](std::size_t n) { return n >= posts; });
    return fits == sizes.end() ? sizes.back() : *fits;
}

EngineSize engine_size_of(Options::Engine engine, std::size_t rows, std::size_t columns)
{
    if (engine == Options::Engine::unreal)
        return {engine_size_for(engine, rows), engine_size_for(engine, columns), false};
    // The longer axis decides, so that neither is cut: 900 x 1200 posts give 1200, then 2049 x
    // 2049 for Unity.
    const std::size_t side = engine_size_for(engine, std::max(rows, columns));
    return {side, side, true};
}

EngineSize engine_tiled_size_of(std::size_t tile, std::size_t rows, std::size_t columns)
{
    const std::size_t step = tile - 1;
    // Rounds up to the least k x step + 1 that holds the posts. With tiles of 1009, 1009 posts
    // give (1007 / 1008) = 0 whole steps and so 1009, while 1010 give one step and 2017. Raising
    // the count to 2 stops the unsigned subtraction from wrapping and gives one tile for 0 or 1
    // posts.
    auto axis = [&](std::size_t posts) { return (std::max<std::size_t>(posts, 2) - 2) / step * step + step + 1; };
    return {axis(rows), axis(columns), false};
}

void as_the_engine_reads(Options::Engine engine, GeoreferencedGrid& whole)
{
    if (engine != Options::Engine::unity)
        return;
    // Only the row pointers change order; the heights stay where they are in memory. The place
    // below must turn with them, or each row would be put at its mirror image.
    std::reverse(whole.grid.row_starts.begin(), whole.grid.row_starts.end());
    Georeference& place = *whole.place.where;
    // The origin moves to the south edge before the cell height changes sign, since the move needs
    // the old sign. With north 5000 and 33 rows of 10 it becomes 4670 with a cell height of -10,
    // so later rows lie further north.
    place.north -= place.cell_height * static_cast<double>(whole.grid.rows);
    place.cell_height = -place.cell_height;
}

// Unreal puts a value v at Z location + (v - 32768) x Z scale / 128 cm;
// Unity at its terrain's Y position + v / 65535 x its height; Godot's
// importers at the minimum height + v / 65535 x (maximum - minimum); v is 1
// + round((h - LOW) x 65534 / (HIGH - LOW)). Unity's Import Raw puts the
// file's first row at the terrain's z = 0, its south edge, unless Flip
// Vertically is ticked; the rows for Unity are written south first.
std::string engine_settings(Options::Engine engine, const HeightRange& range, double across, double down,
                            std::size_t rows, std::size_t columns)
{
    const double span = range.high - range.low, per_value = span / 65534;
    char text[512];
    if (engine == Options::Engine::unreal) {
        // One value step must be z_scale / 128 cm. Heights from 0 to 655.34 m give 0.01 m a value,
        // a Z scale of 128 and a location of 32767 cm; value 1 then stands at 0 and value 65535 at
        // 65534 cm.
        const double z_scale = 128 * 100 * per_value;
        std::snprintf(text, sizeof text,
                      "Unreal: import with X scale %.9g, Y scale %.9g, Z scale %.9g; place the landscape at Z "
                      "%.9g (cm)\n",
                      across * 100, down * 100, z_scale, 100 * range.low + 32767 * z_scale / 128);
    } else if (engine == Options::Engine::unity) {
        // LOW is stored as value 1, not 0, so the terrain starts one value step below it and its
        // height covers 65535 steps. The width and length count the intervals between posts: 1025
        // posts 10 m apart span 10240 m.
        std::snprintf(text, sizeof text,
                      "Unity: import Raw with Depth Bit 16, Byte Order Windows, Flip Vertically off, Resolution %zu; "
                      "terrain width %.9g m, length %.9g m, height %.9g m; the terrain's Y position %.9g m\n",
                      columns, across * static_cast<double>(columns - 1), down * static_cast<double>(rows - 1),
                      per_value * 65535, range.low - per_value);
    } else {
        std::snprintf(text, sizeof text,
                      "Godot (Terrain3D, HTerrain): import r16 with width %zu and height %zu posts, minimum height "
                      "%.9g m, maximum height %.9g m, vertex spacing %.9g m\n",
                      columns, rows, range.low - per_value, range.low - per_value + per_value * 65535, across);
    }
    return text;
}

std::string engine_tile_settings(Options::Engine engine, const HeightRange& range, double across, double down,
                                 std::size_t tile, std::size_t rows, std::size_t columns)
{
    // Neighbours share a post, so intervals are divided, not posts: 2017 posts in tiles of 1009
    // are 2016 / 1008 = 2 tiles.
    const std::size_t east = (columns - 1) / (tile - 1), south = (rows - 1) / (tile - 1);
    const bool unreal = engine == Options::Engine::unreal;
    char set[400];
    std::snprintf(set, sizeof set,
                  "%zu %s (%zu east by %zu %s) of %zu by %zu posts, sharing their edges, a landscape of %zu by %zu "
                  "posts (%.9g m by %.9g m); ",
                  east * south, east * south == 1 ? "tile" : "tiles", east, south, unreal ? "south" : "north", tile,
                  tile, columns, rows,
                  across * static_cast<double>(columns - 1), down * static_cast<double>(rows - 1));
    // The one tile's line, the set said after the engine's name: every tile
    // is imported with the same settings.
    std::string line = engine_settings(engine, range, across, down, tile, tile);
    // Relies on each line of engine_settings() opening with the engine's name and ": ", the first
    // such pair in it; new wording there must keep that.
    const std::size_t after = line.find(": ") + 2;
    return line.substr(0, after) + set + "for each, " + line.substr(after);
}
