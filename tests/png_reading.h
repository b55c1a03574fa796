// Reading a PNG back by the format's own rules, for the tests: its IDAT
// data, and each row unfiltered from its filter type and the row above.
#ifndef QUORVEL_TESTS_PNG_READING_H
#define QUORVEL_TESTS_PNG_READING_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

namespace testing_support {

// The zlib stream of a PNG: its IDAT chunks' data, in order.
inline std::string idat_data(const std::string& png)
{
    std::string stream;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(png[at]) << 24 |
                                                                static_cast<unsigned char>(png[at + 1]) << 16 |
                                                                static_cast<unsigned char>(png[at + 2]) << 8 |
                                                                static_cast<unsigned char>(png[at + 3]));
        if (png.compare(at + 4, 4, "IDAT") == 0)
            stream += png.substr(at + 8, length);
        at += 12 + length;
    }
    return stream;
}

// PNG's prediction of a byte by the format's own rules, from the byte a
// pixel to its left, the one above and the one above that left.
inline int predicted(int type, int a, int up, int c)
{
    const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
    const int by_type[] = {0, a, up, (a + up) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? up : c};
    return by_type[type % 5];
}

// PNG's unfiltering: a row's type byte and filtered bytes back to its bytes,
// given the row above (unfiltered) and the bytes of a pixel.
inline std::vector<unsigned char> unfiltered(const unsigned char* line, const std::vector<unsigned char>& above,
                                             std::size_t pixel = 2)
{
    std::vector<unsigned char> row(above.size());
    for (std::size_t b = 0; b < row.size(); ++b)
        row[b] = static_cast<unsigned char>(line[1 + b] + predicted(line[0], b >= pixel ? row[b - pixel] : 0, above[b],
                                                                    b >= pixel ? above[b - pixel] : 0));
    return row;
}

// A PNG's `rows` rows of `row_bytes` bytes, inflated and unfiltered; empty
// when its data do not inflate to exactly that many.
inline std::vector<std::vector<unsigned char>> png_rows(const std::string& png, std::size_t rows, std::size_t row_bytes,
                                                        std::size_t pixel)
{
    const std::string stream = idat_data(png);
    std::string inflated(rows * (row_bytes + 1) + 1, '\0');
    uLongf size = static_cast<uLongf>(inflated.size());
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                   static_cast<uLong>(stream.size())) != Z_OK ||
        size != rows * (row_bytes + 1))
        return {};
    std::vector<std::vector<unsigned char>> read;
    std::vector<unsigned char> above(row_bytes, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        above = unfiltered(reinterpret_cast<const unsigned char*>(inflated.data()) + i * (row_bytes + 1), above, pixel);
        read.push_back(above);
    }
    return read;
}

} // namespace testing_support

#endif
