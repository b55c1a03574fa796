// The GeoTIFF writer: a grid's samples as they are (Int16, or Float32 bit
// for bit), placed by its georeference, laid out as a cloud-optimised
// GeoTIFF: the IFDs first (the full resolution, then the overviews from the
// largest), then the tiles (the smallest overview's first, the full
// resolution's last), each tile deflated with TIFF's predictor on its own.
#ifndef QUORVEL_GEOTIFF_WRITER_H
#define QUORVEL_GEOTIFF_WRITER_H

#include "raster/grid/height_grid.h"
#include "raster/grid/place.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <streambuf>
#include <string>

// The value a void takes, declared as GDAL's NoData.
constexpr int geotiff_no_data = -32767;

// Tiles are this many posts on a side. Tiles of 512 gave sizes within 4 %
// (the real 1107 transfer 59.5 kB against 57.4, 32767 x 499 whole metres
// 1.88 MB against 1.89) and a quarter as many tiles to deflate at once.
constexpr std::size_t geotiff_tile = 256;

// Writes `grid` into `out` as a GeoTIFF, placed where `where` says (null:
// unplaced), its tiles deflated on up to `threads` threads; the bytes are
// the same at any `threads`. Overviews, each half the size of the one
// before, rounded up (each post the mean of the valid posts of the one
// before that its footprint in the geotransform covers, by the share it
// covers, NoData where none is), while the last is larger than a tile, for
// a grid over 1024 posts on a side. The heights' vertical datum, where
// `where` names one EPSG knows. A file of more than `classic_at_most` bytes
// is a BigTIFF. With `reached` (by tile, row by row), a tile it says no
// transfer reaches is sparse, as GeoTiffStream leaves it.
// False when a write failed.
bool write_geotiff(const HeightGrid& grid, const Georeference* where, unsigned threads, std::streambuf& out,
                   std::uint64_t classic_at_most = 0xFFFFFFFFu, const std::vector<char>* reached = nullptr);

// A GeoTIFF written as write_geotiff() writes it, from its rows given a
// tile row at a time, north first, so that no more than a tile row of the
// grid is held: each tile deflated as its row comes, its bytes (and its
// samples, which the overviews are made from) kept in a spool file beside
// the image until finish() lays the file out. A tile no transfer reaches is
// sparse (no bytes; offset and count 0, which GDAL reads as NoData), and so
// is an overview's tile that reaches only such tiles. With every tile
// reached its bytes are write_geotiff()'s of the same grid.
class GeoTiffStream {
public:
    // A grid of rows x columns, Int16 unless `floats`, its heights in feet
    // when `feet`; the spool at `spool` (removed when the stream goes).
    GeoTiffStream(std::size_t rows, std::size_t columns, bool floats, bool feet, const Georeference* where,
                  unsigned threads, const std::string& spool);
    ~GeoTiffStream();
    GeoTiffStream(const GeoTiffStream&) = delete;
    GeoTiffStream& operator=(const GeoTiffStream&) = delete;

    // The next tile rows at once, as many as `reached` has (by tile row, by
    // tile), each reached tile's posts where `tile_at(row, x, stride)` says
    // (row counted from the first of them): its north-west post, its rows
    // `stride` apart, so that a sparse band holds only the runs of tile
    // columns some transfer reaches. A band's tiles are deflated on every
    // processor while the caller goes on: `tile_at` (a copy of it, and
    // what it holds) is kept until they are made, which the next take_band()
    // or finish() waits for. The bytes are those of the tile rows given one
    // by one. False when the band before could not be kept, or met a
    // height that is not a whole one of 16 bits in an Int16 stream (see
    // whole_heights_grid()); finish() is false where the last band did.
    using BandTileAt = std::function<const float*(std::size_t row, std::size_t x, std::size_t& stride)>;
    bool take_band(const BandTileAt& tile_at, const std::vector<std::vector<char>>& reached);
    // The tiles given made, waited for here: false as take_band() is.
    bool settle();
    // The overviews made and the whole file written into `out`.
    bool finish(std::streambuf& out, std::uint64_t classic_at_most = 0xFFFFFFFFu);
    // Whether an Int16 stream failed for a height that needs Float32.
    bool needs_floats() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The grid of 16-bit heights over `rows` x `columns` heights (row by row,
// `stride` apart, not a number for a void) into `grid`, each turned into a
// 16-bit one in place, when every height is a whole number a 16-bit grid
// holds (-1000 to 32767), so that the GeoTIFF of a mosaic
// joined by copying 16-bit posts is Int16, half the size of Float32 and the
// same heights; else false, and nothing changed.
bool whole_heights_grid(float* heights, std::size_t rows, std::size_t columns, std::size_t stride, bool feet,
                        HeightGrid& grid);

// Whether the file at `path` is a whole GeoTIFF of rows x columns as
// write_geotiff() writes one: its header, its first IFD of that size, and
// the file ending where its last tile does.
bool geotiff_is_whole(const std::string& path, std::size_t rows, std::size_t columns);

#endif
