/*
 * Turns grids of elevation samples into TGA bytes, heightmap values or shaded relief, and decodes
 * tiled TIFF files into sample bits. The integer TGA path runs in a fixed order: the extremes give
 * a colour map, the map gives a grid of cells, and the grid gives the bytes. The float path works
 * out its own map but shares the TGA writer, and with it the cell value 65535 as the void mark. No
 * state is kept between calls, and results come back by value, except that the extremes are
 * written into the map the caller passes.
 */
#include "reference_conversion.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cmath>

namespace reference {

// Widens whatever extremes the map already holds, so the caller's starting values count: with the
// defaults, a grid of negative samples keeps highest at 0.
void take_extremes(const Cells& samples, ColourMap& map)
{
    for (const auto& row : samples)
        for (int32_t v : row) {
            // A sample of exactly -1000 is left out of the extremes here, yet scaled_cell still
            // scales it as ground.
            if (v <= -1000)
                continue;
            if (v < map.lowest)
                map.lowest = static_cast<int16_t>(v);
            // Tested separately from the lowest, not as an else, because one sample can set both:
            // a lone 500 replaces 9000 and 0 alike.
            if (v > map.highest)
                map.highest = static_cast<int16_t>(v);
        }
}

// Highest 1000 and lowest 200 give a range of 800, slope 20,000 and intercept -4,000,000, so 200
// scales to 0 and 1000 to 16,000,000.
ColourMap colour_map(int16_t highest, int16_t lowest)
{
    ColourMap map;
    map.highest = highest;
    map.lowest = lowest;
    // The range is a 16-bit number: highest 32767 and lowest -999 wrap round.
    map.range = static_cast<int16_t>(highest - lowest);
    // With a range of 0 the division is skipped and both factors stay 0, so every cell that is not
    // void becomes 0.
    if (map.range != 0) {
        // The quotient stays in double for the intercept as well; taking the already rounded slope
        // instead would round twice and could change the image bytes.
        double q = 16000000.0 / map.range;
        map.slope = static_cast<float>(q);
        map.intercept = static_cast<float>(16000000.0 - q * highest);
    }
    return map;
}

int32_t scaled_cell(int32_t sample, const ColourMap& map)
{
    if (sample < -1000)
        return 65535;
    double value = static_cast<double>(sample) * static_cast<double>(map.slope) + static_cast<double>(map.intercept);
    long long whole = static_cast<long long>(std::trunc(value));
    // The mask also brings negative values into 0 to 65535 by their two's complement bits: -2
    // becomes 65534, and 16,000,000 becomes 9216.
    return static_cast<int32_t>(whole & 0xFFFF);
}

Cells scaled_grid(const Cells& samples, const ColourMap& map)
{
    Cells grid;
    // The index is tested before it is lowered, so the unsigned counter covers the last row down
    // to row 0 and an empty grid does nothing.
    for (std::size_t i = samples.size(); i-- > 0;) {
        std::vector<int32_t> row;
        for (int32_t v : samples[i])
            row.push_back(scaled_cell(v, map));
        grid.push_back(row);
    }
    return grid;
}

// Writes the cells in the order given and does not compare the grid with nrows and ncols, so the
// caller must pass sizes that match it.
std::string tga_image(const Cells& grid, int nrows, int ncols)
{
    std::string image(18, '\0');
    image[2] = 2;
    // Width and height are stored low byte first: 1201 columns, 0x04B1, become the bytes B1 04.
    image[12] = static_cast<char>(ncols & 0xFF);
    image[13] = static_cast<char>((ncols >> 8) & 0xFF);
    image[14] = static_cast<char>(nrows & 0xFF);
    image[15] = static_cast<char>((nrows >> 8) & 0xFF);
    image[16] = 24;
    for (const auto& row : grid)
        for (int32_t cell : row) {
            // The void mark must be caught before the split into bytes, which would otherwise turn
            // 65535 into white, three bytes of 255.
            if (cell == 65535) {
                image += std::string(3, '\0');
            } else {
                image += static_cast<char>(cell & 0xFF);
                image += static_cast<char>((cell >> 8) & 0xFF);
                image += static_cast<char>(0xFF);
            }
        }
    return image;
}

// The row count comes from the samples, while ncols goes into the header alone; rows are not cut
// or padded to it.
Result convert(const Cells& samples, int ncols, int16_t highest, int16_t lowest)
{
    Result r;
    r.map = colour_map(highest, lowest);
    r.grid = scaled_grid(samples, r.map);
    r.image = tga_image(r.grid, static_cast<int>(samples.size()), ncols);
    return r;
}

Result convert(const Cells& samples, int ncols)
{
    ColourMap found;
    take_extremes(samples, found);
    return convert(samples, ncols, found.highest, found.lowest);
}

std::string float_image(const FloatSamples& samples, int ncols)
{
    float highest = 0, lowest = 9000;
    for (const auto& row : samples)
        for (float v : row)
            if (std::isfinite(v) && v > -1000) {
                highest = v > highest ? v : highest;
                lowest = v < lowest ? v : lowest;
            }
    // Subtracting in double keeps the range from being rounded to a float before the division.
    const double range = static_cast<double>(highest) - static_cast<double>(lowest);
    float slope = 0, intercept = 0;
    if (range != 0) {
        slope = static_cast<float>(16000000.0 / range);
        intercept = static_cast<float>(16000000.0 - 16000000.0 / range * highest);
    }
    Cells grid;
    for (std::size_t i = samples.size(); i-- > 0;) {
        std::vector<int32_t> row;
        for (float v : samples[i]) {
            // The negated comparison is true for a NaN as well, and the finite test adds positive
            // infinity. A sample of exactly -1000 is scaled, though it did not count towards the
            // extremes.
            if (!(v >= -1000) || !std::isfinite(v)) {
                row.push_back(65535);
                continue;
            }
            // The low 16 bits of the whole number, however large.
            double whole = std::trunc(static_cast<double>(v) * slope + static_cast<double>(intercept));
            // fmod is used because the value may be too large for an integer type. It keeps the
            // sign, so a negative remainder is lifted by 65536: -4,000,000 leaves -2304 and gives
            // 63232, the same as masking the low 16 bits.
            double low = std::fmod(whole, 65536.0);
            row.push_back(static_cast<int32_t>(low < 0 ? low + 65536.0 : low));
        }
        grid.push_back(row);
    }
    return tga_image(grid, static_cast<int>(samples.size()), ncols);
}

std::vector<unsigned> heightmap(const std::vector<std::vector<double>>& samples, double unit, const Range* range)
{
    // The void limit applies to the raw sample, before the unit is multiplied in.
    auto valid = [](double s) { return s >= -1000 && std::isfinite(s); };
    double low = 0, high = 0;
    // The first valid sample sets both ends, so no starting value can leak into the range; if
    // every sample is void, the range is not used.
    bool found = false;
    if (range) {
        low = range->low;
        high = range->high;
    } else {
        for (const auto& row : samples)
            for (double s : row)
                if (valid(s)) {
                    low = found ? std::min(low, s * unit) : s * unit;
                    high = found ? std::max(high, s * unit) : s * unit;
                    found = true;
                }
    }
    std::vector<unsigned> values;
    for (const auto& row : samples)
        for (double s : row) {
            if (!valid(s)) {
                values.push_back(0);
                continue;
            }
            const double h = std::min(std::max(s * unit, low), high);
            // Valid heights fill 1 to 65535, leaving 0 for voids. With a range of 0 to 100, a
            // height of 50 gives 1 + floor(32767.5) = 32768. The comparison also prevents a
            // division by zero.
            values.push_back(high > low ? 1 + static_cast<unsigned>(std::floor((h - low) * 65534 / (high - low) + 0.5))
                                        : 1);
        }
    return values;
}

// Failed checks throw a string that is caught at the end and stored in problem. Fields filled
// before that point stay filled, so callers must look at problem before using the samples.
TiffImage read_tiff(const std::string& file)
{
    TiffImage image;
    auto number = [&](std::uint64_t at, std::size_t bytes) -> std::uint64_t {
        if (at + bytes > file.size())
            throw std::string("a number past the end of the file");
        std::uint64_t v = 0;
        // Starts at the highest byte because the file is little-endian: the bytes 2B 00 give 43.
        for (std::size_t k = bytes; k-- > 0;)
            v = v << 8 | static_cast<unsigned char>(file[at + k]);
        return v;
    };
    try {
        if (file.compare(0, 2, "II") != 0)
            throw std::string("not a little-endian TIFF");
        // Version 43 marks a BigTIFF, whose offsets and counts are 8 bytes wide instead of 4; the
        // header and directory positions below follow from this.
        const bool big = number(2, 2) == 43;
        const std::size_t word = big ? 8 : 4;
        const std::uint64_t ifd = number(big ? 8 : 4, word);
        const std::uint64_t entries = number(ifd, big ? 8 : 2);
        // Predictor and compression start at 1, meaning none, which is what TIFF prescribes when
        // the tag is absent.
        std::uint64_t tile_width = 0, tile_height = 0, predictor = 1, compression = 1;
        std::vector<std::uint64_t> offsets, counts;
        std::string no_data; // GDAL_NODATA, what a sparse tile (offset and count 0) reads as
        for (std::uint64_t k = 0; k < entries; ++k) {
            const std::uint64_t e = ifd + (big ? 8 : 2) + k * (big ? 20 : 12);
            const std::uint64_t tag = number(e, 2), type = number(e + 2, 2), count = number(e + 4, word);
            const std::size_t one = type == 3 ? 2 : type == 4 ? 4 : type == 16 || type == 12 ? 8 : 1;
            // Values that fit in the entry's last field are stored there, otherwise that field
            // holds their offset. In a classic file two 16-bit values fit in its 4 bytes, and
            // three do not.
            const std::uint64_t at = one * count <= word ? e + 4 + word : number(e + 4 + word, word);
            std::vector<std::uint64_t> values;
            if (type == 3 || type == 4 || type == 16)
                for (std::uint64_t v = 0; v < count; ++v)
                    values.push_back(number(at + v * one, one));
            if (type == 12 && (tag == 33550 || tag == 33922))
                for (std::uint64_t v = 0; v < count; ++v) {
                    const std::uint64_t bits = number(at + 8 * v, 8);
                    double d;
                    std::memcpy(&d, &bits, 8);
                    (tag == 33550 ? image.pixel_scale : image.tiepoint).push_back(d);
                }
            if (type == 2 && tag == 42113)
                for (std::uint64_t v = 0; v < count && file.at(at + v) != '\0'; ++v)
                    no_data += file[at + v];
            // Text, doubles and unread types leave the list empty, and skipping them here keeps
            // values[0] below valid.
            if (values.empty())
                continue;
            switch (tag) {
            case 256: image.width = values[0]; break;
            case 257: image.height = values[0]; break;
            case 258: image.bits = static_cast<unsigned>(values[0]); break;
            case 259: compression = values[0]; break;
            case 317: predictor = values[0]; break;
            case 322: tile_width = values[0]; break;
            case 323: tile_height = values[0]; break;
            case 324: offsets = values; break;
            case 325: counts = values; break;
            case 339: image.sample_format = static_cast<unsigned>(values[0]); break;
            }
        }
        const std::size_t bytes = image.bits / 8;
        // Rejecting zero tile sizes here also protects the divisions that follow.
        if (compression != 8 || tile_width == 0 || tile_height == 0 || (bytes != 2 && bytes != 4))
            throw std::string("not tiled, deflated 16- or 32-bit samples");
        // Rounded up so that a partly filled last tile counts: a width of 1000 with tiles of 256
        // needs 4.
        const std::size_t across = (image.width + tile_width - 1) / tile_width,
                          down = (image.height + tile_height - 1) / tile_height;
        if (offsets.size() != across * down || counts.size() != offsets.size())
            throw std::string("not one offset and count per tile");
        image.samples.assign(image.width * image.height, 0);
        for (std::size_t t = 0; t < offsets.size(); ++t) {
            if (offsets[t] + counts[t] > file.size())
                throw std::string("a tile past the end of the file");
            if (offsets[t] == 0 && counts[t] == 0) {
                if (no_data.empty())
                    throw std::string("a sparse tile without GDAL_NODATA");
                const float f = std::strtof(no_data.c_str(), nullptr);
                std::uint32_t v;
                // The fill value takes the same form as decoded samples: the float's own bits for
                // 32-bit files, or a zero-extended 16-bit pattern, where -32767 becomes 0x8001.
                if (bytes == 4)
                    std::memcpy(&v, &f, 4);
                else
                    v = static_cast<std::uint16_t>(static_cast<std::int16_t>(f));
                for (std::size_t r = 0; r < tile_height; ++r)
                    for (std::size_t j = 0; j < tile_width; ++j) {
                        // Tiles are numbered along each row of tiles: with 4 across, tile 5 lies
                        // in the second row and second column of tiles.
                        const std::size_t i = (t / across) * tile_height + r, column = (t % across) * tile_width + j;
                        if (i < image.height && column < image.width)
                            image.samples[i * image.width + column] = v;
                    }
                continue;
            }
            std::string raw(tile_width * tile_height * bytes, '\0');
            // Holds the buffer's capacity going in and the inflated length coming out, so a tile
            // that inflates too short is caught by the comparison.
            uLongf size = static_cast<uLongf>(raw.size());
            if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                           reinterpret_cast<const Bytef*>(file.data() + offsets[t]), static_cast<uLong>(counts[t])) !=
                    Z_OK ||
                size != raw.size())
                throw std::string("a tile that does not inflate to its size");
            for (std::size_t r = 0; r < tile_height; ++r) {
                unsigned char* row = reinterpret_cast<unsigned char*>(raw.data()) + r * tile_width * bytes;
                std::vector<std::uint32_t> values(tile_width);
                if (predictor == 3) {
                    // The running sum crosses from one byte plane into the next, so it must finish
                    // for the whole row before the samples are gathered.
                    for (std::size_t b = 1; b < tile_width * bytes; ++b)
                        row[b] = static_cast<unsigned char>(row[b] + row[b - 1]);
                    for (std::size_t j = 0; j < tile_width; ++j)
                        for (std::size_t plane = 0; plane < bytes; ++plane)
                            values[j] = values[j] << 8 | row[plane * tile_width + j];
                } else {
                    for (std::size_t j = 0; j < tile_width; ++j) {
                        std::uint32_t v = 0;
                        for (std::size_t k = bytes; k-- > 0;)
                            v = v << 8 | row[j * bytes + k];
                        values[j] = v;
                    }
                    // The mask drops the carry at the sample's width: in 16 bits, 0xFFFF plus 2
                    // gives 1.
                    if (predictor == 2)
                        for (std::size_t j = 1; j < tile_width; ++j)
                            values[j] = (values[j] + values[j - 1]) & (bytes == 2 ? 0xFFFFu : 0xFFFFFFFFu);
                }
                const std::size_t i = (t / across) * tile_height + r;
                for (std::size_t j = 0; j < tile_width; ++j) {
                    const std::size_t column = (t % across) * tile_width + j;
                    if (i < image.height && column < image.width)
                        image.samples[i * image.width + column] = values[j];
                }
            }
        }
    } catch (const std::string& why) {
        image.problem = why;
    }
    return image;
}

