// The tiles of a set as the tiler hands them, in any order, kept in a
// scratch file beside the set's own file (a region of any size has more
// tile bytes than memory holds), each tile's place and length in memory;
// read back in the order the container wants once all are in.
#ifndef QUORVEL_TILE_SPOOL_H
#define QUORVEL_TILE_SPOOL_H

#include "platform/image_file.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct SpooledTile {
    std::uint64_t key = 0; // the container's order: the PMTiles id, or zoom, column, row
    std::uint64_t offset = 0; // in the scratch file
    std::uint64_t hash = 0; // of the bytes, to find identical tiles
    std::uint32_t length = 0;
    std::uint32_t x = 0, y = 0;
    int z = 0;
};

class TileSpool {
public:
    // The scratch file beside `name` (in unfinished-file slot `slot`); throws
    // a Failure naming `name` when it cannot be made.
    TileSpool(const std::string& name, int slot);
    TileSpool(const TileSpool&) = delete;
    TileSpool& operator=(const TileSpool&) = delete;

    // One tile; safe from several threads at once. Throws a Failure on a
    // tile outside its zoom's grid or when the scratch file cannot take it.
    void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> bytes, std::uint64_t key);
    // Every tile, sorted by key (the order they came in does not matter);
    // a key given twice is a Failure. The scratch file is then read only.
    std::vector<SpooledTile>& sorted();
    // A tile's bytes, into `into`.
    void read(const SpooledTile& tile, std::vector<unsigned char>& into);

    const std::string& name() const { return output_name; }

private:
    std::string output_name;
    std::unique_ptr<char[]> buffer;
    ImageFile scratch;
    std::mutex adding;
    std::uint64_t written = 0;
    std::vector<SpooledTile> tiles;
    std::ifstream reading;
    bool closed = false;
};

// "NAME: writing the tiles failed (why); the incomplete file was removed":
// the Failure every step of a set's writing throws.
[[noreturn]] void tiles_failed(const std::string& name, const std::string& why);

// A number as the shortest text that reads back as the same double,
// whatever the locale: "512", "-105.46875".
std::string number_text(double v);

// The bytes' 64-bit FNV-1a hash.
std::uint64_t tile_hash(std::span<const unsigned char> bytes);

#endif
