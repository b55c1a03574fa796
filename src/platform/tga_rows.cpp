// The legacy TGA's row kernels, shared by the dialogue and the command line
// so that both write the same bytes for the same samples: the colour map
// from the elevation range, a row of samples through it, a row of pixels.
// Written for the machine (SSE2 where it has it, either byte order), they
// depend on nothing else of the program.
#include "platform/tga_rows.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One cell of the colour map: the low 16 bits of the truncated value, or the
// void marker for samples below -1000.
inline int32_t scale_cell(int32_t v, double slope, double intercept)
{
    return v < -1000 ? void_cell
                     : static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(v * slope + intercept)));
}

} // namespace

// A row of cells through the colour map, four at a time where the machine
// has SSE2: the same double products and sums, truncated to 32 bits, which
// keeps the same low 16 bits whenever the value fits; a group with a valid
// value outside that range is done one cell at a time.
void scale_row(const int32_t* raw, int32_t* out, std::size_t n, double slope, double intercept)
{
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(slope), c = _mm_set1_pd(intercept);
    const __m128d below = _mm_set1_pd(-2147483649.0), above = _mm_set1_pd(2147483648.0);
    const __m128i void_below = _mm_set1_epi32(-1000), low16 = _mm_set1_epi32(0xFFFF);
    for (; j + 4 <= n; j += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + j));
        __m128d x01 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), s), c);
        __m128d x23 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x4E)), s), c);
        int fits = _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(x01, below), _mm_cmplt_pd(x01, above))) |
                   _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(x23, below), _mm_cmplt_pd(x23, above))) << 2;
        // Void where -1000 > v, exactly as scale_cell decides it.
        __m128i is_void = _mm_cmpgt_epi32(void_below, v);
        if ((fits | _mm_movemask_ps(_mm_castsi128_ps(is_void))) != 0xF) {
            for (std::size_t k = j; k < j + 4; ++k)
                out[k] = scale_cell(raw[k], slope, intercept);
            continue;
        }
        __m128i t = _mm_and_si128(_mm_unpacklo_epi64(_mm_cvttpd_epi32(x01), _mm_cvttpd_epi32(x23)), low16);
        t = _mm_or_si128(_mm_and_si128(is_void, low16), _mm_andnot_si128(is_void, t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), t);
    }
#endif
    for (; j < n; ++j)
        out[j] = scale_cell(raw[j], slope, intercept);
}


// A float sample's cell: as for 16-bit samples, the truncated value's low 16
// bits, whatever its size (a finite float x slope may exceed 64 bits).
inline int32_t scale_float_cell(float v, double slope, double intercept)
{
    if (!(v >= -1000.0f) || !std::isfinite(v))
        return void_cell;
    const double x = std::trunc(static_cast<double>(v) * slope + intercept);
    if (std::fabs(x) < 9.0e18)
        return static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(x)));
    double low = std::fmod(x, 65536.0);
    return static_cast<int32_t>(low < 0 ? low + 65536.0 : low);
}

void scale_float_row(const float* samples, int32_t* cells, std::size_t n, double slope, double intercept)
{
    for (std::size_t j = 0; j < n; ++j)
        cells[j] = scale_float_cell(samples[j], slope, intercept);
}

ColourMap colour_map(double range, double highest)
{
    ColourMap map;
    if (range != 0) {
        const double q = colour_map_scale / range;
        map.slope = static_cast<float>(q);
        map.intercept = static_cast<float>(colour_map_scale - q * highest);
    }
    return map;
}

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
