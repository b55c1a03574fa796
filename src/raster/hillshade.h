// Shaded relief: Horn's gradient over each post's 3 x 3 neighbourhood, lit
// from the north-west quarter by four lights (225, 270, 315 and 360 degrees,
// each weighted by how squarely the slope faces it, 45 degrees up), as
// GIS's "multidirectional" hillshade has it. Edges as that hillshade's
// computed edges: a missing row beyond the first or last is extrapolated
// from the two inside it, a missing column beside an inner row likewise,
// and the first and last rows repeat their end columns; a void neighbour
// takes the centre's height; a void post has no shade.
#ifndef QUORVEL_HILLSHADE_H
#define QUORVEL_HILLSHADE_H

#include "raster/grid/height_grid.h"
#include "raster/grid/place.h"

#include <cstddef>
#include <string>

// How a grid is lit: the distance between posts in metres, east-west and
// north-south, and the factor the heights are raised by.
struct Relief {
    double east_west = 30, north_south = 30;
    double z_factor = 1;
};

// The relief of a grid placed at `where`: its cells' sides in metres (in
// degrees they are measured on the datum's ellipsoid at the grid's middle
// latitude); unplaced (null), posts 30 m apart.
Relief relief_of(const Georeference* where, const HeightGrid& grid, double z_factor);

// The shades of rows [first, first + count) of `grid` into `into` (count x
// columns bytes, north first): 0 for a void post, else the shade (1 dark to 255 lit) of its
// neighbourhood of heights in metres, with the edges as above. A grid of
// one row or one column has no slope along it.
void shade_rows(const HeightGrid& grid, const Relief& relief, std::size_t first, std::size_t count,
                unsigned char* into);

#endif
