// The PNG writer over zlib's deflate.
#include "png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

PngWriter::PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns)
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
    good = deflate_into_chunks(filtered.data(), filtered.size(), false);
    return good;
}

bool PngWriter::finish()
{
    good = good && deflate_into_chunks(nullptr, 0, true);
    good = good && chunk("IEND", nullptr, 0);
    return good;
}
