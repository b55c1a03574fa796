// The terrain encodings.
#include "output/tiles/terrain_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// The height of value 0, and the values to a metre.
double offset_of(TerrainEncoding e)
{
    return e == TerrainEncoding::terrarium ? -32768.0 : -10000.0;
}

double per_metre(TerrainEncoding e)
{
    return e == TerrainEncoding::terrarium ? 256.0 : 10.0;
}

} // namespace

const char* encoding_name(TerrainEncoding encoding)
{
    return encoding == TerrainEncoding::terrarium ? "terrarium" : "mapbox";
}

double encoding_step(TerrainEncoding encoding)
{
    return 1 / per_metre(encoding);
}

std::array<unsigned char, 3> encode_height(TerrainEncoding encoding, double metres)
{
    // Rounded, not truncated: a truncation would put every height up to a
    // step low, the same way everywhere.
    const double value = std::floor((metres - offset_of(encoding)) * per_metre(encoding) + 0.5);
    const auto v = static_cast<std::uint32_t>(std::clamp(value, 0.0, 16777215.0));
    return {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8 & 0xFF),
            static_cast<unsigned char>(v & 0xFF)};
}

double decode_height(TerrainEncoding encoding, unsigned char r, unsigned char g, unsigned char b)
{
    const double v = static_cast<double>(std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b);
    return offset_of(encoding) + v / per_metre(encoding);
}
