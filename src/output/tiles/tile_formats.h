// The formats of web-map tiles, a table beside the image formats' (see
// output/formats.h) rather than rows of it: an image format writes one
// grid into one stream, with sidecars and a largest side, where these cut a
// region into many PNG tiles at many zooms inside one container file, fed
// a row of tiles at a time. What -f calls each, and the encoding of its
// heights; the containers, known by the file's extension.
#ifndef QUORVEL_TILE_FORMATS_H
#define QUORVEL_TILE_FORMATS_H

#include "output/tiles/terrain_encoding.h"
#include "output/tiles/tile_set.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct TileFormat {
    const char* name; // as -f takes it: "terrarium", "terrain-rgb"
    TerrainEncoding encoding;
};

extern const TileFormat terrarium_format, terrain_rgb_format;

// The tile format -f names, or null.
const TileFormat* tile_format_named(std::string_view name);
// The names as a list ends them: "terrarium or terrain-rgb".
std::string tile_format_names_listed();

// Whether `file_name` ends in a container's extension (.pmtiles or
// .mbtiles, in any case).
bool names_tile_set(const std::string& file_name);
// The container `path` names by its extension, opened (see tile_set.h).
std::unique_ptr<TileSetWriter> open_tile_set(const std::filesystem::path& path);

#endif
