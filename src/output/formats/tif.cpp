// -f tif: a GeoTIFF of the heights as they are, placed inside.
#include "output/formats/rows.h"
#include "output/geotiff_writer.h"

namespace {

bool write(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t&)
{
    return write_geotiff(grid, request.where, request.threads, out, 0xFFFFFFFFu, request.reached_tiles);
}

} // namespace

const Format tif_format{
    .id = ImageFormat::tif,
    .name = "tif",
    .extension = ".tif",
    .also_named = nullptr,
    .kind = FormatKind::heights,
    .sidecars = 0,
    .placed_inside = true,
    .largest_side = png_largest_side,
    .may_be_empty = false,
    .engines = {},
    .write = write,
    .is_whole = geotiff_is_whole,
};
