// The rows of the format table, each defined in its format's file, and what
// their tests of a whole image share.
#ifndef QUORVEL_FORMAT_ROWS_H
#define QUORVEL_FORMAT_ROWS_H

#include "output/formats.h"
#include "platform/tga_limits.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// The largest side of a PNG's header (31 bits), which no other format but
// the TGA holds less of.
constexpr std::size_t png_largest_side = 0x7FFFFFFF;

extern const Format tga_format, png16_format, r16_format, tif_format, preview_format;

// The size of the file `path` into `size`; false when there is none.
bool file_size_is(const std::string& path, std::uintmax_t& size);

// A file's bytes read at any offset.
class FileBytes {
public:
    explicit FileBytes(const std::string& path);
    // `n` bytes at `at` into `into`; false when the file holds fewer.
    bool at(std::uintmax_t at, unsigned char* into, std::size_t n);

private:
    std::ifstream in;
};

// Whether the file is a whole PNG of rows x columns of the bit depth and
// colour type: its header of that size and its chunks through IEND, the
// file's last bytes.
bool png_is_whole(const std::string& path, std::size_t rows, std::size_t columns, unsigned depth, unsigned colour);

#endif
