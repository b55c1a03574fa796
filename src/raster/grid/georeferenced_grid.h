// A grid of heights with its place on the Earth: what a reader makes, a
// conversion writes (the image, and the sidecars from the place) and a
// mosaic of many transfers joins.
#ifndef QUORVEL_GEOREFERENCED_GRID_H
#define QUORVEL_GEOREFERENCED_GRID_H

#include "raster/grid/height_grid.h"
#include "raster/grid/place.h"

struct GeoreferencedGrid {
    HeightGrid grid;
    Placement place; // read where it is needed (-g); unread, it has no place and no reason
};

#endif
