// -f preview: a picture to look at, shaded relief in the colours of height,
// an 8-bit RGB PNG; any NAME.png may be one.
#include "output/formats/rows.h"
#include "output/preview_writer.h"

namespace {

bool write(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped)
{
    return write_preview(grid, request.relief, request.range ? *request.range : heights_of(grid).range,
                         request.threads, out, clamped);
}

bool is_whole(const std::string& path, std::size_t rows, std::size_t columns)
{
    return png_is_whole(path, rows, columns, 8, 2);
}

} // namespace

const Format preview_format{
    .id = ImageFormat::preview,
    .name = "preview",
    .extension = ".preview.png",
    .also_named = ".png",
    .kind = FormatKind::picture,
    .sidecars = pam_sidecar_file,
    .placed_inside = false,
    .largest_side = png_largest_side,
    .may_be_empty = false,
    .engines = {},
    .write = write,
    .is_whole = is_whole,
};
