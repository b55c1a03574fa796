// Image output: an uncompressed true-colour TGA (image type 2), 24 bits per
// pixel, first pixel row at the bottom, no identification field, no colour
// map, no footer.
#include "dialogue/image_rows.h"
#include "dialogue/quorvel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Pixels are handed to the stream in blocks of about this size.
constexpr std::size_t pixel_block_bytes = std::size_t{1} << 18;
// Room after a row for its last pixels' whole-word stores.
constexpr std::size_t block_spare_bytes = tga_pixels_spare;

} // namespace

// The next row, or nothing, takes the place of the bytes written past a row.
void tga_pixels(const int32_t* row, std::size_t c, char* out)
{
    constexpr uint32_t void_marker = void_cell;
    std::size_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
        // Four pixels at a time, each a little-endian word (blue, green, 255,
        // zero) as below: in each 64-bit lane the second word is shifted down
        // over the first one's zero byte, closing the pair up to 6 bytes, and
        // the two lanes go out as 8-byte stores 6 bytes apart.
        const __m128i low16 = _mm_set1_epi32(0xFFFF), red = _mm_set1_epi32(0xFF0000);
        const __m128i void_cell = _mm_set1_epi32(static_cast<int>(void_marker));
        const __m128i first_word = _mm_set_epi32(0, -1, 0, -1);
        const __m128i second_word = _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000u), 0xFFFF,
                                                  static_cast<int>(0xFF000000u));
        for (; j + 4 <= c; j += 4, out += 12) {
            __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
            __m128i words = _mm_or_si128(_mm_and_si128(cells, low16), red);
            words = _mm_andnot_si128(_mm_cmpeq_epi32(cells, void_cell), words);
            __m128i pairs = _mm_or_si128(_mm_and_si128(words, first_word),
                                         _mm_and_si128(_mm_srli_epi64(words, 8), second_word));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pairs);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi64(pairs, pairs));
        }
#endif
        // Each pixel as one 4-byte store of low byte, next byte, 255 and a
        // zero that the next pixel overwrites.
        for (; j < c; ++j, out += 3) {
            uint32_t temp = static_cast<uint32_t>(row[j]);
            uint32_t pixel = temp == void_marker ? 0u : (temp & 0xFFFFu) | 0xFF0000u;
            std::memcpy(out, &pixel, 4);
        }
    } else {
        for (; j < c; ++j, out += 3) {
            int32_t temp = row[j];
            bool is_void = temp == static_cast<int32_t>(void_marker);
            out[0] = is_void ? 0 : static_cast<char>(temp & 0xFF);
            out[1] = is_void ? 0 : static_cast<char>((temp & 0xFF00) >> 8);
            out[2] = is_void ? 0 : static_cast<char>(0xFF);
        }
    }
}

void tga_header(std::uint16_t rows, std::uint16_t columns, unsigned char header[18])
{
    const unsigned char fields[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      static_cast<unsigned char>(columns & 0xFF), static_cast<unsigned char>(columns >> 8),
                                      static_cast<unsigned char>(rows & 0xFF), static_cast<unsigned char>(rows >> 8),
                                      24, 0};
    std::memcpy(header, fields, sizeof fields);
}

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
