// The largest side a TGA's header holds (its width and height are 16-bit):
// the legacy image's, and so the largest grid a transfer may declare, since
// every grid read may be written as the default image.
#ifndef QUORVEL_TGA_LIMITS_H
#define QUORVEL_TGA_LIMITS_H

#include <cstddef>

constexpr std::size_t tga_largest_side = 65535;

#endif
