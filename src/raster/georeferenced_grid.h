// A grid of heights with its place on the Earth: what a conversion writes
// (the image, and the sidecars from the place) and what a mosaic of many
// transfers joins.
#ifndef QUORVEL_GEOREFERENCED_GRID_H
#define QUORVEL_GEOREFERENCED_GRID_H

#include "sdts/georeference.h"
#include "sdts/sdts_transfer.h"

struct GeoreferencedGrid {
    ElevationGrid grid;
    Placement place; // read where it is needed (-g); unread, it has no place and no reason
};

#endif
