// The PNG writer over zlib's deflate.
#include "output/png_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace {

// Each row goes unfiltered (filter type 0). Measured at zlib's level 6 on the
// real 1107 transfer's heightmap: none 61.9 kB, Up 64.9 kB, Sub 65.0 kB,
// Paeth 81.2 kB, libpng's per-row choice 78.3 kB; on the benchmark's largest
// grid none 0.96 MB against 2.2 to 3.0 MB, and in a fifth of the time. A
// heightmap of whole metres holds few distinct values, which deflate finds
// again as they are, while the differences between neighbours spread them.
constexpr unsigned char filter_none = 0;

// Compressed bytes go out in IDAT chunks of about this size.
constexpr std::size_t idat_bytes = std::size_t{1} << 16;

// The compression level: 6, zlib's and libpng's default.
constexpr int deflate_level = 6;

void put_u32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

struct PngWriter::Stream {
    z_stream z{};
    bool open = false;
    ~Stream()
    {
        if (open)
            deflateEnd(&z);
    }
};

// The rows of an image larger than this are deflated in pieces of this size,
// whatever the threads: smaller ones lose more to their priming and
// flushing than the threads win.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

PngWriter::PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns, unsigned threads)
    : out(out), columns(columns), stream(std::make_unique<Stream>())
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    good = out.sputn(reinterpret_cast<const char*>(signature), 8) == 8;
    unsigned char header[13];
    put_u32(header, columns);
    put_u32(header + 4, rows);
    header[8] = 16; // bits per sample
    header[9] = 0;  // greyscale
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering, one filter type per row
    header[12] = 0; // not interlaced
    good = good && chunk("IHDR", header, sizeof header);
    const unsigned char transparent[2] = {0, 0}; // the value 0: no elevation
    good = good && chunk("tRNS", transparent, sizeof transparent);
    stream->open = deflateInit(&stream->z, deflate_level) == Z_OK;
    good = good && stream->open;
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(columns);
    current.resize(row_bytes);
    filtered.resize(row_bytes + 1);
    compressed.reserve(idat_bytes + (idat_bytes >> 2));
    const std::size_t image_bytes = static_cast<std::size_t>(rows) * (row_bytes + 1);
    this->threads = std::max(1u, threads);
    in_pieces = image_bytes > piece_bytes;
    if (in_pieces)
        whole.reserve(image_bytes);
}

PngWriter::~PngWriter() = default;

bool PngWriter::chunk(const char type[4], const unsigned char* data, std::size_t size)
{
    unsigned char head[8];
    put_u32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) // crc32 of no buffer is its starting value, not the CRC so far
        crc = crc32(crc, data, static_cast<uInt>(size));
    unsigned char tail[4];
    put_u32(tail, static_cast<std::uint32_t>(crc));
    return out.sputn(reinterpret_cast<const char*>(head), 8) == 8 &&
           (size == 0 || out.sputn(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)) ==
                             static_cast<std::streamsize>(size)) &&
           out.sputn(reinterpret_cast<const char*>(tail), 4) == 4;
}

