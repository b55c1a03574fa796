// A set of web-map tiles on their way into one file (PMTiles or MBTiles):
// the tiler hands each tile's encoded PNG, as XYZ (row 0 north), in any
// order; the file is written beside its name and renamed once finished.
#ifndef QUORVEL_TILE_SET_H
#define QUORVEL_TILE_SET_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

struct TileSetInfo {
    int min_zoom = 0;
    int max_zoom = 0;
    // Degrees on WGS 84, snapped outward to max zoom's pixel edges.
    double west = 0, south = 0, east = 0, north = 0;
    double center_longitude = 0, center_latitude = 0;
    int center_zoom = 0;
    // "terrarium" or "mapbox", the names the map's raster-dem source uses.
    std::string encoding;
    int tile_size = 512;
    std::string name;
    std::string description;
};

class TileSetWriter {
public:
    virtual ~TileSetWriter() = default;
    // One tile's PNG bytes at zoom z, column x, row y (XYZ); each tile once.
    virtual void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> png) = 0;
    // Everything written and the file renamed into place; throws on failure,
    // leaving no file at `path`'s name.
    virtual void finish(const TileSetInfo& info) = 0;
};

std::unique_ptr<TileSetWriter> open_pmtiles(const std::filesystem::path& path);
std::unique_ptr<TileSetWriter> open_mbtiles(const std::filesystem::path& path);

#endif
