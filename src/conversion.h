// The command line's conversion of a grid into a TGA image.
#ifndef QUORVEL_CONVERSION_H
#define QUORVEL_CONVERSION_H

#include "sdts_transfer.h"

#include <streambuf>

// The image of `grid` into `out`: the extremes, the colour map, the 18-byte
// header and the rows from the last grid row to the first. False when a
// write failed.
bool write_tga(const ElevationGrid& grid, std::streambuf& out);

#endif
