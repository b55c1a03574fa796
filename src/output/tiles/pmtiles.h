// PMTiles v3: one file of tiles addressed by Hilbert tile ids, read by
// HTTP range requests (header, root directory, leaf directories, tile data).
#ifndef QUORVEL_PMTILES_H
#define QUORVEL_PMTILES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The tile id of z/x/y: the tiles of every lower zoom counted first, then
// the tile's place along the Hilbert curve over its zoom's 2^z x 2^z grid
// (starting at 0/0, x then y), as the format defines it. z at most 26.
std::uint64_t pmtiles_tile_id(int z, std::uint32_t x, std::uint32_t y);

// The bytes gzip-compressed by zlib with a fixed header (no time stamp, no
// name, the system "unknown"), so that they are the same on every machine.
std::string gzip_bytes(std::span<const unsigned char> bytes);

// The header and the root directory lie within the first 16384 bytes, what
// a reader fetches first; a larger directory goes into leaf directories.
constexpr std::size_t pmtiles_header_bytes = 127;
constexpr std::size_t pmtiles_first_fetch = 16384;

#endif
