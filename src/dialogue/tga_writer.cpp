// Image output: an uncompressed true-colour TGA (image type 2), 24 bits per
// pixel, first pixel row at the bottom, no identification field, no colour
// map, no footer.
#include "platform/tga_rows.h"
#include "dialogue/quorvel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Pixels are handed to the stream in blocks of about this size.
constexpr std::size_t pixel_block_bytes = std::size_t{1} << 18;
// Room after a row for its last pixels' whole-word stores.
constexpr std::size_t block_spare_bytes = tga_pixels_spare;

} // namespace

void quorvel::WriteHeaderData(std::ostream& outfile1, int16_t r, int16_t c)
{
    TGAHEADER Header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    Header.WidthByte1 = static_cast<BYTE>(c & 0xFF);
    Header.WidthByte2 = static_cast<BYTE>((c & 0xFF00) >> 8);
    Header.HeightByte1 = static_cast<BYTE>(r & 0xFF);
    Header.HeightByte2 = static_cast<BYTE>((r & 0xFF00) >> 8);
    static_assert(sizeof(TGAHEADER) == 18, "the header is 18 single-byte fields");
    outfile1.write(reinterpret_cast<const char*>(&Header), sizeof Header);
}

// Blue carries bits 0 to 7 of the cell, green bits 8 to 15, red is always
// 255; a void cell is black. Whole rows are assembled in a block that goes to
// the stream when the next row no longer fits, so the file is written in a
// few large pieces.
void quorvel::Write_to_File(std::ostream& outfile1, int16_t r, int16_t c, const Grid& some_array)
{
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(c); // the reader admits no negative count
    // Every byte is written before it is used: no need to clear the block.
    FileBuffer block(std::max<std::size_t>(row_bytes, pixel_block_bytes) + block_spare_bytes);
    std::size_t used = 0;
    for (int i = 0; i < r; ++i) {
        if (block.size() - block_spare_bytes - used < row_bytes) {
            outfile1.write(block.data(), static_cast<std::streamsize>(used));
            used = 0;
        }
        tga_pixels(some_array[static_cast<std::size_t>(i)].get(), static_cast<std::size_t>(c), block.data() + used);
        used += row_bytes;
    }
    outfile1.write(block.data(), static_cast<std::streamsize>(used));
}
