// PMTiles v3 written by the program: the 127-byte header, the root
// directory, the JSON metadata, the leaf directories and the tile data, in
// that order, the tile data clustered by tile id, identical tiles stored
// once. Directories and metadata are gzip-compressed.
#include "output/tiles/pmtiles.h"
#include "output/tiles/tile_set.h"
#include "output/tiles/tile_spool.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/image_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

std::uint64_t pmtiles_tile_id(int z, std::uint32_t x, std::uint32_t y)
{
    // The tiles of zooms 0 to z - 1: (4^z - 1) / 3.
    const std::uint64_t before = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    std::uint64_t d = 0;
    for (std::uint64_t s = (std::uint64_t{1} << z) >> 1; s > 0; s >>= 1) {
        const std::uint64_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        // Into the quadrant's own frame: the bit just read dropped, the
        // quadrant turned as the curve turns there.
        x &= static_cast<std::uint32_t>(s - 1);
        y &= static_cast<std::uint32_t>(s - 1);
        if (ry == 0) {
            if (rx == 1) {
                x = static_cast<std::uint32_t>(s - 1) - x;
                y = static_cast<std::uint32_t>(s - 1) - y;
            }
            std::swap(x, y);
        }
    }
    return before + d;
}

std::string gzip_bytes(std::span<const unsigned char> bytes)
{
    z_stream z{};
    // 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    // Without a header of our own zlib writes the system it was built for
    // (Unix, Windows) into the gzip header: a fixed one instead.
    gz_header header{};
    header.time = 0;
    header.os = 255;
    deflateSetHeader(&z, &header);
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END)
        throw std::bad_alloc();
    return out;
}

namespace {

std::span<const unsigned char> as_bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Entry {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t run = 0; // 0: a leaf directory's entry
};

void varint(std::string& out, std::uint64_t v)
{
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// A directory: the count, then the ids as differences, the run lengths, the
// lengths and the offsets (plus one, or 0 for "right after the previous
// entry's bytes"), each column after the other, gzip-compressed.
std::string directory(std::span<const Entry> entries)
{
    std::string out;
    varint(out, entries.size());
    std::uint64_t last = 0;
    for (const Entry& e : entries) {
        varint(out, e.id - last);
        last = e.id;
    }
    for (const Entry& e : entries)
        varint(out, e.run);
    for (const Entry& e : entries)
        varint(out, e.length);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length)
            varint(out, 0);
        else
            varint(out, e.offset + 1);
    }
    return gzip_bytes(as_bytes(out));
}

