// -f r16: the heightmap's values as raw unsigned 16-bit little-endian
// numbers, which GIS reads through the header NAME.hdr beside them.
#include "output/formats/rows.h"

namespace {

bool write(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped)
{
    return write_heightmap(grid, request, HeightmapFile::raw, out, clamped);
}

// Nothing but the values: 2 bytes a cell.
bool is_whole(const std::string& path, std::size_t rows, std::size_t columns)
{
    std::uintmax_t size = 0;
    return file_size_is(path, size) && size == 2 * static_cast<std::uintmax_t>(rows) * columns;
}

// The engines that import it.
constexpr const char* imported_by[] = {"unreal", "unity", "godot"};

} // namespace

const Format r16_format{
    .id = ImageFormat::r16,
    .name = "r16",
    .extension = ".r16",
    .also_named = nullptr,
    .kind = FormatKind::heightmap,
    .sidecars = pam_sidecar_file | raw_header_file,
    .placed_inside = false,
    .largest_side = png_largest_side,
    .may_be_empty = true,
    .engines = imported_by,
    .write = write,
    .is_whole = is_whole,
};
