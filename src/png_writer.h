// A 16-bit greyscale PNG, written a row at a time: the signature, IHDR
// (colour type 0, bit depth 16), tRNS marking the value 0 transparent,
// IDAT chunks of the zlib stream of the filtered rows, IEND; each chunk is
// its length, its type, its data and the CRC-32 of type and data.
#ifndef QUORVEL_PNG_WRITER_H
#define QUORVEL_PNG_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <vector>

class PngWriter {
public:
    // Writes the header chunks into `out` for an image of `rows` x `columns`.
    PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // The next row, north first: `columns` values.
    bool row(const std::uint16_t* values);
    // The last IDAT and IEND; false when anything could not be written.
    bool finish();

private:
    bool chunk(const char type[4], const unsigned char* data, std::size_t size);
    bool deflate_into_chunks(const unsigned char* data, std::size_t size, bool last);

    std::streambuf& out;
    std::size_t columns;
    bool good = true;
    struct Stream;
    std::unique_ptr<Stream> stream;
    std::vector<unsigned char> current, filtered, compressed;
};

#endif
