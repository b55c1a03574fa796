// The table of tile formats and the containers.
#include "output/tiles/tile_formats.h"
#include "platform/file_names.h"
#include "text.h"

namespace {

// Finds a tile format by name in one small table, and picks the container's writer by the file's
// extension. The lookup and the listing both walk the table, so a new row reaches both.
const TileFormat* const formats[] = {&terrarium_format, &terrain_rgb_format};

} // namespace

const TileFormat* tile_format_named(std::string_view name)
{
    for (const TileFormat* f : formats)
        if (name == f->name)
            return f;
    return nullptr;
}

std::string tile_format_names_listed()
{
    std::string listed;
    for (std::size_t k = 0; k < std::size(formats); ++k)
        listed += (k == 0 ? "" : k + 1 == std::size(formats) ? " or " : ", ") + std::string(formats[k]->name);
    return listed;
}

bool names_tile_set(const std::string& file_name)
{
    return ends_with_nocase(file_name, ".pmtiles") || ends_with_nocase(file_name, ".mbtiles");
}

// Whatever does not end in .mbtiles is opened as PMTiles; names_tile_set is what tells other
// extensions apart.
std::unique_ptr<TileSetWriter> open_tile_set(const std::filesystem::path& path)
{
    if (ends_with_nocase(name_of(path), ".mbtiles"))
        return open_mbtiles(path);
    return open_pmtiles(path);
}
