#include "reference_conversion.h"

#include <algorithm>
#include <cmath>

namespace reference {

void take_extremes(const Cells& samples, ColourMap& map)
{
    for (const auto& row : samples)
        for (int32_t v : row) {
            if (v <= -1000)
                continue;
            if (v < map.lowest)
                map.lowest = static_cast<int16_t>(v);
            if (v > map.highest)
                map.highest = static_cast<int16_t>(v);
        }
}

ColourMap colour_map(int16_t highest, int16_t lowest)
{
    ColourMap map;
    map.highest = highest;
    map.lowest = lowest;
    // The range is a 16-bit number: highest 32767 and lowest -999 wrap round.
    map.range = static_cast<int16_t>(highest - lowest);
    if (map.range != 0) {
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
    return static_cast<int32_t>(whole & 0xFFFF);
}

Cells scaled_grid(const Cells& samples, const ColourMap& map)
{
    Cells grid;
    for (std::size_t i = samples.size(); i-- > 0;) {
        std::vector<int32_t> row;
        for (int32_t v : samples[i])
            row.push_back(scaled_cell(v, map));
        grid.push_back(row);
    }
    return grid;
}

std::string tga_image(const Cells& grid, int nrows, int ncols)
{
    std::string image(18, '\0');
    image[2] = 2;
    image[12] = static_cast<char>(ncols & 0xFF);
    image[13] = static_cast<char>((ncols >> 8) & 0xFF);
    image[14] = static_cast<char>(nrows & 0xFF);
    image[15] = static_cast<char>((nrows >> 8) & 0xFF);
    image[16] = 24;
    for (const auto& row : grid)
        for (int32_t cell : row) {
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
            if (!(v >= -1000) || !std::isfinite(v)) {
                row.push_back(65535);
                continue;
            }
            // The low 16 bits of the whole number, however large.
            double whole = std::trunc(static_cast<double>(v) * slope + static_cast<double>(intercept));
            double low = std::fmod(whole, 65536.0);
            row.push_back(static_cast<int32_t>(low < 0 ? low + 65536.0 : low));
        }
        grid.push_back(row);
    }
    return tga_image(grid, static_cast<int>(samples.size()), ncols);
}

std::vector<unsigned> heightmap(const std::vector<std::vector<double>>& samples, double unit, const Range* range)
{
    auto valid = [](double s) { return s >= -1000 && std::isfinite(s); };
    double low = 0, high = 0;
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
            values.push_back(high > low ? 1 + static_cast<unsigned>(std::floor((h - low) * 65534 / (high - low) + 0.5))
                                        : 1);
        }
    return values;
}

} // namespace reference
