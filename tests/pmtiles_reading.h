// Reading a PMTiles v3 file back by the format's own rules, for the tests:
// its header field by field, its directories gunzipped and decoded, the
// leaf directories followed, each tile id's bytes.
#ifndef QUORVEL_TESTS_PMTILES_READING_H
#define QUORVEL_TESTS_PMTILES_READING_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

namespace testing_support {

// Decodes a whole archive held in one string and hands back copies, so nothing is shared between
// calls. read_pmtiles is the way in: it takes the header first, since the header's offsets locate
// the root directory and the metadata, then walks the directories recursively until it reaches
// tiles. Every directory passes through gunzip before its numbers are decoded. Malformed input
// ends in an exception, either a runtime_error thrown here or an out_of_range from at() or
// substr().
inline std::string gunzip(const std::string& in)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a bare zlib stream fails
    // in inflate.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        throw std::runtime_error("inflateInit2");
    std::string out;
    char chunk[1 << 15];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        // Appended before r is tested, because the call that returns Z_STREAM_END usually delivers
        // the last bytes too. A truncated stream ends the loop with Z_BUF_ERROR once no progress
        // is possible.
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Input left over means something follows the stream, even a second gzip member, and is
    // refused.
    if (r != Z_STREAM_END || z.avail_in != 0)
        throw std::runtime_error("not one whole gzip stream");
    return out;
}

struct PmtilesHeader {
    std::string magic;
    int version = 0;
    std::uint64_t root_offset = 0, root_length = 0, metadata_offset = 0, metadata_length = 0, leaves_offset = 0,
                  leaves_length = 0, data_offset = 0, data_length = 0, addressed = 0, entries = 0, contents = 0;
    int clustered = 0, internal_compression = 0, tile_compression = 0, tile_type = 0, min_zoom = 0, max_zoom = 0;
    std::int32_t min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;
    int center_zoom = 0;
    std::int32_t center_lon = 0, center_lat = 0;
};

inline std::uint64_t little_endian(const std::string& b, std::size_t at, int n)
{
    std::uint64_t v = 0;
    // Starts from the highest byte: 34 12 (hex) with n = 2 gives 0x12, then 0x1234.
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

inline PmtilesHeader pmtiles_header(const std::string& f)
{
    PmtilesHeader h;
    h.magic = f.substr(0, 7);
    h.version = static_cast<unsigned char>(f.at(7));
    // The order here is the file's order: entry i is read at 8 + 8 * i, so the last ends at byte
    // 95 and the single bytes start at 96.
    std::uint64_t* fields[] = {&h.root_offset, &h.root_length,   &h.metadata_offset, &h.metadata_length,
                               &h.leaves_offset, &h.leaves_length, &h.data_offset,     &h.data_length,
                               &h.addressed,   &h.entries,       &h.contents};
    for (std::size_t i = 0; i < 11; ++i)
        *fields[i] = little_endian(f, 8 + 8 * i, 8);
    int* bytes[] = {&h.clustered, &h.internal_compression, &h.tile_compression, &h.tile_type, &h.min_zoom, &h.max_zoom};
    for (std::size_t i = 0; i < 6; ++i)
        *bytes[i] = static_cast<unsigned char>(f.at(96 + i));
    // Going through 32 unsigned bits keeps the sign: ff ff ff ff becomes -1.
    auto i32 = [&](std::size_t at) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(f, at, 4))); };
    h.min_lon = i32(102);
    h.min_lat = i32(106);
    h.max_lon = i32(110);
    h.max_lat = i32(114);
    h.center_zoom = static_cast<unsigned char>(f.at(118));
    h.center_lon = i32(119);
    h.center_lat = i32(123);
    return h;
}

struct PmtilesEntry {
    std::uint64_t id = 0, offset = 0, length = 0, run = 0;
};

// The entry count comes first, then all ids, all runs, all lengths and all offsets, so the four
// loops must stay separate and in this order.
inline std::vector<PmtilesEntry> pmtiles_directory(const std::string& gzipped)
{
    const std::string d = gunzip(gzipped);
    std::size_t at = 0;
    // Seven bits a byte, lowest first, the high bit meaning more follow: ac 02 is 44 + (2 << 7) =
    // 300.
    auto varint = [&] {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = static_cast<unsigned char>(d.at(at++));
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80))
                return v;
        }
    };
    std::vector<PmtilesEntry> e(varint());
    std::uint64_t id = 0;
    // Ids are stored as differences: 5, 1, 3 give 5, 6, 9.
    for (auto& x : e)
        x.id = id += varint();
    for (auto& x : e)
        x.run = varint();
    for (auto& x : e)
        x.length = varint();
    for (std::size_t i = 0; i < e.size(); ++i) {
        const std::uint64_t v = varint();
        if (v == 0 && i == 0)
            throw std::runtime_error("the first offset is 'after the previous'");
        // Zero means straight after the previous entry; other values are the offset plus one, so 1
        // means offset 0.
        e[i].offset = v == 0 ? e[i - 1].offset + e[i - 1].length : v - 1;
    }
    if (at != d.size())
        throw std::runtime_error("bytes after the directory");
    return e;
}

// Every tile id the file addresses, with its bytes, through the leaves; and
// how many leaf directories were read.
struct PmtilesContents {
    PmtilesHeader header;
    std::vector<PmtilesEntry> root;
    std::map<std::uint64_t, std::string> tiles;
    std::vector<PmtilesEntry> tile_entries; // the entries of tiles, in order
    int leaves = 0;
    std::string metadata; // the JSON, gunzipped
};

inline PmtilesContents read_pmtiles(const std::string& f)
{
    PmtilesContents c;
    c.header = pmtiles_header(f);
    const PmtilesHeader& h = c.header;
    c.root = pmtiles_directory(f.substr(h.root_offset, h.root_length));
    c.metadata = gunzip(f.substr(h.metadata_offset, h.metadata_length));
    // The lambda receives itself as self because it cannot name itself while its type is being
    // deduced.
    auto visit = [&](auto& self, const std::vector<PmtilesEntry>& dir) -> void {
        for (const PmtilesEntry& e : dir) {
            // A run of 0 marks a leaf directory, whose offset counts from the leaves section and
            // not from the tile data.
            if (e.run == 0) {
                ++c.leaves;
                self(self, pmtiles_directory(f.substr(h.leaves_offset + e.offset, e.length)));
                continue;
            }
            c.tile_entries.push_back(e);
            // Checked because substr would silently return fewer bytes at the end of the file.
            if (e.offset + e.length > h.data_length)
                throw std::runtime_error("a tile past the tile data");
            // One entry can serve consecutive ids: id 10 with run 3 fills 10, 11 and 12 with the
            // same bytes.
            for (std::uint64_t k = 0; k < e.run; ++k)
                c.tiles[e.id + k] = f.substr(h.data_offset + e.offset, e.length);
        }
    };
    visit(visit, c.root);
    return c;
}

} // namespace testing_support

#endif
