// The command line's conversion of a grid into an image: a 24-bit TGA (the
// dialogue's map), a 16-bit greyscale PNG or raw 16-bit little-endian
// heights (a linear map of the heights in metres onto 1 to 65535).
#ifndef QUORVEL_CONVERSION_H
#define QUORVEL_CONVERSION_H

#include "raster/grid/height_grid.h"
#include "raster/grid/place.h"
#include "raster/hillshade.h"

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

enum class ImageFormat { tga, png16, r16, tif, preview };

// The heights, in metres, that the map runs between.
struct HeightRange {
    double low = 0, high = 0;
};

// A grid's lowest and highest height in metres (its voids aside; a foot is
// 0.3048 m); `found` false when it has none.
struct Heights {
    HeightRange range;
    bool found = false;
};
Heights heights_of(const HeightGrid& grid);

// What the conversion is asked for: the format, and the range the map runs
// between instead of the transfer's own extremes (null: its own).
struct ImageRequest {
    ImageFormat format = ImageFormat::tga;
    const HeightRange* range = nullptr;
    unsigned threads = 1; // for a large PNG's or a GeoTIFF's deflate
    const Georeference* where = nullptr; // a GeoTIFF's place; null: unplaced
    Relief relief;                       // how a preview is lit
    const std::vector<char>* reached_tiles = nullptr; // a mosaic's GeoTIFF tiles a transfer reaches; null: all
};

// The writers the formats' rows call (see write_image in formats.h).
// A TGA of heights mapped from a given range: the colour map of LOW and
// HIGH, each height's cell the low 16 bits of the truncated h x slope +
// intercept; heights outside it clamped and counted in `clamped`.
bool write_ranged_tga(const HeightGrid& grid, const HeightRange& range, unsigned threads, std::streambuf& out,
                      std::size_t& clamped);
// The heightmap's 16-bit values over the request's range (null: the
// grid's own extremes), as a PNG or raw little-endian.
enum class HeightmapFile { png, raw };
bool write_heightmap(const HeightGrid& grid, const ImageRequest& request, HeightmapFile file, std::streambuf& out,
                     std::size_t& clamped);

// The TGA of `grid` with the transfer's own extremes; its rows mapped on up
// to `threads` threads, the same bytes at any number.
bool write_tga(const HeightGrid& grid, std::streambuf& out, unsigned threads = 1);

// The PNG or raw value of a height in metres that the range holds.
inline double heightmap_step(const HeightRange& r)
{
    return r.high > r.low ? (r.high - r.low) / 65534.0 : 0.0;
}

#endif