// The bytes through deflate; whole IDAT chunks out as they fill, the rest
// at the end.
bool PngWriter::deflate_into_chunks(const unsigned char* data, std::size_t size, bool last)
{
    z_stream& z = stream->z;
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    unsigned char block[1 << 16];
    for (;;) {
        z.next_out = block;
        z.avail_out = sizeof block;
        const int status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR)
            return false;
        compressed.insert(compressed.end(), block, block + (sizeof block - z.avail_out));
        while (compressed.size() >= idat_bytes || (last && status == Z_STREAM_END && !compressed.empty())) {
            const std::size_t n = std::min(compressed.size(), idat_bytes);
            if (!chunk("IDAT", compressed.data(), n))
                return false;
            compressed.erase(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (last ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0)
            return true;
    }
}

bool PngWriter::row(const std::uint16_t* values)
{
    if (!good)
        return false;
    const std::size_t n = columns;
    for (std::size_t j = 0; j < n; ++j) {
        current[2 * j] = static_cast<unsigned char>(values[j] >> 8); // PNG samples are big-endian
        current[2 * j + 1] = static_cast<unsigned char>(values[j]);
    }
    filtered[0] = filter_none;
    std::memcpy(filtered.data() + 1, current.data(), 2 * n);
    if (in_pieces) { // gathered for the pieces
        whole.insert(whole.end(), filtered.begin(), filtered.end());
        return true;
    }
    good = deflate_into_chunks(filtered.data(), filtered.size(), false);
    return good;
}

// The gathered rows as one zlib stream made of pieces, as a parallel gzip
// makes them: each piece a raw deflate primed with the 32 KiB before it (so
// its back-references may reach into them, as the decoder has them) and
// ended with a sync flush on a byte boundary, the last with the final block;
// then the zlib header before them and the Adler-32 of all the bytes after.
bool PngWriter::deflate_in_pieces()
{
    const std::size_t size = whole.size(), pieces = (size + piece_bytes - 1) / piece_bytes;
    std::vector<std::vector<unsigned char>> out_pieces(pieces);
    std::vector<int> ok(pieces, 0);
    std::vector<uLong> checksums(pieces); // each piece's Adler-32, combined at the end
    auto deflate_piece = [&](std::size_t k) {
        const std::size_t begin = k * piece_bytes, end = std::min(size, begin + piece_bytes);
        checksums[k] = adler32_z(adler32(0, nullptr, 0), whole.data() + begin, end - begin);
        z_stream z{};
        if (deflateInit2(&z, deflate_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
        const std::size_t primed = std::min<std::size_t>(begin, 32768);
        if (primed > 0 && deflateSetDictionary(&z, whole.data() + begin - primed, static_cast<uInt>(primed)) != Z_OK) {
            deflateEnd(&z);
            return;
        }
        // Fed in slices a 32-bit count holds, drained a block at a time.
        std::vector<unsigned char>& into = out_pieces[k];
        const int last_flush = k + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t at = begin;
        unsigned char block[1 << 16];
        for (;;) {
            if (z.avail_in == 0 && at < end) {
                const std::size_t slice = std::min<std::size_t>(end - at, std::size_t{1} << 30);
                z.next_in = whole.data() + at;
                z.avail_in = static_cast<uInt>(slice);
                at += slice;
            }
            const int flush = at == end ? last_flush : Z_NO_FLUSH;
            z.next_out = block;
            z.avail_out = sizeof block;
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR)
                break;
            into.insert(into.end(), block, block + (sizeof block - z.avail_out));
            if (flush == Z_FINISH && status == Z_STREAM_END) {
                ok[k] = 1;
                break;
            }
            if (flush == Z_SYNC_FLUSH && z.avail_in == 0 && z.avail_out != 0) {
                ok[k] = 1;
                break;
            }
        }
        deflateEnd(&z);
    };
    // Each thread takes the next piece not taken.
    std::atomic<std::size_t> next{0};
    auto deflate_pieces = [&] {
        for (std::size_t k; (k = next++) < pieces;)
            deflate_piece(k);
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < std::min<std::size_t>(threads, pieces); ++t) {
        try {
            workers.emplace_back(deflate_pieces);
        } catch (const std::system_error&) {
            break; // fewer threads then
        }
    }
    deflate_pieces();
    for (std::thread& t : workers)
        t.join();
    for (int piece_ok : ok)
        if (!piece_ok)
            return false;
    compressed = {0x78, 0x9C}; // deflate, a 32 KiB window, the default level
    for (const auto& piece : out_pieces)
        compressed.insert(compressed.end(), piece.begin(), piece.end());
    unsigned char adler[4];
    uLong checksum = checksums[0];
    for (std::size_t k = 1; k < pieces; ++k)
        checksum = adler32_combine(checksum, checksums[k],
                                   static_cast<z_off_t>(std::min(size, (k + 1) * piece_bytes) - k * piece_bytes));
    put_u32(adler, static_cast<std::uint32_t>(checksum));
    compressed.insert(compressed.end(), adler, adler + 4);
    for (std::size_t at = 0; at < compressed.size(); at += idat_bytes)
        if (!chunk("IDAT", compressed.data() + at, std::min(idat_bytes, compressed.size() - at)))
            return false;
    return true;
}

bool PngWriter::finish()
{
    good = good && (in_pieces ? deflate_in_pieces() : deflate_into_chunks(nullptr, 0, true));
    good = good && chunk("IEND", nullptr, 0);
    return good;
}
