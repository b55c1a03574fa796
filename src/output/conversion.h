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
};

// The image of `grid` into `out`. For TGA without a range, the dialogue's
// map of the extremes, byte for byte; with one, slope = 16,000,000 / (HIGH -
// LOW) and intercept = 16,000,000 - slope x HIGH over the heights in metres.
// For PNG and raw heights, v = 1 + round((h - LOW) x 65534 / (HIGH - LOW)),
// 1 when HIGH = LOW, 0 for a void sample; PNG and raw rows run north first,
// TGA rows south first. Valid heights outside a given range are clamped to
// it, and counted in `clamped`. A GeoTIFF holds the samples as they are
// (see geotiff_writer.h); a preview is the picture preview_writer.h draws
// over the range. False when a write failed.
bool write_image(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped);

// Whether the file `path` is a whole image of the format for a grid of
// rows x columns, as write_image() writes one: a TGA's header and 3 bytes a
// cell; a PNG's header of that size and its chunks through IEND, the file's
// last bytes (16-bit grey, or for a preview 8-bit RGB); raw heights' 2
// bytes a cell; a GeoTIFF as geotiff_is_whole()
// has it. A file cut short, another
// program's or another size is not.
bool image_is_whole(const std::string& path, ImageFormat format, std::size_t rows, std::size_t columns);

// The TGA of `grid` with the transfer's own extremes; its rows mapped on up
// to `threads` threads, the same bytes at any number.
bool write_tga(const HeightGrid& grid, std::streambuf& out, unsigned threads = 1);

// The PNG or raw value of a height in metres that the range holds.
inline double heightmap_step(const HeightRange& r)
{
    return r.high > r.low ? (r.high - r.low) / 65534.0 : 0.0;
}

#endif