// Takes rows of equal length, since the first row sets the column count, with NaN marking void
// posts.
std::vector<std::vector<double>> hillshade(const std::vector<std::vector<double>>& h, double east_west,
                                        double north_south, double z_factor)
{
    const long rows = static_cast<long>(h.size()), columns = rows ? static_cast<long>(h[0].size()) : 0;
    const double pi = std::acos(-1.0), degree = pi / 180;
    auto at = [&](long k, long j, long dk, long dj) {
        // With a single row the neighbours above and below become the centre row, so the gradient
        // across it is 0; a single column is treated alike.
        if (rows == 1)
            dk = 0;
        if (columns == 1)
            dj = 0;
        if (k == 0 || k == rows - 1) {
            const long c = std::clamp(j + dj, 0L, columns - 1);
            // Continues the slope past the edge: an edge row at 10 with 12 inside it gives 8
            // beyond.
            if (k + dk < 0 || k + dk >= rows)
                return 2 * h[k][c] - h[k - dk][c];
            return h[k + dk][c];
        }
        if (j + dj < 0 || j + dj >= columns)
            return 2 * h[k + dk][j] - h[k + dk][j - dj];
        return h[k + dk][j + dj];
    };
    std::vector<std::vector<double>> shades(rows, std::vector<double>(columns, std::nan("")));
    for (long k = 0; k < rows; ++k)
        for (long j = 0; j < columns; ++j) {
            if (std::isnan(h[k][j]))
                continue;
            double w[3][3];
            for (long dk = -1; dk <= 1; ++dk)
                for (long dj = -1; dj <= 1; ++dj) {
                    const double v = at(k, j, dk, dj);
                    // This also covers posts extrapolated from a void, since NaN carries through
                    // the arithmetic.
                    w[dk + 1][dj + 1] = std::isnan(v) ? h[k][j] : v;
                }
            // The weights 1, 2, 1 over a two-post span make the divisor 8: ground rising 1 per
            // post eastward gives 8 / (8 * east_west).
            const double east = ((w[0][2] + 2 * w[1][2] + w[2][2]) - (w[0][0] + 2 * w[1][0] + w[2][0])) / (8 * east_west);
            const double north =
                ((w[0][0] + 2 * w[0][1] + w[0][2]) - (w[2][0] + 2 * w[2][1] + w[2][2])) / (8 * north_south);
            double shade;
            // Flat ground has no direction to face, so its shade is set directly, about 180.6.
            if (east == 0 && north == 0) {
                shade = 1 + 254 * std::sin(45 * degree);
            } else {
                const double slope = std::atan(z_factor * std::hypot(east, north));
                // Ground rising to the east gives -90 degrees, which is west, the same direction
                // as 270.
                const double facing = std::atan2(-east, -north); // downhill, clockwise from north
                double sum = 0;
                for (double light : {225.0, 270.0, 315.0, 360.0}) {
                    const double weight = std::pow(std::cos(facing - light * degree), 2);
                    const double lit = std::sin(45 * degree) * std::cos(slope) +
                                       std::cos(45 * degree) * std::sin(slope) * std::cos(light * degree - facing);
                    sum += weight * std::max(0.0, lit);
                }
                // Dividing by 2 undoes the sum of the four weights, which keeps the shade within 1
                // to 255.
                shade = 1 + 254 * sum / 2;
            }
            shades[k][j] = shade;
        }
    return shades;
}

} // namespace reference
