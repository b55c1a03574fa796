// A 16-bit greyscale PNG or an 8-bit RGB one, written a row at a time: the
// signature, IHDR (colour type 0, bit depth 16; or colour type 2, bit depth
// 8), tRNS marking the value 0 (black) transparent,
// IDAT chunks of the zlib stream of the filtered rows, IEND; each chunk is
// its length, its type, its data and the CRC-32 of type and data.
#ifndef QUORVEL_PNG_WRITER_H
#define QUORVEL_PNG_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <vector>

// PNG's row filters (the type byte before each row), and the per-row choice
// libpng makes (the type whose bytes, read as signed, sum smallest).
enum class PngFilter : unsigned char { none = 0, sub = 1, up = 2, average = 3, paeth = 4, adaptive = 5 };

// The pixels: 16-bit grey (heights) or 8-bit red, green and blue.
enum class PngPixels { grey16, rgb8 };

// A row of `bytes` bytes filtered into `into`: the type byte, then the
// filtered bytes; `above` is the row above, unfiltered; a pixel is
// `pixel_bytes` bytes (2, 3 or 4), the distance to a byte's left neighbour.
void filter_row(PngFilter filter, const unsigned char* row, const unsigned char* above, std::size_t bytes,
                unsigned char* into, std::vector<unsigned char>& trial, std::size_t pixel_bytes = 2);

// `count` rows of `row_bytes` bytes each filtered into `into` (a type byte
// and the row's bytes), each with `filter` against the row above it; the
// first against none, as if it were the image's first, so that a piece of
// an image's rows needs nothing of the rows before it.
void filter_piece(PngFilter filter, const unsigned char* rows, std::size_t count, std::size_t row_bytes,
                  std::size_t pixel_bytes, unsigned char* into);

class PngWriter {
public:
    // Writes the header chunks into `out` for an image of `rows` x `columns`.
    // An image of more than a piece (64 to 256 KiB of rows, by the image's
    // size; whole rows, at least four) is made in pieces, each filtered and
    // deflated on its own as soon as the next begins, on up to `threads`
    // threads (the result is one zlib stream, a little larger than one
    // deflate's), and written out in order as they are done: at most twice
    // the threads' pieces are held. The pieces are the image's alone, never
    // the threads': the bytes are the same at any `threads`, on any
    // machine. A smaller image is deflated as its rows come.
    // Each row given by row() is filtered with `filter`, the first row of
    // a piece against no row above, as the image's first is.
    PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns, unsigned threads = 1,
              PngFilter filter = PngFilter::none, PngPixels pixels = PngPixels::grey16);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // The next row, north first: `columns` grey values.
    bool row(const std::uint16_t* values);
    // Every row of the image, made by `make(first, count, into)`: rows
    // first to first + count - 1 into `into`, each filtered as filter_row()
    // filters it (its type byte, then its bytes), the first of them against
    // no row above (none or Sub), so that each piece of rows is made and
    // deflated on its own, on the threads, without the one before it (the
    // pieces, whole rows, are the image's alone: the same bytes at any
    // `threads`). `make` is called from several threads at once; false from
    // it fails the image. An image's rows all come this way (or by
    // made_values()), or all by row().
    using RowMaker = std::function<bool(std::size_t first, std::size_t count, unsigned char* into)>;
    bool made_rows(const RowMaker& make);
    // Every row of a 16-bit grey image, its values made by `make(first,
    // count, into)`: rows first to first + count - 1, `columns` values each,
    // into `into`. In an image of pieces each piece's values are made,
    // filtered and deflated by one task on the threads, so that making them
    // is spread over the threads as deflating is, not left to the caller;
    // the bytes are those row() writes for the same values. `make` is
    // called from several threads at once; false from it fails the image.
    using ValueMaker = std::function<bool(std::size_t first, std::size_t count, std::uint16_t* into)>;
    bool made_values(const ValueMaker& make);
    // The last IDAT and IEND; false when anything could not be written.
    bool finish();

private:
    bool chunk(const char type[4], const unsigned char* data, std::size_t size);
    bool deflate_into_chunks(const unsigned char* data, std::size_t size, bool last);
    struct Pieces;
    bool send_piece(bool last);
    bool emit_pieces(bool all);
    bool emit_chunks(bool last);
    bool finish_pieces();
    bool filtered_row();
    bool take_filtered(const unsigned char* bytes, std::size_t size);
    std::size_t rows_a_piece() const;

    std::streambuf& out;
    std::size_t rows, columns;
    std::size_t pixel_bytes; // 2 or 3
    int level;               // zlib's
    PngFilter filter;
    bool good = true;
    struct Stream;
    std::unique_ptr<Stream> stream;
    std::vector<unsigned char> current, above, filtered, compressed, trial;
    bool in_pieces = false;
    std::size_t piece_bytes = 0;
    std::unique_ptr<Pieces> pieces;
    std::vector<unsigned char> gathered; // the unfiltered rows of the piece being gathered
    unsigned long checksum = 0;                      // the Adler-32 of the pieces written out
    std::size_t pieces_emitted = 0;
    bool final_piece_sent = false; // the pieces made_rows() sends end the stream
};

#endif
