// A plain conversion worked out from the rules of the format, one cell at a
// time, with nothing taken from the program's own code: the yardstick that
// the program's fast paths are held to, in the tests and in the fuzz target.
//
// Samples in (the grid in reading order, each row ncols wide); out come the
// running extremes, the colour map, the scaled and reoriented grid and the
// bytes of the TGA image.
#ifndef QUORVEL_REFERENCE_CONVERSION_H
#define QUORVEL_REFERENCE_CONVERSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reference {

typedef std::vector<std::vector<int32_t>> Cells;

struct ColourMap {
    int16_t highest = 0, lowest = 9000;
    int16_t range = 0; // highest - lowest, kept to 16 bits as the report prints it
    float slope = 0, intercept = 0;
};

// The extremes a reader finds: they start at 0 and 9000 and take only
// samples above -1000.
void take_extremes(const Cells& samples, ColourMap& map);

// The slope and intercept for the extremes already in `map`: 16,000,000 over
// the range, and 16,000,000 - slope * highest, each rounded once to a float;
// a range of 0 gives 0 and 0.
ColourMap colour_map(int16_t highest, int16_t lowest);

// One sample through the map: 65535 (void) below -1000, otherwise the low 16
// bits of the truncated scaled value.
int32_t scaled_cell(int32_t sample, const ColourMap& map);

// The grid the writer is given: every cell scaled, the rows in reverse order
// (TGA rows run bottom up), the columns as they were.
Cells scaled_grid(const Cells& samples, const ColourMap& map);

// The 18-byte header and three bytes per cell: blue = bits 0 to 7, green =
// bits 8 to 15, red = 255; a cell of 65535 is black.
std::string tga_image(const Cells& grid, int nrows, int ncols);

struct Result {
    ColourMap map;
    Cells grid;
    std::string image;
};
// The whole conversion of these samples, extremes found in them.
Result convert(const Cells& samples, int ncols);
// The same with the extremes given (a reader that saw samples past the last
// column counted them too).
Result convert(const Cells& samples, int ncols, int16_t highest, int16_t lowest);

// 32-bit float samples: the same map computed from the float values. The
// extremes start at 0 and 9000 and take the finite samples above -1000; the
// range is highest - lowest in double; slope = 16,000,000 / range and
// intercept = 16,000,000 - (16,000,000 / range) x highest, each rounded once
// to a float (0 and 0 for a range of 0); a cell is the low 16 bits of
// trunc(sample x slope + intercept), or void (black) below -1000 or not a
// number. The image's bytes.
typedef std::vector<std::vector<float>> FloatSamples;
std::string float_image(const FloatSamples& samples, int ncols);

// Heightmap values, north row first: a sample below -1000 (or not a
// number) is 0, any other h = sample x unit (metres) becomes 1 + round((h -
// LOW) x 65534 / (HIGH - LOW)) with h clamped to LOW..HIGH, 1 when HIGH =
// LOW. Without a range, LOW and HIGH are the lowest and highest valid h.
struct Range {
    double low, high;
};
std::vector<unsigned> heightmap(const std::vector<std::vector<double>>& samples, double unit, const Range* range = nullptr);

// A GeoTIFF's full-resolution image read by TIFF's rules alone: the first
// IFD's size, sample format and tiles, each tile inflated and its predictor
// undone (2: each sample the sum of those before it in the row; 3: the row's
// bytes summed, then the samples' bytes gathered from their planes, most
// significant first), the tiles' padding cut off. The samples as their
// bits, row by row; `problem` says why the file could not be read.
struct TiffImage {
    std::size_t width = 0, height = 0;
    unsigned bits = 0, sample_format = 0; // 16 and 2 (signed), or 32 and 3 (float)
    std::vector<std::uint32_t> samples;
    std::vector<double> pixel_scale, tiepoint; // ModelPixelScaleTag, ModelTiepointTag: empty when absent
    std::string problem;
};
TiffImage read_tiff(const std::string& file);
// The NoData a GeoTIFF holds for void float samples.
inline const float no_data_float = -32767.0f;

// Shaded relief by its definition in angles: each post's neighbourhood
// (north row first), Horn's east and north gradients over it, the slope
// angle s = atan(z x |gradient|) and the azimuth A the slope faces
// downhill; four lights from 225, 270, 315 and 360 degrees, 45 degrees up,
// each weighted cos^2(A - azimuth) (the weights sum to 2), each lighting
// max(0, sin 45 cos s + cos 45 sin s cos(azimuth - A)); the shade 1 + 254 x
// half the weighted sum (1 + 254 sin 45 where the ground is flat), not
// rounded; NaN for a void post. The neighbourhood beyond the grid: in
// the first and last rows the columns end at the edge and a row beyond is
// 2 x the edge row - the row inside it; in the other rows a column beyond
// is 2 x the edge column - the column inside it; a void neighbour is the
// centre; a grid of one row or column has no neighbour across it.
std::vector<std::vector<double>> hillshade(const std::vector<std::vector<double>>& metres, double east_west,
                                        double north_south, double z_factor);

} // namespace reference

#endif
