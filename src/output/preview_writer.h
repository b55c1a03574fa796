// A picture of a grid for a person: its shaded relief in the colours of
// height, one pixel a post, north up, as an 8-bit RGB PNG whose void posts
// are black, the colour its tRNS makes transparent (no other post is black).
#ifndef QUORVEL_PREVIEW_WRITER_H
#define QUORVEL_PREVIEW_WRITER_H

#include "output/conversion.h"
#include "raster/hillshade.h"

#include <cstddef>
#include <streambuf>

// The picture of `grid` into `out`: each post the ramp's colour at its
// height's place in `range` (heights outside it take the end's colour and
// are counted in `clamped`), times its shade; rows shaded in bands on
// `threads` threads, the bytes the same at any number of them.
bool write_preview(const HeightGrid& grid, const Relief& relief, const HeightRange& range, unsigned threads,
                   std::streambuf& out, std::size_t& clamped);

#endif
