// -f png16: the heightmap as a 16-bit greyscale PNG.
#include "output/formats/rows.h"

#include <cstring>

namespace {

// Supplies the 16-bit greyscale PNG entry of the format table, whose two callbacks hand on to
// shared code: writing goes to the heightmap writer, and the whole-image test to png_is_whole.
// That function is defined here but also serves the preview format, which passes other depth and
// colour values. It reads the header and then hops from chunk to chunk, without decoding pixels or
// checking CRCs.
bool write(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped)
{
    return write_heightmap(grid, request, HeightmapFile::png, out, clamped);
}

bool is_whole(const std::string& path, std::size_t rows, std::size_t columns)
{
    return png_is_whole(path, rows, columns, 16, 0);
}

// The engines that import it.
constexpr const char* imported_by[] = {"unreal"};

} // namespace

bool png_is_whole(const std::string& path, std::size_t rows, std::size_t columns, unsigned depth, unsigned colour)
{
    std::uintmax_t size = 0;
    if (!file_size_is(path, size))
        return false;
    FileBytes bytes(path);
    auto big = [](const unsigned char* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Signature, then IHDR's length and type, then its 13 data bytes: 29 in all, so width sits at
    // 16 and height at 20.
    unsigned char head[8 + 8 + 13];
    if (!bytes.at(0, head, sizeof head) || std::memcmp(head, signature, 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0 || big(head + 8) != 13 || big(head + 16) != columns ||
        big(head + 20) != rows || head[24] != depth || head[25] != colour)
        return false;
    // Each chunk: length, type, data, CRC; the last one IEND, ending the file.
    for (std::uintmax_t at = 8; at + 12 <= size;) {
        unsigned char chunk[8];
        if (!bytes.at(at, chunk, sizeof chunk))
            return false;
        // Widened to 64 bits so a huge length cannot wrap; IHDR takes `at` from 8 to 33.
        at += 12 + std::uintmax_t{big(chunk)};
        // `at` is already past this chunk, so a cut-off IEND or trailing bytes fail the
        // comparison.
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return at == size;
    }
    return false;
}

const Format png16_format{
    .id = ImageFormat::png16,
    .name = "png16",
    .extension = ".png",
    .also_named = nullptr,
    .kind = FormatKind::heightmap,
    .sidecars = pam_sidecar_file,
    .placed_inside = false,
    .largest_side = png_largest_side,
    .may_be_empty = false,
    .engines = imported_by,
    .write = write,
    .is_whole = is_whole,
};
