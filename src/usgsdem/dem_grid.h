// A USGS ASCII DEM's place as the program's: what the command line converts
// and joins with the grid read_usgs_dem() makes, as it does a transfer's.
#ifndef QUORVEL_DEM_GRID_H
#define QUORVEL_DEM_GRID_H

#include "raster/grid/georeferenced_grid.h"
#include "usgsdem/usgs_dem.h"

namespace usgsdem {

// The place: UTM (NAD27, WGS 72, WGS 84, NAD83) and geographic coordinates
// placed, their numbers checked as every reader's are; State Plane, and
// anything else the file codes, unplaced, the reason naming the system and
// zone.
Placement placement(const Place& place);

// The file's grid and its place; the grid's rows lie in `dem.heights`.
GeoreferencedGrid placed_grid(const Dem& dem);

// The grid's size, unit and place from its file's first bytes (see
// read_usgs_dem_frame), no rows: what a mosaic reads of a DEM it may not
// need. Throws Failure as read_usgs_dem() does.
GeoreferencedGrid framed_grid(std::string_view start);

} // namespace usgsdem

#endif
