// Image output: an uncompressed true-colour TGA (image type 2), 24 bits per
// pixel, first pixel row at the bottom, no identification field, no colour
// map, no footer.
#include "quorvel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace {

// Pixels are handed to the stream in blocks of about this size.
constexpr std::size_t pixel_block_bytes = std::size_t{1} << 18;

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
    FileBuffer block(std::max<std::size_t>(row_bytes, pixel_block_bytes) + 1);
    std::size_t used = 0;
    for (int i = 0; i < r; ++i) {
        if (block.size() - 1 - used < row_bytes) {
            outfile1.write(block.data(), static_cast<std::streamsize>(used));
            used = 0;
        }
        const int32_t* row = some_array[static_cast<std::size_t>(i)].get();
        char* out = block.data() + used;
        if constexpr (std::endian::native == std::endian::little) {
            // Each pixel as one 4-byte store of low byte, next byte, 255 and a
            // zero that the next pixel overwrites (the block has a spare byte).
            for (int j = 0; j < c; ++j, out += 3) {
                uint32_t temp = static_cast<uint32_t>(row[j]);
                uint32_t pixel = temp == void_marker ? 0u : (temp & 0xFFFFu) | 0xFF0000u;
                std::memcpy(out, &pixel, 4);
            }
        } else {
            for (int j = 0; j < c; ++j, out += 3) {
                int32_t temp = row[j];
                bool is_void = temp == void_marker;
                out[0] = is_void ? 0 : static_cast<char>(temp & 0xFF);
                out[1] = is_void ? 0 : static_cast<char>((temp & 0xFF00) >> 8);
                out[2] = is_void ? 0 : static_cast<char>(0xFF);
            }
        }
        used += row_bytes;
    }
    outfile1.write(block.data(), static_cast<std::streamsize>(used));
}
