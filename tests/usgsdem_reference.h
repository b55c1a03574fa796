// USGS ASCII DEMs for the tests: forged from a few profiles, laid out again
// with other line ends, and read by a plain reference reader written from
// the format's rules (a record split, fixed fields, strtod), which the
// program's reader is held to.
#ifndef QUORVEL_USGSDEM_REFERENCE_H
#define QUORVEL_USGSDEM_REFERENCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usgsdem_forge {

struct Profile {
    double x = 0, y = 0, datum = 0;
    std::vector<int> values; // south to north
    std::vector<int> extra;  // written after them, not declared
};

// A file's A record fields and profiles, written in 1024-byte blocks without
// line ends.
struct Dem {
    int system = 1, zone = 16, unit = 2, elevation_unit = 2;
    std::array<double, 8> corners = {}; // x, y: south-west, north-west, north-east, south-east
    double spacing_x = 30, spacing_y = 30, spacing_z = 1;
    int datum = 0, vertical_datum = 0;  // 0: blank
    std::size_t header_size = 1024;     // 864, 893: an old or the variant's shorter A record
    char exponent = 'D';                // of the reals: 'D', 'E' or 'e'
    int exponent_digits = 2;            // 2 or 3
    std::vector<Profile> profiles;
    int declared_profiles = -1;         // the header's count; -1: as many as there are
};

std::string write(const Dem& dem);

// A regular grid's profiles: `rows` south to north-first order given as
// rows north first (as the grid is read), each column a profile starting at
// (west + j dx, south) with its corners on the grid's outline.
Dem regular(const std::vector<std::vector<int>>& rows_north_first, double west, double south, double spacing);

// A block-laid file (1024-byte blocks, no line ends) laid out again: each
// block followed by `line_end` ("\n", "\r\n"); with `trim` each block's
// trailing blanks dropped; with `cut` the last block's trailing blanks
// dropped and no line end after it.
std::string relaid(const std::string& blocks, const std::string& line_end, bool trim, bool cut);

} // namespace usgsdem_forge

namespace usgsdem_reference {

struct Reading {
    bool ok = false;
    std::size_t rows = 0, columns = 0;
    bool floats = false, feet = false;
    std::vector<double> heights; // rows x columns, north first; NaN for a void
    int system = 0, zone = 0, datum = 0, vertical_datum = 0, unit = 0;
    double west = 0, north = 0, spacing_x = 0, spacing_y = 0; // the north-west post, in the file's unit
};

Reading read(const std::string& bytes);

} // namespace usgsdem_reference

#endif
