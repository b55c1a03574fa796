// A USGS ASCII DEM (`.dem`) read from its bytes in memory into a plain grid
// of native heights, row by row, north first.
//
// The file: an A record (the header), then one B record per profile (a
// column of posts, south to north; the profiles west to east), then perhaps
// a C record (accuracy), which is ignored. Records come in 1024-byte blocks,
// each possibly followed by LF or CRLF, or each a line with its trailing
// blanks trimmed; the last block may be cut short. The A record is 1024
// bytes, or 864 (old), 893 or 918 (916 characters and a line end): where the
// first B record begins is found, not assumed. Numbers are Fortran fields:
// integers in 6-character fields that may touch (`-32767-32767`), blanks
// around them ignored; reals with a D, E or e exponent of any digits.
//
// The grid:
// - Its columns are the profiles in the order the file gives them (their
//   own column numbers are not trusted: some converters start at 0). Its
//   rows run from the north edge to the south edge of the A record's four
//   corners, widened outward to the nearest posts of the first profile's
//   lattice. A profile's values start at the row of its own y and go north;
//   values outside the grid, and values past the count a profile declares,
//   are ignored.
// - Void: posts no profile covers, and the value -32767. The -32000 that
//   old 1-degree files write in their voids is read as a value (as GDAL
//   keeps it), and is a void through the rule every grid's maker applies:
//   a sample below -1000 is one (raster/grid/height_grid.h).
// - Height = value x the A record's z resolution + the profile's elevation
//   of the local datum, in the A record's unit (feet or metres). The grid is
//   16-bit where the z resolution is 1, every profile's datum elevation is
//   whole and every height fits (and is not -32767); otherwise float.
//
// The place: posts are points, and `west`, `north` are the coordinates of
// the north-west post itself, in the file's horizontal unit (arc-seconds for
// geographic coordinates). For a ground system (UTM, State Plane) `west` is
// the first profile's x; for geographic coordinates it is the corners' west
// edge, outward to the first profile's lattice (some 1-degree files give
// every profile the same x). An image's cells are centred on the posts:
// transform() gives the north-west cell's outer corner, (west - spacing_x / 2,
// north + spacing_y / 2), as GDAL's geotransform of the file does. An SDTS
// transfer's place (sdts/georeference.h) is that same corner: its first
// cell's spatial address is the post's centre and the corner is half a cell
// west and north of it. So a .dem and the transfer of the same quadrangle
// give the same grid on the same posts.
#ifndef QUORVEL_USGS_DEM_H
#define QUORVEL_USGS_DEM_H

#include "raster/grid/height_grid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace usgsdem {

// The value a profile gives a void post.
constexpr int void_height = -32767;

// Codes as the A record gives them.
enum planimetric_system { geographic = 0, utm = 1, state_plane = 2 };
enum horizontal_unit { radians = 0, feet = 1, metres = 2, arc_seconds = 3 };
enum horizontal_datum { nad27 = 1, wgs72 = 2, wgs84 = 3, nad83 = 4 };

struct Place {
    int system = geographic; // planimetric reference system; other codes are kept as they are
    int zone = 0;            // UTM or State Plane zone as written; 0 when geographic
    int unit = arc_seconds;  // of `west`, `north` and the spacing
    int datum = nad27;       // horizontal datum (a blank field: NAD27); other codes kept
    int vertical_datum = 0;  // 1 local mean sea level, 2 NGVD 29, 3 NAVD 88; 0 when not said
    double west = 0, north = 0;             // the north-west post
    double spacing_x = 1, spacing_y = 1;    // between posts, west to east and south to north
    // As GDAL lays it out: the north-west cell's outer corner, the cell's
    // width, 0, the corner's north, 0, minus the cell's height; in degrees
    // for arc-seconds or radians, else in the file's unit.
    std::array<double, 6> transform() const;
};

// A file read: the program's own grid, its voids settled as it was made,
// and the file's place as the A record codes it.
struct Dem {
    HeightGrid grid;
    Place place;
    std::shared_ptr<const void> heights; // what the grid's rows point into
};

// The grid's size, form and unit without its heights, with the place: as
// read_usgs_dem() gives them, but for the form, which only the heights
// settle: `floats` is the header's z resolution other than 1, and a file
// whose heights do not all fit 16 bits is float all the same.
struct Outline {
    std::size_t rows = 0, columns = 0;
    bool floats = false, feet = false;
    Place place;
};

// Whether the bytes (the whole file or its first few kilobytes) begin with a
// USGS DEM A record: its fixed fields where they belong, holding numbers
// that make sense there.
bool looks_like_usgs_dem(std::string_view bytes);

// Reads the whole file. Throws Failure saying, in the file's terms, what is
// wrong and where ("profile 213 ends before its 472 values"); the message
// does not name the file. Nothing is allocated for a count the file's bytes
// cannot back.
Dem read_usgs_dem(std::string_view bytes);

// The grid's size, unit and place alone, without its heights, from the
// file's first bytes (usgs_dem_frame_bytes of them are enough): the A
// record and the start of the first profile, whose first post places the
// rows; the same as read_usgs_dem() gives for the whole file. Throws
// Failure as it does for what it reads; a file it reads may still fail
// past them.
Outline read_usgs_dem_frame(std::string_view start);

// The bytes read_usgs_dem_frame() needs at most: the longest A record, its
// line end and the first profile's start, with room to spare.
constexpr std::size_t usgs_dem_frame_bytes = 4096;

} // namespace usgsdem

#endif
