// The tile's PNG over zlib.
#include "output/tiles/tile_png.h"
#include "output/png_writer.h"

#include <zlib.h>

#include <cstdint>

namespace {

void put_u32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(v >> s));
}

void chunk(std::vector<unsigned char>& out, const char type[4], const unsigned char* data, std::size_t size)
{
    put_u32(out, static_cast<std::uint32_t>(size));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put_u32(out, static_cast<std::uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(size + 4))));
}

// zlib's level 3: a region's tiles 4 % larger than at the default 6, in
// half its time, which deflate's searching otherwise takes most of.
constexpr int level = 3;

} // namespace

bool tile_png(const unsigned char* rgba, std::size_t side, std::vector<unsigned char>& png)
{
    const std::size_t row_bytes = side * 4;
    // Paeth against the row above (none above the first), which follows a
    // smooth slope in every channel.
    std::vector<unsigned char> filtered(side * (row_bytes + 1));
    filter_piece(PngFilter::paeth, rgba, side, row_bytes, 4, filtered.data());
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<unsigned char> deflated(size);
    if (compress2(deflated.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), level) != Z_OK)
        return false;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.assign(signature, signature + 8);
    unsigned char header[13] = {};
    for (int k = 0; k < 2; ++k)
        for (int s = 0; s < 4; ++s)
            header[k * 4 + s] = static_cast<unsigned char>(side >> (24 - 8 * s));
    header[8] = 8; // bits a sample
    header[9] = 6; // RGBA
    chunk(png, "IHDR", header, sizeof header);
    chunk(png, "IDAT", deflated.data(), size);
    chunk(png, "IEND", nullptr, 0);
    return true;
}
