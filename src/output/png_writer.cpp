// The PNG writer over zlib's deflate.
#include "output/png_writer.h"
#include "work_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <zlib.h>

namespace {

unsigned char paeth(unsigned char a, unsigned char b, unsigned char c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One filter type's bytes of a row, from the row above it (unfiltered). A
// loop of its own for each type, so that the compiler can do many bytes at
// once; the first pixel has no left neighbour, a pixel's bytes back (two for
// 16-bit grey, three for 8-bit RGB, four for a map tile's RGBA).
template <std::size_t pixel_bytes>
void filter_with(unsigned type, const unsigned char* row, const unsigned char* above, std::size_t n,
                 unsigned char* into)
{
    const std::size_t first = std::min(n, pixel_bytes);
    switch (type) {
    case 1:
        for (std::size_t i = 0; i < first; ++i)
            into[i] = row[i];
        for (std::size_t i = first; i < n; ++i)
            into[i] = static_cast<unsigned char>(row[i] - row[i - pixel_bytes]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            into[i] = static_cast<unsigned char>(row[i] - above[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < first; ++i)
            into[i] = static_cast<unsigned char>(row[i] - above[i] / 2);
        for (std::size_t i = first; i < n; ++i)
            into[i] = static_cast<unsigned char>(row[i] - (row[i - pixel_bytes] + above[i]) / 2);
        break;
    case 4:
        for (std::size_t i = 0; i < first; ++i)
            into[i] = static_cast<unsigned char>(row[i] - above[i]); // Paeth of (0, b, 0) is b
        for (std::size_t i = first; i < n; ++i)
            into[i] = static_cast<unsigned char>(
                row[i] - paeth(row[i - pixel_bytes], above[i], above[i - pixel_bytes]));
        break;
    default: std::memcpy(into, row, n); break;
    }
}

// Compressed bytes go out in IDAT chunks of about this size.
constexpr std::size_t idat_bytes = std::size_t{1} << 16;

// The compression level of heights: zlib's default, as libpng writes; the
// lower levels left heightmaps filtered row by row up to half as large
// again (the guide's speed page has the figures).
constexpr int deflate_level = 6;

// A picture's level: its shaded colours deflate slower than heights, and
// it is looked at rather than kept (the guide's formats page has the
// figures).
constexpr int picture_level = 1;

// How deflate looks for matches: a level, and the limits deflateTune sets
// for it where they are not the level's own (chain 0: the level's).
struct Search {
    int level;
    int good = 0, lazy = 0, nice = 0, chain = 0;
};

// Heights whose filtered rows are noise (rough ground, the last bits of
// measured heights) leave deflate little but short matches, and at level 6
// it walks long hash chains for nearly every byte looking for longer ones;
// this quick search (level 3's one greedy match a byte, through chains of
// 40, the strings of matches up to 16 bytes kept for later ones) takes a
// fraction of that time there for a few per cent more bytes. Where the rows
// repeat, the long matches level 6 finds are worth its time, and it finds
// them soon. (The guide's speed page has the figures.)
constexpr Search quick_search{3, 4, 16, 258, 40};

// A raw deflate stream (no zlib header) with a search of its own.
class Deflater {
public:
    explicit Deflater(const Search& search)
    {
        open = deflateInit2(&z, search.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        ok = open &&
             (search.chain == 0 || deflateTune(&z, search.good, search.lazy, search.nice, search.chain) == Z_OK);
    }
    ~Deflater()
    {
        if (open)
            deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `size` bytes more deflated onto `into`, ended by `flush` (Z_BLOCK: a
    // block ended, more to come; Z_SYNC_FLUSH: the same on a byte boundary;
    // Z_FINISH: the final block); false if zlib fails.
    bool add(const unsigned char* data, std::size_t size, int flush, std::vector<unsigned char>& into)
    {
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(size); // a piece is at most 256 KiB
        unsigned char block[1 << 16];
        while (ok) {
            z.next_out = block;
            z.avail_out = sizeof block;
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR)
                return ok = false;
            into.insert(into.end(), block, block + (sizeof block - z.avail_out));
            if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0)
                return true;
        }
        return false;
    }

private:
    z_stream z{};
    bool open = false, ok = false;
};

// A piece of heights' filtered rows deflated onto `into`, ended by `flush`:
// its first 16 KiB by the quick search, ended as a block; where that left
// them at more than a fifth of their size (noise: rows that repeat come out
// far smaller) the rest follows by the same search, else the whole piece is
// deflated again at level 6. A test of the bytes alone, so the choice is
// the same at any -j and on any machine.
bool deflate_heights(const unsigned char* data, std::size_t size, int flush, std::vector<unsigned char>& into)
{
    const std::size_t sample = std::min<std::size_t>(size, std::size_t{1} << 14);
    {
        Deflater quick(quick_search);
        if (!quick.add(data, sample, sample == size ? flush : Z_BLOCK, into))
            return false;
        if (5 * into.size() > sample)
            return sample == size || quick.add(data + sample, size - sample, flush, into);
    }
    into.clear();
    return Deflater(Search{deflate_level}).add(data, size, flush, into);
}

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

namespace {

// The rows of an image larger than a piece are deflated in pieces, about a
// 64th of the image each, from 64 KiB to 256 KiB: the size depends on the
// image alone, never on the threads (the guide's speed page has the
// figures the sizes were chosen by).
std::size_t piece_size_for(std::size_t image_bytes)
{
    std::size_t piece = std::size_t{1} << 16;
    while (piece < (std::size_t{1} << 18) && 64 * piece < image_bytes)
        piece *= 2;
    return piece;
}

void filter_with(std::size_t pixel_bytes, unsigned type, const unsigned char* row, const unsigned char* above,
                 std::size_t n, unsigned char* into)
{
    if (pixel_bytes == 3)
        filter_with<3>(type, row, above, n, into);
    else if (pixel_bytes == 4)
        filter_with<4>(type, row, above, n, into);
    else
        filter_with<2>(type, row, above, n, into);
}

} // namespace

void filter_row(PngFilter filter, const unsigned char* row, const unsigned char* above, std::size_t bytes,
                unsigned char* into, std::vector<unsigned char>& trial, std::size_t pixel_bytes)
{
    if (filter != PngFilter::adaptive) {
        into[0] = static_cast<unsigned char>(filter);
        filter_with(pixel_bytes, static_cast<unsigned>(filter), row, above, bytes, into + 1);
        return;
    }
    // As libpng chooses: the type whose bytes, read as signed, sum smallest.
    trial.resize(bytes);
    std::uint64_t best = ~std::uint64_t{0};
    for (unsigned type = 0; type <= 4; ++type) {
        filter_with(pixel_bytes, type, row, above, bytes, trial.data());
        std::uint64_t sum = 0;
        for (unsigned char v : trial)
            sum += v < 128 ? v : 256 - v;
        if (sum < best) {
            best = sum;
            into[0] = static_cast<unsigned char>(type);
            std::memcpy(into + 1, trial.data(), bytes);
        }
    }
}

void filter_piece(PngFilter filter, const unsigned char* rows, std::size_t count, std::size_t row_bytes,
                  std::size_t pixel_bytes, unsigned char* into)
{
    const std::vector<unsigned char> zeros(count > 0 ? row_bytes : 0, 0);
    std::vector<unsigned char> trial;
    for (std::size_t r = 0; r < count; ++r)
        filter_row(filter, rows + r * row_bytes, r == 0 ? zeros.data() : rows + (r - 1) * row_bytes, row_bytes,
                   into + r * (row_bytes + 1), trial, pixel_bytes);
}

PngWriter::PngWriter(std::streambuf& out, std::uint32_t rows, std::uint32_t columns, unsigned threads, PngFilter filter,
                     PngPixels pixels)
    : out(out), rows(rows), columns(columns), pixel_bytes(pixels == PngPixels::rgb8 ? 3 : 2),
      level(pixels == PngPixels::rgb8 ? picture_level : deflate_level), filter(filter),
      stream(std::make_unique<Stream>())
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    good = out.sputn(reinterpret_cast<const char*>(signature), 8) == 8;
    unsigned char header[13];
    put_u32(header, columns);
    put_u32(header + 4, rows);
    const bool rgb = pixels == PngPixels::rgb8;
    header[8] = rgb ? 8 : 16; // bits per sample
    header[9] = rgb ? 2 : 0;  // RGB, or greyscale
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering, one filter type per row
    header[12] = 0; // not interlaced
    good = good && chunk("IHDR", header, sizeof header);
    // The transparent value: grey 0, no elevation; or black, which no
    // picture's post takes (see the picture's writer).
    const unsigned char transparent[6] = {0, 0, 0, 0, 0, 0};
    good = good && chunk("tRNS", transparent, rgb ? 6 : 2);
    stream->open = deflateInit(&stream->z, level) == Z_OK;
    good = good && stream->open;
    const std::size_t row_bytes = pixel_bytes * static_cast<std::size_t>(columns);
    current.resize(row_bytes);
    above.assign(row_bytes, 0); // the row above the first is zeros
    filtered.resize(row_bytes + 1);
    compressed.reserve(idat_bytes + (idat_bytes >> 2));
    const std::size_t image_bytes = static_cast<std::size_t>(rows) * (row_bytes + 1);
    piece_bytes = piece_size_for(image_bytes);
    in_pieces = image_bytes > piece_bytes && row_bytes > 0;
    if (in_pieces) {
        const std::size_t piece_count = (image_bytes + piece_bytes - 1) / piece_bytes;
        pieces = std::make_unique<Pieces>(static_cast<unsigned>(std::min<std::size_t>(threads, piece_count)), level);
        gathered.reserve(rows_a_piece() * row_bytes);
        // Deflate, a 32 KiB window, and the level's class, as zlib writes
        // them (the second byte makes the pair a multiple of 31).
        compressed = {0x78, static_cast<unsigned char>(level < 2 ? 0x01 : level < 6 ? 0x5E : level == 6 ? 0x9C : 0xDA)};
    }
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
    unsigned char* into = current.data();
    if (in_pieces) { // gathered unfiltered: the piece's task filters its rows
        if (gathered.size() == rows_a_piece() * current.size() && !send_piece(false))
            return good = false;
        gathered.resize(gathered.size() + current.size());
        into = gathered.data() + gathered.size() - current.size();
    }
    for (std::size_t j = 0; j < columns; ++j) {
        into[2 * j] = static_cast<unsigned char>(values[j] >> 8); // PNG samples are big-endian
        into[2 * j + 1] = static_cast<unsigned char>(values[j]);
    }
    return in_pieces || filtered_row();
}

// Whole rows a piece: as many as its size holds, and at least a few, so
// that most rows of a wide image still have the row above them in their
// piece.
std::size_t PngWriter::rows_a_piece() const
{
    return std::max<std::size_t>(4, piece_bytes / (current.size() + 1));
}

bool PngWriter::filtered_row()
{
    filter_row(filter, current.data(), above.data(), current.size(), filtered.data(), trial, pixel_bytes);
    above.swap(current);
    return good = take_filtered(filtered.data(), filtered.size());
}

// Filtered bytes of an image of one piece into the stream, deflated as they
// come.
bool PngWriter::take_filtered(const unsigned char* p, std::size_t size)
{
    return deflate_into_chunks(p, size, false);
}

// Rows of an image larger than a piece become one zlib stream made of
// pieces of whole rows, as a parallel gzip makes them: each piece filtered
// and deflated on its own, a raw deflate ended with a sync flush on a byte
// boundary, the last with the final block; the zlib header before them and
// the Adler-32 of all the bytes after. A piece is made as soon as the next
// one starts, by a pool of threads, and written out in order while later
// rows still come; at most twice the threads' pieces are held at once.
struct PngWriter::Pieces {
    struct Piece {
        std::vector<unsigned char> data, deflated;
        std::function<bool(std::vector<unsigned char>&)> make; // its data, where it is made on the pool
        bool last = false, ok = false;
        uLong adler = 0;
        std::size_t length = 0; // of its data
        std::unique_ptr<PoolTask> deflating;
    };

    Pieces(unsigned threads, int level)
        : in_flight_at_most(2 * std::max(1u, threads)), helpers(std::max(1u, threads) - 1), level(level)
    {
    }

    // A piece to deflate; take_done() has made room for it.
    void add(Piece piece)
    {
        queue.push_back(std::make_unique<Piece>(std::move(piece)));
        Piece* added = queue.back().get();
        added->deflating = std::make_unique<PoolTask>([added, this] {
            if (!added->make || added->make(added->data))
                deflate_piece(*added, level);
        });
        added->deflating->start(helpers);
    }

    // The pieces deflated, in order, to `emit`; `all`: every one (those no
    // helper has begun deflated here), else those done and, while the
    // pieces held are as many as may be, the first, so that there is room
    // for the next.
    template <class Emit>
    bool take_done(bool all, Emit emit)
    {
        while (!queue.empty()) {
            if (!all && queue.size() < in_flight_at_most && !queue.front()->deflating->done())
                return true;
            std::unique_ptr<Piece> piece = std::move(queue.front());
            queue.pop_front();
            piece->deflating->finish();
            if (!piece->ok || !emit(*piece))
                return false;
        }
        return true;
    }

    // Every piece not yet taken dropped: those a helper is deflating
    // finished, the others never begun.
    void drop() { queue.clear(); }

private:
    static void deflate_piece(Piece& piece, int level)
    {
        piece.length = piece.data.size();
        piece.adler = adler32_z(adler32(0, nullptr, 0), piece.data.data(), piece.data.size());
        const int last_flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
        piece.ok = level == deflate_level
                       ? deflate_heights(piece.data.data(), piece.data.size(), last_flush, piece.deflated)
                       : Deflater(Search{level}).add(piece.data.data(), piece.data.size(), last_flush, piece.deflated);
        std::vector<unsigned char>().swap(piece.data);
    }

    const std::size_t in_flight_at_most;
    const unsigned helpers; // none: each piece deflated as it comes
    const int level;
    std::deque<std::unique_ptr<Piece>> queue; // in the stream's order
};

// The rows gathered go to the pool, to be filtered and deflated there.
bool PngWriter::send_piece(bool last)
{
    if (!emit_pieces(false))
        return false;
    Pieces::Piece piece;
    piece.last = last;
    const std::size_t row_bytes = current.size(), count = row_bytes > 0 ? gathered.size() / row_bytes : 0;
    piece.make = [rows = std::move(gathered), count, row_bytes, filter = filter,
                  pixel_bytes = pixel_bytes](std::vector<unsigned char>& data) {
        data.resize(count * (row_bytes + 1));
        filter_piece(filter, rows.data(), count, row_bytes, pixel_bytes, data.data());
        return true;
    };
    gathered.clear();
    gathered.reserve(rows_a_piece() * row_bytes);
    pieces->add(std::move(piece));
    return !last || emit_pieces(true);
}

// The pieces deflated so far, in order, into IDAT chunks of a fixed size.
bool PngWriter::emit_pieces(bool all)
{
    return pieces->take_done(all, [&](const Pieces::Piece& piece) {
        compressed.insert(compressed.end(), piece.deflated.begin(), piece.deflated.end());
        checksum = pieces_emitted++ == 0 ? piece.adler
                                         : adler32_combine(checksum, piece.adler, static_cast<z_off_t>(piece.length));
        return emit_chunks(false);
    });
}

// Whole IDAT chunks of the stream so far; with `last`, the rest too.
bool PngWriter::emit_chunks(bool last)
{
    std::size_t at = 0;
    for (; compressed.size() - at >= idat_bytes; at += idat_bytes)
        if (!chunk("IDAT", compressed.data() + at, idat_bytes))
            return false;
    if (last && at < compressed.size()) {
        if (!chunk("IDAT", compressed.data() + at, compressed.size() - at))
            return false;
        at = compressed.size();
    }
    compressed.erase(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool PngWriter::made_rows(const RowMaker& make)
{
    if (!good)
        return false;
    const std::size_t row_bytes = current.size() + 1;
    if (!in_pieces) {
        std::vector<unsigned char> all(rows * row_bytes);
        return good = make(0, rows, all.data()) && take_filtered(all.data(), all.size());
    }
    // Pieces of whole rows, none primed, the last ending in the final
    // block: the stream row() makes of the same rows.
    const std::size_t per_piece = rows_a_piece();
    for (std::size_t first = 0; first < rows; first += per_piece) {
        if (!emit_pieces(false)) {
            pieces->drop(); // none may run once `make` is gone
            return good = false;
        }
        const std::size_t count = std::min(per_piece, rows - first);
        Pieces::Piece piece;
        piece.last = first + count == rows;
        piece.make = [&make, first, count, row_bytes](std::vector<unsigned char>& data) {
            data.resize(count * row_bytes);
            return make(first, count, data.data());
        };
        pieces->add(std::move(piece));
    }
    final_piece_sent = true;
    if (!emit_pieces(true)) {
        pieces->drop();
        return good = false;
    }
    return true;
}

bool PngWriter::made_values(const ValueMaker& make)
{
    if (!good)
        return false;
    if (!in_pieces) { // a few rows: made at once, then each as row() takes it
        std::vector<std::uint16_t> values(rows * columns);
        if (!make(0, rows, values.data()))
            return good = false;
        for (std::size_t r = 0; r < rows; ++r)
            if (!row(values.data() + r * columns))
                return false;
        return true;
    }
    const std::size_t row_bytes = current.size();
    return made_rows([&](std::size_t first, std::size_t count, unsigned char* into) {
        // The values made big-endian where they stand, then filtered as
        // send_piece() filters the rows row() gathers.
        std::vector<std::uint16_t> values(count * columns);
        if (!make(first, count, values.data()))
            return false;
        auto* bytes = reinterpret_cast<unsigned char*>(values.data());
        for (std::size_t j = 0; j < values.size(); ++j) {
            const std::uint16_t v = values[j];
            bytes[2 * j] = static_cast<unsigned char>(v >> 8);
            bytes[2 * j + 1] = static_cast<unsigned char>(v);
        }
        filter_piece(filter, bytes, count, row_bytes, pixel_bytes, into);
        return true;
    });
}

bool PngWriter::finish_pieces()
{
    if (!final_piece_sent && !send_piece(true))
        return false;
    unsigned char adler[4];
    put_u32(adler, static_cast<std::uint32_t>(checksum));
    compressed.insert(compressed.end(), adler, adler + 4);
    return emit_chunks(true);
}

bool PngWriter::finish()
{
    good = good && (in_pieces ? finish_pieces() : deflate_into_chunks(nullptr, 0, true));
    good = good && chunk("IEND", nullptr, 0);
    return good;
}
