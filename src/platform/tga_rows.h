// The kernels of a legacy TGA's row that the dialogue and the command line
// share, so that both write the same bytes for the same samples: the colour
// map from the elevation range, a row through it, a row of TGA pixels. They
// sit in the bottom layer, beside the other dependency-free pieces both sides
// use, because the dialogue may include nothing above it.
#ifndef QUORVEL_TGA_ROWS_H
#define QUORVEL_TGA_ROWS_H

#include <cstddef>
#include <cstdint>

// The value the highest elevation maps to.
constexpr double colour_map_scale = 16000000.0;

// The cell value of a cell without valid elevation; a black pixel.
constexpr int32_t void_cell = 65535;

// slope = 16,000,000 / range and intercept = 16,000,000 - slope x highest,
// both computed in double and kept as 32-bit floats; 0 and 0 for a range of
// 0 (every valid sample the same).
struct ColourMap {
    float slope = 0, intercept = 0;
};
ColourMap colour_map(double range, double highest);

// A row of samples through the colour map: the low 16 bits of the truncated
// sample x slope + intercept, or void_cell for a sample below -1000 (for
// floats, also one that is not a number).
void scale_row(const int32_t* samples, int32_t* cells, std::size_t n, double slope, double intercept);
void scale_float_row(const float* samples, int32_t* cells, std::size_t n, double slope, double intercept);

// The 18-byte header of an uncompressed 24-bit TGA of rows x columns pixels,
// the first row stored at the bottom.
void tga_header(std::uint16_t rows, std::uint16_t columns, unsigned char header[18]);

// A row's pixels, 3 bytes each from `out` on: blue = bits 0 to 7 of the
// cell, green = bits 8 to 15, red = 255; a void cell black. Up to 8 bytes
// past the row may be written over.
void tga_pixels(const int32_t* cells, std::size_t n, char* out);
constexpr std::size_t tga_pixels_spare = 8;

#endif
