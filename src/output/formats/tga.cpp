// -f tga, the default: the dialogue's 24-bit map of the heights, its own
// extremes or a given range.
#include "output/formats/rows.h"

namespace {

bool write(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped)
{
    if (request.range)
        return write_ranged_tga(grid, *request.range, request.threads, out, clamped);
    return write_tga(grid, out, request.threads);
}

// The header (an uncompressed true-colour image of that size, 24 bits a
// pixel) and 3 bytes a cell.
bool is_whole(const std::string& path, std::size_t rows, std::size_t columns)
{
    std::uintmax_t size = 0;
    unsigned char header[18];
    auto little = [](const unsigned char* p) { return std::size_t{p[0]} | std::size_t{p[1]} << 8; };
    return file_size_is(path, size) && size == 18 + 3 * static_cast<std::uintmax_t>(rows) * columns &&
           FileBytes(path).at(0, header, sizeof header) && header[2] == 2 && little(header + 12) == columns &&
           little(header + 14) == rows && header[16] == 24;
}

} // namespace

const Format tga_format{
    .id = ImageFormat::tga,
    .name = "tga",
    .extension = ".tga",
    .also_named = nullptr,
    .kind = FormatKind::legacy,
    .sidecars = pam_sidecar_file,
    .placed_inside = false,
    .largest_side = tga_largest_side,
    .may_be_empty = true,
    .engines = {},
    .write = write,
    .is_whole = is_whole,
};
