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
    // With `threads` above 1 and an image of some megabytes, the rows are
    // gathered and deflated in pieces on that many threads at the end, each
    // piece primed with the 32 KiB before it (the result is one zlib stream,
    // as a single thread writes it, a little larger); else they are deflated
    // as they come.
    PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns, unsigned threads = 1);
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
    bool deflate_in_pieces();

    std::streambuf& out;
    std::size_t columns;
    bool good = true;
    struct Stream;
    std::unique_ptr<Stream> stream;
    std::vector<unsigned char> current, filtered, compressed;
    unsigned threads = 1;
    std::vector<unsigned char> whole; // the filtered rows, when they are deflated in pieces
};

#endif
