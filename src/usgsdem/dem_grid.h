// A USGS ASCII DEM read into the program's own height grid with its place:
// what the command line converts and joins, as it does a transfer's grid.
#ifndef QUORVEL_DEM_GRID_H
#define QUORVEL_DEM_GRID_H

#include "raster/grid/georeferenced_grid.h"
#include "usgsdem/usgs_dem.h"

namespace usgsdem {

// The grid of `dem`, its rows in dem's own heights (their voids settled
// there: -32767 and every value below -1000 void, as an SDTS transfer's),
// which must outlive it; and its place: UTM (NAD27, WGS 72, WGS 84, NAD83)
// and geographic coordinates placed, their numbers checked as every
// reader's are; State Plane, and anything else the file codes, unplaced,
// the reason naming the system and zone.
GeoreferencedGrid height_grid(Grid& dem);

// The place alone, as height_grid() gives it.
Placement placement(const Place& place);

// The grid's size, unit and place from its file's first bytes (see
// read_usgs_dem_frame), no rows: what a mosaic reads of a DEM it may not
// need. Throws Failure as read_usgs_dem() does.
GeoreferencedGrid framed_grid(std::string_view start);

} // namespace usgsdem

#endif
