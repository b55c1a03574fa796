// A tile's PNG: 8-bit RGBA (colour type 6), every row Paeth-filtered, one
// zlib stream at a fixed level in one IDAT: the same bytes on any machine.
#ifndef QUORVEL_TILE_PNG_H
#define QUORVEL_TILE_PNG_H

#include <cstddef>
#include <vector>

// The PNG of a side x side tile whose pixels are `rgba` (4 bytes each, row
// by row, north first); false only when zlib fails.
bool tile_png(const unsigned char* rgba, std::size_t side, std::vector<unsigned char>& png);

#endif