// The root directory and the leaf directories' bytes: the root alone while
// it fits in the first fetch beside the header; otherwise leaves of more and
// more entries until the root of their entries fits.
std::pair<std::string, std::string> directories(const std::vector<Entry>& entries)
{
    constexpr std::size_t room = pmtiles_first_fetch - pmtiles_header_bytes;
    std::string root = directory(entries);
    if (root.size() <= room)
        return {root, ""};
    double leaf_size = std::max(4096.0, static_cast<double>(entries.size()) / 3500);
    for (;;) {
        const std::size_t per_leaf = static_cast<std::size_t>(leaf_size);
        std::string leaves;
        std::vector<Entry> root_entries;
        for (std::size_t i = 0; i < entries.size(); i += per_leaf) {
            const std::size_t n = std::min(per_leaf, entries.size() - i);
            const std::string leaf = directory(std::span<const Entry>(entries).subspan(i, n));
            root_entries.push_back({entries[i].id, leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
            leaves += leaf;
        }
        root = directory(root_entries);
        if (root.size() <= room)
            return {root, leaves};
        leaf_size *= 1.2;
    }
}

// JSON text: numbers as the shortest text that reads back as the same
// double, whatever the locale; strings with their quotes and controls escaped.
void json_number(std::string& out, double v)
{
    out += number_text(v);
}

void json_string(std::string& out, const std::string& s)
{
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The metadata's keys, in one order: texts, numbers, then arrays of numbers.
std::string metadata(const TileSetInfo& info)
{
    std::string j;
    auto key = [&j](const char* name) {
        j += j.empty() ? "{\"" : ",\"";
        j += name;
        j += "\":";
    };
    const std::pair<const char*, std::string> texts[] = {
        {"name", info.name}, {"description", info.description}, {"format", "png"}, {"encoding", info.encoding}};
    for (const auto& [name, text] : texts) {
        key(name);
        json_string(j, text);
    }
    const std::pair<const char*, double> numbers[] = {
        {"tilesize", info.tile_size}, {"minzoom", info.min_zoom}, {"maxzoom", info.max_zoom}};
    for (const auto& [name, number] : numbers) {
        key(name);
        json_number(j, number);
    }
    const std::pair<const char*, std::vector<double>> arrays[] = {
        {"bounds", {info.west, info.south, info.east, info.north}},
        {"center", {info.center_longitude, info.center_latitude, static_cast<double>(info.center_zoom)}}};
    for (const auto& [name, array] : arrays) {
        key(name);
        j += '[';
        for (double v : array) {
            json_number(j, v);
            j += ',';
        }
        j.back() = ']';
    }
    return j + '}';
}

void put(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Degrees as the header holds them: ten-millionths, rounded.
std::uint64_t e7(double degrees)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(degrees * 1e7)));
}

class PmtilesWriter : public TileSetWriter {
public:
    explicit PmtilesWriter(const std::string& name) : out_buffer(new char[block]), file(0), spool(name, 1)
    {
        std::string why;
        if (!file.open(name, out_buffer.get(), block, why))
            throw Failure(name + ": cannot be written (" + why + ")");
    }

    void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> png) override
    {
        if (z < 0 || z > 26)
            throw Failure(spool.name() + ": zoom " + std::to_string(z) + " is beyond what tile ids address");
        spool.add(z, x, y, png, pmtiles_tile_id(z, x, y));
    }

    void finish(const TileSetInfo& info) override
    {
        std::vector<SpooledTile>& tiles = spool.sorted();
        // Each distinct content once, in the order of its first tile id; a
        // tile found again (same hash, same bytes) points at the first.
        std::vector<std::size_t> content_of(tiles.size());
        std::vector<std::uint64_t> content_offset;
        std::vector<std::size_t> content_tile; // the first tile holding it
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
        std::vector<unsigned char> bytes, other;
        std::uint64_t data_length = 0;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            std::vector<std::size_t>& same_hash = by_hash[tiles[i].hash];
            std::size_t found = content_offset.size();
            if (!same_hash.empty()) {
                spool.read(tiles[i], bytes);
                for (std::size_t c : same_hash) {
                    const SpooledTile& first = tiles[content_tile[c]];
                    if (first.length != tiles[i].length)
                        continue;
                    spool.read(first, other);
                    if (other == bytes) {
                        found = c;
                        break;
                    }
                }
            }
            if (found == content_offset.size()) {
                same_hash.push_back(found);
                content_offset.push_back(data_length);
                content_tile.push_back(i);
                data_length += tiles[i].length;
            }
            content_of[i] = found;
        }
        // Consecutive ids of one content are one entry and its run.
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            if (!entries.empty() && content_of[i] == content_of[i - 1] &&
                entries.back().id + entries.back().run == tiles[i].key) {
                ++entries.back().run;
                continue;
            }
            entries.push_back({tiles[i].key, content_offset[content_of[i]], tiles[i].length, 1});
        }
        const auto [root, leaves] = directories(entries);
        const std::string meta = gzip_bytes(as_bytes(metadata(info)));

        const std::uint64_t root_at = pmtiles_header_bytes, meta_at = root_at + root.size(),
                            leaves_at = meta_at + meta.size(), data_at = leaves_at + leaves.size();
        std::string h = "PMTiles";
        h += static_cast<char>(3);
        // The sections' offsets and lengths; the counts of addressed tiles,
        // of tile entries and of tile contents.
        for (std::uint64_t v : std::initializer_list<std::uint64_t>{
                 root_at, root.size(), meta_at, meta.size(), leaves_at, leaves.size(), data_at, data_length,
                 tiles.size(), entries.size(), content_offset.size()})
            put(h, v, 8);
        // Clustered; internal compression gzip; tile compression none (PNG
        // is compressed); tile type PNG; the zooms.
        for (std::uint64_t v : std::initializer_list<std::uint64_t>{
                 1, 2, 1, 2, static_cast<std::uint64_t>(info.min_zoom), static_cast<std::uint64_t>(info.max_zoom)})
            put(h, v, 1);
        for (double degrees : {info.west, info.south, info.east, info.north})
            put(h, e7(degrees), 4);
        put(h, static_cast<std::uint64_t>(info.center_zoom), 1);
        put(h, e7(info.center_longitude), 4);
        put(h, e7(info.center_latitude), 4);

        std::streambuf& out = *file.bytes();
        auto write = [&](const char* p, std::size_t n) {
            errno = 0;
            if (out.sputn(p, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n))
                fail(errno);
        };
        const std::string* parts[] = {&h, &root, &meta, &leaves};
        for (const std::string* part : parts)
            write(part->data(), part->size());
        for (std::size_t tile : content_tile) {
            spool.read(tiles[tile], bytes);
            write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        if (!file.commit())
            fail(errno);
    }

private:
    [[noreturn]] void fail(int cause)
    {
        const std::string name = spool.name();
        file.abandon();
        tiles_failed(name, std::strerror(cause ? cause : EIO));
    }

    static constexpr std::size_t block = std::size_t{1} << 20;
    std::unique_ptr<char[]> out_buffer;
    ImageFile file;
    TileSpool spool;
};

} // namespace

std::unique_ptr<TileSetWriter> open_pmtiles(const std::filesystem::path& path)
{
    return std::make_unique<PmtilesWriter>(name_of(path));
}
