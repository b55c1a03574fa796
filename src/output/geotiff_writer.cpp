// The GeoTIFF writer over zlib's deflate. TIFF is written little-endian
// ("II") whatever the machine: every number goes out byte by byte.
#include "output/geotiff_writer.h"
#include "raster/bands.h"
#include "text.h"
#include "platform/file_names.h"
#include "platform/image_file.h"
#include "work_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <system_error>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

// zlib's level for the tiles: a few per cent more bytes than GDAL's default
// 6 in a fraction of the time (the README's speed section has the figures).
constexpr int deflate_level = 4;

// A grid over this many posts on a side gets overviews.
constexpr std::size_t overviews_above = 1024;

// The ghost area GDAL writes after the header of a cloud-optimised GeoTIFF,
// declaring what its readers may rely on: each tile preceded by its size
// and followed by its last four bytes again.
constexpr char structural_metadata[] = "LAYOUT=IFDS_BEFORE_DATA\n"
                                       "BLOCK_ORDER=ROW_MAJOR\n"
                                       "BLOCK_LEADER=SIZE_AS_UINT4\n"
                                       "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\n"
                                       "KNOWN_INCOMPATIBLE_EDITION=NO\n";

// TIFF's field types and their sizes.
enum : std::uint16_t { ascii = 2, short_type = 3, long_type = 4, double_type = 12, long8 = 16 };
std::size_t type_size(std::uint16_t type)
{
    switch (type) {
    case ascii: return 1;
    case short_type: return 2;
    case long_type: return 4;
    default: return 8;
    }
}

void put(std::vector<unsigned char>& into, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t k = 0; k < bytes; ++k)
        into.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// One IFD entry, its values as they go into the file.
struct Entry {
    std::uint16_t tag, type;
    std::uint64_t count;
    std::vector<unsigned char> value;
};

Entry numbers(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& values)
{
    Entry e{tag, type, values.size(), {}};
    for (std::uint64_t v : values)
        put(e.value, v, type_size(type));
    return e;
}

Entry doubles(std::uint16_t tag, const std::vector<double>& values)
{
    Entry e{tag, double_type, values.size(), {}};
    for (double v : values)
        put(e.value, std::bit_cast<std::uint64_t>(v), 8);
    return e;
}

Entry text(std::uint16_t tag, const std::string& s)
{
    Entry e{tag, ascii, s.size() + 1, {s.begin(), s.end()}};
    e.value.push_back(0);
    return e;
}

// An IFD's bytes at file offset `at`: its entries, the offset of the next
// IFD, then the values too long for an entry, each on an even offset.
std::vector<unsigned char> ifd_bytes(const std::vector<Entry>& entries, std::uint64_t at, std::uint64_t next, bool big)
{
    const std::size_t word = big ? 8 : 4;
    const std::size_t head = big ? 8 : 2, entry_size = big ? 20 : 12;
    std::vector<unsigned char> out, extra;
    put(out, entries.size(), head);
    std::uint64_t extra_at = at + head + entries.size() * entry_size + word;
    for (const Entry& e : entries) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, word);
        if (e.value.size() <= word) {
            out.insert(out.end(), e.value.begin(), e.value.end());
            out.insert(out.end(), word - e.value.size(), 0);
        } else {
            put(out, extra_at + extra.size(), word);
            extra.insert(extra.end(), e.value.begin(), e.value.end());
            if (extra.size() % 2)
                extra.push_back(0);
        }
    }
    put(out, next, word);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// A level of the image: the full resolution (read from the grid) or an
// overview (held).
template <class T>
struct Level {
    std::size_t width, height;
    std::vector<T> samples; // row by row; empty for the full resolution
};

// `count` heights of the grid's row `r` from column `first`, voids as
// NoData and every other height as it is.
void decode(const HeightGrid& grid, std::size_t r, std::size_t first, std::size_t count, std::int16_t* into)
{
    const std::int16_t* row = grid.int16_row(r) + first;
    for (std::size_t j = 0; j < count; ++j)
        into[j] = is_void(row[j]) ? static_cast<std::int16_t>(geotiff_no_data) : row[j];
}

void decode(const HeightGrid& grid, std::size_t r, std::size_t first, std::size_t count, float* into)
{
    const float* row = grid.float_row(r) + first;
    for (std::size_t j = 0; j < count; ++j)
        into[j] = is_void(row[j]) ? static_cast<float>(geotiff_no_data) : row[j];
}

// Row `r` of a level from column `first`: the held samples, or the grid's
// decoded into `scratch`.
template <class T>
const T* row_of(const HeightGrid& grid, const Level<T>& level, std::size_t r, std::size_t first, std::size_t count,
                T* scratch)
{
    if (level.samples.empty()) {
        decode(grid, r, first, count, scratch);
        return scratch;
    }
    return level.samples.data() + r * level.width + first;
}

bool is_no_data(std::int16_t v)
{
    return v == geotiff_no_data;
}
bool is_no_data(float v)
{
    return v == static_cast<float>(geotiff_no_data);
}

// The mean of valid posts whose weights sum to `weight` and whose weighted
// heights sum to `sum`: rounded half up for Int16, as a single-precision
// number for Float32.
std::int16_t mean_of(double sum, double weight, std::int16_t)
{
    return static_cast<std::int16_t>(std::floor(sum / weight + 0.5));
}
float mean_of(double sum, double weight, float)
{
    return static_cast<float>(sum / weight);
}

// Where the posts of a level of n posts fall in the one of m = ceil(n/2)
// below it, along one axis: post k of the smaller covers [k n/m, (k+1) n/m)
// of the larger, as its geotransform places it (the whole extent over m
// posts), so for odd n its footprint straddles a post. Measured in 1/m of a
// post the bounds are whole numbers, and so are the weights: no footprint
// gets a sliver of a neighbour by rounding. At most three posts each.
struct Footprints {
    std::vector<std::size_t> first;             // by k
    std::vector<std::array<unsigned, 3>> weight; // of first, first + 1, first + 2
};

Footprints footprints(std::size_t n, std::size_t m)
{
    Footprints f;
    f.first.resize(m);
    f.weight.assign(m, {0, 0, 0});
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t a = k * n, b = (k + 1) * n; // in 1/m
        f.first[k] = a / m;
        for (std::size_t c = a / m, t = 0; t < 3 && c < n && c * m < b; ++c, ++t)
            f.weight[k][t] = static_cast<unsigned>(std::min(b, (c + 1) * m) - std::max(a, c * m));
    }
    return f;
}

// The overviews of the grid, the largest first: each half the one before,
// rounded up, each post the mean of the valid posts of the one before that
// its footprint covers, weighted by the share it covers, NoData where none
// is valid; the levels as GDAL's average makes them, from the one before.
template <class T>
std::vector<Level<T>> overviews_of(const HeightGrid& grid, unsigned threads)
{
    std::vector<Level<T>> levels;
    if (std::max(grid.columns, grid.rows) <= overviews_above)
        return levels;
    Level<T> full{grid.columns, grid.rows, {}};
    while (true) {
        const Level<T>& from = levels.empty() ? full : levels.back();
        if (std::max(from.width, from.height) <= geotiff_tile)
            break;
        Level<T> to{(from.width + 1) / 2, (from.height + 1) / 2, {}};
        to.samples.resize(to.width * to.height);
        const Footprints across = footprints(from.width, to.width), down = footprints(from.height, to.height);
        std::vector<std::vector<T>> scratch(std::max(1u, threads), std::vector<T>(3 * from.width));
        in_parallel(to.height, threads, [&](std::size_t i, unsigned worker) {
            const T* rows[3] = {nullptr, nullptr, nullptr};
            for (std::size_t t = 0; t < 3; ++t)
                if (down.weight[i][t])
                    rows[t] = row_of(grid, from, down.first[i] + t, 0, from.width, scratch[worker].data() + t * from.width);
            T* out = to.samples.data() + i * to.width;
            for (std::size_t j = 0; j < to.width; ++j) {
                double sum = 0;
                std::uint64_t weight = 0;
                for (std::size_t t = 0; t < 3; ++t) {
                    if (!rows[t])
                        continue;
                    for (std::size_t u = 0; u < 3; ++u) {
                        const std::uint64_t w = std::uint64_t{down.weight[i][t]} * across.weight[j][u];
                        const T v = w ? rows[t][across.first[j] + u] : T{};
                        if (w && !is_no_data(v)) {
                            sum += static_cast<double>(w) * v;
                            weight += w;
                        }
                    }
                }
                out[j] = weight ? mean_of(sum, static_cast<double>(weight), T{}) : static_cast<T>(geotiff_no_data);
            }
        });
        levels.push_back(std::move(to));
    }
    return levels;
}

// A tile row's bytes through TIFF's predictor: for Int16 (2) each sample
// less the one before it, little-endian; for Float32 (3) the samples' bytes
// gathered into planes, the most significant first, then each byte less the
// one before it.
void predicted(const std::int16_t* values, std::size_t n, unsigned char* into)
{
    std::uint16_t before = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(values[i]);
        const auto d = static_cast<std::uint16_t>(v - before);
        into[2 * i] = static_cast<unsigned char>(d);
        into[2 * i + 1] = static_cast<unsigned char>(d >> 8);
        before = v;
    }
}

void predicted(const float* values, std::size_t n, unsigned char* into)
{
    for (std::size_t i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(values[i]);
        into[i] = static_cast<unsigned char>(bits >> 24);
        into[n + i] = static_cast<unsigned char>(bits >> 16);
        into[2 * n + i] = static_cast<unsigned char>(bits >> 8);
        into[3 * n + i] = static_cast<unsigned char>(bits);
    }
    for (std::size_t k = 4 * n - 1; k > 0; --k)
        into[k] = static_cast<unsigned char>(into[k] - into[k - 1]);
}

// A worker's means of deflating a tile.
struct Deflater {
    z_stream z{};
    bool open = false;
    // Room for the most a tile may deflate to, kept from tile to tile and
    // never cleared: only the pages deflate writes are touched, a tenth of
    // the bound for a tile of heights, where a vector of the bound's size
    // filled them all with zeros first.
    std::unique_ptr<unsigned char[]> room;
    std::size_t room_size = 0;
    Deflater() { open = deflateInit(&z, deflate_level) == Z_OK; }
    ~Deflater()
    {
        if (open)
            deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool deflated(const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
    {
        if (!open || deflateReset(&z) != Z_OK)
            return false;
        const std::size_t bound = deflateBound(&z, static_cast<uLong>(in.size()));
        if (room_size < bound) {
            room = std::make_unique_for_overwrite<unsigned char[]>(bound);
            room_size = bound;
        }
        z.next_in = const_cast<unsigned char*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = room.get();
        z.avail_out = static_cast<uInt>(bound);
        if (deflate(&z, Z_FINISH) != Z_STREAM_END)
            return false;
        out.assign(room.get(), room.get() + (bound - z.avail_out));
        return true;
    }
};

struct Tile {
    std::size_t level; // 0 the full resolution, k the k-th overview
    std::size_t x, y;  // in tiles
};

// The tiles of the level before (tile rows ty0 to ty1, tile columns tx0 to
// tx1) whose posts the overview's tile (x, y) draws on, by the footprints
// down and across: an overview's tile is sparse where all of these are.
struct Drawn {
    std::size_t ty0, ty1, tx0, tx1;
};
Drawn drawn_on(const Footprints& across_of, const Footprints& down, std::size_t from_width, std::size_t from_height,
               std::size_t width, std::size_t height, std::size_t x, std::size_t y)
{
    const std::size_t i0 = y * geotiff_tile, rows_here = std::min(geotiff_tile, height - i0);
    const std::size_t j0 = x * geotiff_tile, count = std::min(geotiff_tile, width - j0);
    const std::size_t r0 = down.first[i0], r1 = std::min(from_height - 1, down.first[i0 + rows_here - 1] + 2);
    const std::size_t c0 = across_of.first[j0], c1 = std::min(from_width - 1, across_of.first[j0 + count - 1] + 2);
    return {r0 / geotiff_tile, r1 / geotiff_tile, c0 / geotiff_tile, c1 / geotiff_tile};
}

// The file of the levels shaped (width, height) as `shapes` says, the full
// resolution first, whose tiles' deflated sizes are `sizes` (by level, row
// by row; 0 for a sparse tile) and whose bytes tile(level, k, into) gives
// in the file's order: the header and the ghost area, the IFDs in order,
// then the tiles, the smallest overview's first.
template <class T, class TileBytes>
bool write_file(const std::vector<std::pair<std::size_t, std::size_t>>& shapes, bool feet, const Georeference* where,
                const std::vector<std::vector<std::uint64_t>>& sizes, TileBytes tile, std::streambuf& out,
                std::uint64_t classic_at_most)
{
    // The tags of a level's IFD, given its tiles' offsets.
    const bool floats = std::is_same_v<T, float>;
    auto entries_of = [&](std::size_t l, const std::vector<std::uint64_t>& offsets,
                          const std::vector<std::uint64_t>& counts, bool big) {
        std::vector<Entry> e;
        if (l > 0)
            e.push_back(numbers(254, long_type, {1})); // NewSubfileType: a reduced-resolution image
        e.push_back(numbers(256, long_type, {shapes[l].first}));
        e.push_back(numbers(257, long_type, {shapes[l].second}));
        e.push_back(numbers(258, short_type, {8 * sizeof(T)}));
        e.push_back(numbers(259, short_type, {8})); // deflate
        e.push_back(numbers(262, short_type, {1})); // BlackIsZero
        e.push_back(numbers(277, short_type, {1}));
        e.push_back(numbers(284, short_type, {1}));
        e.push_back(numbers(317, short_type, {floats ? 3u : 2u}));
        e.push_back(numbers(322, short_type, {geotiff_tile}));
        e.push_back(numbers(323, short_type, {geotiff_tile}));
        e.push_back(numbers(324, big ? long8 : long_type, offsets));
        e.push_back(numbers(325, long_type, counts));
        e.push_back(numbers(339, short_type, {floats ? 3u : 2u})); // IEEE float, signed integer
        if (l == 0 && where) {
            e.push_back(doubles(33550, {where->cell_width, where->cell_height, 0})); // ModelPixelScale
            e.push_back(doubles(33922, {0, 0, 0, where->west, where->north, 0}));    // ModelTiepoint
            // The GeoKey directory: version 1.1.0, then key, location (0:
            // here), count, value, by key.
            std::vector<std::uint64_t> keys = {1, 1, 0, 0};
            if (where->geographic())
                keys.insert(keys.end(), {1024, 0, 1, 2,                                 // GTModelType: geographic
                                         1025, 0, 1, 1,                                 // GTRasterType: PixelIsArea
                                         2048, 0, 1, std::uint64_t(where->datum->geographic_epsg),
                                         2054, 0, 1, 9102});                            // GeogAngularUnits: degree
            else
                keys.insert(keys.end(), {1024, 0, 1, 1,                                 // projected
                                         1025, 0, 1, 1,                                 // PixelIsArea
                                         3072, 0, 1, std::uint64_t(where->datum->utm_north_epsg_base + where->utm_zone),
                                         3076, 0, 1, 9001});                            // ProjLinearUnits: metre
            // The heights' datum and unit, where the transfer names a datum
            // EPSG knows (the samples in metres or US survey feet), and the
            // compound system's name in GTCitation, as GDAL names it.
            const VerticalDatum* v = vertical_datum_coded(where->vertical_datum);
            std::string citation;
            if (v) {
                citation = std::string(where->datum->name) +
                           (where->geographic() ? "" : " / UTM zone " + std::to_string(where->utm_zone) + "N") +
                           " + " + (feet ? v->feet_name : v->metres_name) + "|";
                keys.insert(keys.begin() + 12, {1026, 34737, citation.size(), 0});
                keys.insert(keys.end(), {4096, 0, 1, std::uint64_t(feet ? v->feet_epsg : v->metres_epsg),
                                         4099, 0, 1, feet ? 9003u : 9001u}); // VerticalUnits
            }
            keys[3] = keys.size() / 4 - 1;
            e.push_back(numbers(34735, short_type, keys));
            if (v)
                e.push_back(text(34737, citation)); // GeoAsciiParams
        }
        if (l == 0) {
            std::string metadata = "<GDALMetadata>\n";
            if (where && !where->title.empty()) // escaped twice, as GDAL writes and reads an item's value
                metadata += "  <Item name=\"TITLE\">" + xml_text(xml_text(where->title)) + "</Item>\n";
            metadata += std::string("  <Item name=\"UNITTYPE\" sample=\"0\" role=\"unittype\">") +
                        (feet ? "ft" : "m") + "</Item>\n</GDALMetadata>\n";
            e.push_back(text(42112, metadata));
        }
        e.push_back(text(42113, std::to_string(geotiff_no_data)));
        return e;
    };

    // Where everything goes: the header and the ghost area, the IFDs in
    // order, then the tiles, each with its size before it and its last four
    // bytes after.
    char first_line[64];
    std::snprintf(first_line, sizeof first_line, "GDAL_STRUCTURAL_METADATA_SIZE=%06zu bytes\n",
                  sizeof structural_metadata - 1);
    const std::string ghost = std::string(first_line) + structural_metadata;
    auto layout = [&](bool big, std::vector<std::vector<std::uint64_t>>& offsets,
                      std::vector<std::vector<std::uint64_t>>& counts, std::vector<std::uint64_t>& ifd_at) {
        const std::uint64_t header = big ? 16 : 8;
        std::uint64_t at = header + ghost.size();
        at += at % 2;
        offsets.assign(shapes.size(), {});
        counts.assign(shapes.size(), {});
        for (std::size_t l = 0; l < shapes.size(); ++l) {
            const std::size_t n = sizes[l].size();
            offsets[l].assign(n, 0);
            counts[l].assign(n, 0);
        }
        ifd_at.clear();
        for (std::size_t l = 0; l < shapes.size(); ++l) {
            ifd_at.push_back(at);
            at += ifd_bytes(entries_of(l, offsets[l], counts[l], big), at, 0, big).size();
        }
        // A tile of no bytes is sparse: offset and count 0, NoData to a reader.
        for (std::size_t l = shapes.size(); l-- > 0;)
            for (std::size_t k = 0; k < sizes[l].size(); ++k)
                if (sizes[l][k] > 0) {
                    offsets[l][k] = at + 4;
                    counts[l][k] = sizes[l][k];
                    at += 4 + sizes[l][k] + 4;
                }
        return at; // the file's size
    };
    std::vector<std::vector<std::uint64_t>> offsets, counts;
    std::vector<std::uint64_t> ifd_at;
    bool big = false;
    if (layout(false, offsets, counts, ifd_at) > classic_at_most) {
        big = true;
        layout(true, offsets, counts, ifd_at);
    }

    std::vector<unsigned char> head = {'I', 'I'};
    if (big) {
        put(head, 43, 2);
        put(head, 8, 2); // the size of offsets
        put(head, 0, 2);
        put(head, ifd_at[0], 8);
    } else {
        put(head, 42, 2);
        put(head, ifd_at[0], 4);
    }
    head.insert(head.end(), ghost.begin(), ghost.end());
    if (head.size() % 2)
        head.push_back(' ');
    auto send = [&](const unsigned char* p, std::size_t n) {
        return out.sputn(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n)) ==
               static_cast<std::streamsize>(n);
    };
    if (!send(head.data(), head.size()))
        return false;
    for (std::size_t l = 0; l < shapes.size(); ++l) {
        const std::uint64_t next = l + 1 < shapes.size() ? ifd_at[l + 1] : 0;
        const std::vector<unsigned char> ifd = ifd_bytes(entries_of(l, offsets[l], counts[l], big), ifd_at[l], next, big);
        if (!send(ifd.data(), ifd.size()))
            return false;
    }
    std::vector<unsigned char> d;
    for (std::size_t l = shapes.size(); l-- > 0;)
        for (std::size_t k = 0; k < sizes[l].size(); ++k) {
            if (sizes[l][k] == 0)
                continue;
            if (!tile(l, k, d) || d.size() != sizes[l][k])
                return false;
            std::vector<unsigned char> leader;
            put(leader, d.size(), 4);
            if (!send(leader.data(), 4) || !send(d.data(), d.size()) || !send(d.data() + d.size() - 4, 4))
                return false;
            std::vector<unsigned char>().swap(d);
        }
    return true;
}

template <class T>
bool write_levels(const HeightGrid& grid, const Georeference* where, unsigned threads, std::streambuf& out,
                  std::uint64_t classic_at_most, const std::vector<char>* reached)
{
    std::vector<Level<T>> levels;
    levels.push_back({grid.columns, grid.rows, {}});
    for (Level<T>& o : overviews_of<T>(grid, threads))
        levels.push_back(std::move(o));
    auto across = [](std::size_t n) { return (n + geotiff_tile - 1) / geotiff_tile; };

    // The tiles written, by level: at full resolution those reached (all
    // without `reached`), in an overview those that draw on one written.
    std::vector<std::vector<char>> written(levels.size());
    written[0] = reached ? *reached : std::vector<char>(across(grid.columns) * across(grid.rows), 1);
    written[0].resize(across(grid.columns) * across(grid.rows), 0);
    for (std::size_t l = 1; l < levels.size(); ++l) {
        const Level<T>&before = levels[l - 1], &level = levels[l];
        const Footprints across_of = footprints(before.width, level.width), down = footprints(before.height, level.height);
        written[l].assign(across(level.width) * across(level.height), 0);
        for (std::size_t y = 0; y < across(level.height); ++y)
            for (std::size_t x = 0; x < across(level.width); ++x) {
                const auto [ty0, ty1, tx0, tx1] =
                    drawn_on(across_of, down, before.width, before.height, level.width, level.height, x, y);
                char& any = written[l][y * across(level.width) + x];
                for (std::size_t ty = ty0; ty <= ty1; ++ty)
                    for (std::size_t tx = tx0; tx <= tx1; ++tx)
                        any = any || written[l - 1][ty * across(before.width) + tx];
            }
    }

    // The tiles in the file's order: the smallest overview first, each level
    // row by row.
    std::vector<Tile> tiles;
    for (std::size_t l = levels.size(); l-- > 0;)
        for (std::size_t y = 0; y < across(levels[l].height); ++y)
            for (std::size_t x = 0; x < across(levels[l].width); ++x)
                if (written[l][y * across(levels[l].width) + x])
                    tiles.push_back({l, x, y});

    // Each tile: its rows, the last post and the last row repeated into the
    // padding (which the predictor then makes zeros), predicted, deflated.
    std::vector<std::vector<unsigned char>> deflated(tiles.size());
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), tiles.size()));
    // Each worker's deflater and buffers, made by the worker itself (zlib
    // clears its tables as it starts), so that none waits for another's.
    struct Space {
        Deflater deflater;
        std::vector<unsigned char> raw = std::vector<unsigned char>(geotiff_tile * geotiff_tile * sizeof(T));
        std::vector<T> row = std::vector<T>(geotiff_tile);
    };
    std::vector<std::unique_ptr<Space>> spaces(workers);
    std::atomic<bool> good{true};
    in_parallel(tiles.size(), workers, [&](std::size_t i, unsigned w) {
        if (!spaces[w])
            spaces[w] = std::make_unique<Space>();
        Space& space = *spaces[w];
        const Tile& t = tiles[i];
        const Level<T>& level = levels[t.level];
        const std::size_t x0 = t.x * geotiff_tile, count = std::min(geotiff_tile, level.width - x0);
        T* values = space.row.data();
        for (std::size_t r = 0; r < geotiff_tile; ++r) {
            const std::size_t from = std::min(t.y * geotiff_tile + r, level.height - 1);
            const T* source = row_of(grid, level, from, x0, count, values);
            if (source != values)
                std::copy(source, source + count, values);
            std::fill(values + count, values + geotiff_tile, values[count - 1]);
            predicted(values, geotiff_tile, space.raw.data() + r * geotiff_tile * sizeof(T));
        }
        if (!space.deflater.deflated(space.raw, deflated[i]))
            good = false;
    });
    if (!good)
        return false;

    // The tiles' sizes by level, each taken back in the file's order.
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    std::vector<std::vector<std::uint64_t>> sizes;
    std::vector<std::vector<std::size_t>> found;
    for (const Level<T>& level : levels) {
        shapes.emplace_back(level.width, level.height);
        sizes.emplace_back(across(level.width) * across(level.height), 0);
        found.emplace_back(sizes.back().size(), 0);
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const std::size_t k = tiles[i].y * across(levels[tiles[i].level].width) + tiles[i].x;
        sizes[tiles[i].level][k] = deflated[i].size();
        found[tiles[i].level][k] = i;
    }
    return write_file<T>(shapes, grid.feet, where, sizes,
                         [&](std::size_t l, std::size_t k, std::vector<unsigned char>& into) {
                             into.swap(deflated[found[l][k]]);
                             return true;
                         },
                         out, classic_at_most);
}

} // namespace

// The stream's state: the levels' shapes, and where each tile's deflated
// bytes and samples are in the spool.
struct GeoTiffStream::State {
    std::size_t rows, columns;
    bool floats, feet;
    std::optional<Georeference> where;
    unsigned threads;
    std::string spool_name;
    std::fstream spool;
    std::mutex appending; // the spool's one writing stream
    std::uint64_t spool_end = 0;
    std::vector<std::pair<std::size_t, std::size_t>> shapes; // (width, height), the full resolution first
    std::vector<std::vector<std::uint64_t>> sizes, bytes_at; // by level, by tile: deflated bytes, 0 sparse
    std::vector<std::vector<std::uint64_t>> samples_at;      // a tile's samples for the next level, none where sparse
    std::size_t next_tile_row = 0;
    bool good = true;
    int failure = 0; // the errno the spool first failed for
    std::atomic<bool> failed{false}, fractional{false}; // set by the band's tiles as they are made

    static constexpr std::uint64_t none = ~std::uint64_t{0};
    static std::size_t across(std::size_t n) { return (n + geotiff_tile - 1) / geotiff_tile; }

    std::uint64_t append(const void* p, std::size_t n)
    {
        std::lock_guard<std::mutex> hold(appending);
        const std::uint64_t at = spool_end;
        spool.seekp(static_cast<std::streamoff>(at));
        spool.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
        if (!spool && good) {
            failure = errno;
            good = false;
        }
        spool_end += n;
        return at;
    }
    // Bytes appended before the last flush(), read through a stream of
    // the reader's own, so that an overview's tiles are read on every
    // thread at once while the tiles made are appended.
    std::mutex lending;
    std::vector<std::unique_ptr<std::ifstream>> idle; // readers' streams, lent one at a time
    bool read(std::uint64_t at, void* p, std::size_t n)
    {
        std::unique_ptr<std::ifstream> in;
        {
            std::lock_guard<std::mutex> hold(lending);
            if (!idle.empty()) {
                in = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!in)
            in = std::make_unique<std::ifstream>(path_of(spool_name), std::ios::binary);
        in->seekg(static_cast<std::streamoff>(at));
        in->read(static_cast<char*>(p), static_cast<std::streamsize>(n));
        const bool got = static_cast<bool>(*in);
        in->clear();
        std::lock_guard<std::mutex> hold(lending);
        idle.push_back(std::move(in));
        return got;
    }
    bool flush()
    {
        std::lock_guard<std::mutex> hold(appending);
        spool.flush();
        if (!spool && good)
            failure = errno;
        return good = good && static_cast<bool>(spool);
    }

    // A deflater and a tile's samples, predicted and deflated bytes, and
    // source tiles, kept from tile to tile: made afresh for each, their
    // room would be mapped and faulted in anew every time (a budget hands
    // freed memory back to the kernel).
    template <class T>
    struct Space {
        Deflater deflater;
        std::vector<unsigned char> raw = std::vector<unsigned char>(geotiff_tile * geotiff_tile * sizeof(T));
        std::vector<T> tile = std::vector<T>(geotiff_tile * geotiff_tile); // its samples
        std::vector<unsigned char> deflated;
        std::vector<std::vector<T>> source; // an overview's tiles of the level before
    };
    // Spaces lent to one tile's making at a time: as many made as tiles
    // were ever made at once, kept until the stream goes.
    std::mutex lending_spaces;
    std::vector<std::unique_ptr<Space<float>>> float_spaces;
    std::vector<std::unique_ptr<Space<std::int16_t>>> int16_spaces;
    template <class T>
    class Lent {
    public:
        explicit Lent(State& state) : state(state)
        {
            {
                std::lock_guard<std::mutex> hold(state.lending_spaces);
                auto& idle = state.spaces<T>();
                if (!idle.empty()) {
                    space = std::move(idle.back());
                    idle.pop_back();
                }
            }
            if (!space)
                space = std::make_unique<Space<T>>();
        }
        ~Lent()
        {
            std::lock_guard<std::mutex> hold(state.lending_spaces);
            state.spaces<T>().push_back(std::move(space));
        }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        Space<T>& operator*() { return *space; }

    private:
        State& state;
        std::unique_ptr<Space<T>> space;
    };
    template <class T>
    std::vector<std::unique_ptr<Space<T>>>& spaces()
    {
        if constexpr (std::is_same_v<T, float>)
            return float_spaces;
        else
            return int16_spaces;
    }

    // A tile's samples (geotiff_tile rows of as many, `count` of them
    // valid in each, `height` rows valid) padded and predicted, deflated.
    template <class T>
    static bool encode(std::vector<T>& samples, std::size_t count, std::size_t height, Deflater& deflater,
                       std::vector<unsigned char>& raw, std::vector<unsigned char>& out)
    {
        for (std::size_t r = 0; r < geotiff_tile; ++r) {
            T* row = samples.data() + r * geotiff_tile;
            if (r >= height)
                std::copy_n(samples.data() + (height - 1) * geotiff_tile, geotiff_tile, row);
            else
                std::fill(row + count, row + geotiff_tile, row[count - 1]);
            predicted(row, geotiff_tile, raw.data() + r * geotiff_tile * sizeof(T));
        }
        return deflater.deflated(raw, out);
    }

    // Tile rows of the full resolution at once (a band's): every reached
    // tile's samples read from `tile_at(row, x, stride)` (row counted from
    // the first given), predicted and deflated on the pool and put in the
    // spool as each is made (where each went is kept, so the spool's order
    // is its own), while the caller goes on to make the next band; only the
    // tiles being made are held. The band before is waited for first, so
    // that no more than two bands' posts are held at once.
    template <class T>
    bool take_band(const GeoTiffStream::BandTileAt& tile_at, const std::vector<std::vector<char>>& reached)
    {
        if (!settle())
            return false;
        const std::size_t width = shapes[0].first, n = across(width), first = next_tile_row;
        const bool feeds = shapes.size() > 1;
        next_tile_row += reached.size();
        pending = std::make_unique<Pending>();
        pending->tile_at = tile_at;
        for (std::size_t y = 0; y < reached.size(); ++y)
            for (std::size_t x = 0; x < std::min(n, reached[y].size()); ++x)
                if (reached[y][x])
                    pending->reached.emplace_back(y, x);
        // Makers each taking the next tile until none is left, with room of
        // its own: three quarters of the stream's threads, the rest left to
        // the caller, who makes the next band meanwhile (its transfers read
        // on them: about 6 % faster on 15 processors than all of them).
        auto make = [this, width, n, first, feeds, band = pending.get()] {
            Lent<T> lent(*this);
            Space<T>& space = *lent;
            for (std::size_t i; (i = band->next++) < band->reached.size();) {
                const auto [y, x] = band->reached[i];
                const std::size_t x0 = x * geotiff_tile, count = std::min(geotiff_tile, width - x0),
                                  height = std::min(geotiff_tile, rows - (first + y) * geotiff_tile);
                std::size_t stride = 0;
                const float* heights = band->tile_at(y, x, stride);
                std::vector<T>& tile = space.tile;
                for (std::size_t r = 0; r < height; ++r) {
                    const float* from = heights + r * stride;
                    T* into = tile.data() + r * geotiff_tile;
                    for (std::size_t j = 0; j < count; ++j) {
                        const float v = from[j];
                        if constexpr (std::is_same_v<T, float>) {
                            const float h = settled(v);
                            into[j] = is_void(h) ? static_cast<float>(geotiff_no_data) : h;
                        } else if (std::isnan(v)) {
                            into[j] = static_cast<std::int16_t>(geotiff_no_data);
                        } else if (v >= lowest_height && v <= 32767 && v == std::floor(v)) {
                            into[j] = static_cast<std::int16_t>(v);
                        } else {
                            fractional = true;
                            return;
                        }
                    }
                }
                std::vector<unsigned char>& deflated = space.deflated;
                if (!encode(tile, count, height, space.deflater, space.raw, deflated)) {
                    failed = true;
                    return;
                }
                const std::size_t k = (first + y) * n + x;
                sizes[0][k] = deflated.size();
                bytes_at[0][k] = append(deflated.data(), deflated.size());
                if (feeds)
                    samples_at[0][k] = append(tile.data(), tile.size() * sizeof(T));
            }
        };
        const std::size_t makers = std::max(1u, threads - threads / 4);
        for (std::size_t k = 0; k < std::min<std::size_t>(makers, pending->reached.size()); ++k) {
            pending->makers.emplace_back(make);
            pending->makers.back().start(threads);
        }
        return true;
    }

    // The band's tiles under way, finished (here where no helper has begun
    // one); false if one could not be made or kept, or met a height an
    // Int16 grid cannot hold.
    bool settle()
    {
        if (pending) {
            for (PoolTask& t : pending->makers)
                t.finish();
            pending.reset();
        }
        return good && !failed && !fractional;
    }

    // Level l (1 and on) made from the one before, a tile row at a time:
    // each tile from the tiles its footprint reaches, sparse where none of
    // them is reached.
    template <class T>
    bool overview(std::size_t l)
    {
        // Plain names, not a structured binding: the lambdas below take them.
        const std::size_t from_width = shapes[l - 1].first, from_height = shapes[l - 1].second;
        const std::size_t width = shapes[l].first, height = shapes[l].second;
        const Footprints across_of = footprints(from_width, width), down = footprints(from_height, height);
        const std::size_t n = across(width), from_n = across(from_width);
        // Every tile of the level on the pool, each put in the spool as it
        // is made (where each went is kept, so the spool's order is its own).
        const std::size_t count_of_tiles = across(height) * n, feeds = l + 1 < shapes.size();
        if (!flush()) // the level before, read from here on
            return false;
        std::atomic<bool> well{true};
        in_parallel(count_of_tiles, threads, [&](std::size_t k, unsigned) {
                const std::size_t y = k / n, x = k % n;
                const std::size_t i0 = y * geotiff_tile, rows_here = std::min(geotiff_tile, height - i0);
                const std::size_t j0 = x * geotiff_tile, count = std::min(geotiff_tile, width - j0);
                // The tiles of the level before that this tile draws on.
                // Plain names, not a structured binding: the lambda below takes them.
                const Drawn drawn = drawn_on(across_of, down, from_width, from_height, width, height, x, y);
                const std::size_t ty0 = drawn.ty0, ty1 = drawn.ty1, tx0 = drawn.tx0, tx1 = drawn.tx1;
                bool any = false;
                for (std::size_t ty = ty0; ty <= ty1; ++ty)
                    for (std::size_t tx = tx0; tx <= tx1; ++tx)
                        any = any || samples_at[l - 1][ty * from_n + tx] != none;
                if (!any)
                    return;
                // Those tiles' samples, NoData for a sparse one.
                const std::size_t tw = tx1 - tx0 + 1;
                Lent<T> lent(*this);
                std::vector<std::vector<T>>& source = (*lent).source;
                source.resize(std::max(source.size(), (ty1 - ty0 + 1) * tw));
                for (std::size_t ty = ty0; ty <= ty1; ++ty)
                    for (std::size_t tx = tx0; tx <= tx1; ++tx) {
                        std::vector<T>& s = source[(ty - ty0) * tw + (tx - tx0)];
                        s.assign(geotiff_tile * geotiff_tile, static_cast<T>(geotiff_no_data));
                        const std::uint64_t at = samples_at[l - 1][ty * from_n + tx];
                        if (at != none && !read(at, s.data(), s.size() * sizeof(T)))
                            well = false;
                    }
                Space<T>& space = *lent;
                std::vector<T>& tile = space.tile;
                // Each column's three posts of the level before: their tile
                // (counted from tx0) and place in its row, found once for
                // the tile, not for every row (a post whose weight is 0 is
                // never read, and may lie past the level).
                std::array<std::size_t, 3> tile_of[geotiff_tile], place_of[geotiff_tile];
                for (std::size_t b = 0; b < count; ++b)
                    for (std::size_t u = 0; u < 3; ++u) {
                        const std::size_t c = across_of.first[j0 + b] + u;
                        tile_of[b][u] = across_of.weight[j0 + b][u] ? c / geotiff_tile - tx0 : 0;
                        place_of[b][u] = c % geotiff_tile;
                    }
                for (std::size_t a = 0; a < rows_here; ++a) {
                    const std::size_t i = i0 + a;
                    const std::array<unsigned, 3>& from_down = down.weight[i];
                    // The row's three rows of the level before, in each of the source tiles' columns.
                    std::array<const T*, 3> rows_of_tiles[4] = {};
                    for (std::size_t t = 0; t < 3; ++t) {
                        if (!from_down[t])
                            continue;
                        const std::size_t r = down.first[i] + t, ty = r / geotiff_tile - ty0;
                        for (std::size_t tx = 0; tx < tw; ++tx)
                            rows_of_tiles[tx][t] = source[ty * tw + tx].data() + (r % geotiff_tile) * geotiff_tile;
                    }
                    T* out = tile.data() + a * geotiff_tile;
                    for (std::size_t b = 0; b < count; ++b) {
                        const std::array<unsigned, 3>& from_across = across_of.weight[j0 + b];
                        double sum = 0;
                        std::uint64_t weight = 0;
                        for (std::size_t t = 0; t < 3; ++t) {
                            if (!from_down[t])
                                continue;
                            for (std::size_t u = 0; u < 3; ++u) {
                                const std::uint64_t w = std::uint64_t{from_down[t]} * from_across[u];
                                if (!w)
                                    continue;
                                const T v = rows_of_tiles[tile_of[b][u]][t][place_of[b][u]];
                                if (!is_no_data(v)) {
                                    sum += static_cast<double>(w) * v;
                                    weight += w;
                                }
                            }
                        }
                        out[b] = weight ? mean_of(sum, static_cast<double>(weight), T{}) : static_cast<T>(geotiff_no_data);
                    }
                }
                if (!encode(tile, count, rows_here, space.deflater, space.raw, space.deflated)) {
                    well = false;
                    return;
                }
                sizes[l][k] = space.deflated.size();
                bytes_at[l][k] = append(space.deflated.data(), space.deflated.size());
                if (feeds)
                    samples_at[l][k] = append(tile.data(), tile.size() * sizeof(T));
            });
        return well && good;
    }

    template <class T>
    bool finish(std::streambuf& out, std::uint64_t classic_at_most)
    {
        if (!settle() || next_tile_row != across(rows))
            return false;
        for (std::size_t l = 1; l < shapes.size(); ++l)
            if (!overview<T>(l))
                return false;
        if (!flush())
            return false;
        std::vector<unsigned char> bytes;
        return write_file<T>(shapes, feet, where ? &*where : nullptr, sizes,
                             [&](std::size_t l, std::size_t k, std::vector<unsigned char>& into) {
                                 into.resize(sizes[l][k]);
                                 return read(bytes_at[l][k], into.data(), into.size());
                             },
                             out, classic_at_most);
    }

    // The last band's tiles being made, and what holds their posts. Last,
    // so that they are waited for before the rest of the state goes.
    struct Pending {
        GeoTiffStream::BandTileAt tile_at;
        std::vector<std::pair<std::size_t, std::size_t>> reached; // (tile row, tile) of the band's reached tiles
        std::atomic<std::size_t> next{0};                          // of `reached`, the next to make
        std::deque<PoolTask> makers;                               // a deque: its tasks never move
    };
    std::unique_ptr<Pending> pending;
};

bool write_geotiff(const HeightGrid& grid, const Georeference* where, unsigned threads, std::streambuf& out,
                   std::uint64_t classic_at_most, const std::vector<char>* reached)
{
    if (grid.rows == 0 || grid.columns == 0)
        return false;
    return grid.floats ? write_levels<float>(grid, where, threads, out, classic_at_most, reached)
                       : write_levels<std::int16_t>(grid, where, threads, out, classic_at_most, reached);
}

bool whole_heights_grid(float* heights, std::size_t rows, std::size_t columns, std::size_t stride, bool feet,
                        HeightGrid& grid)
{
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            const float v = heights[i * stride + j];
            if (!std::isnan(v) && !(v >= lowest_height && v <= 32767 && v == std::floor(v)))
                return false;
        }
    grid = HeightGrid{rows, columns, false, feet, {}};
    for (std::size_t i = 0; i < rows; ++i) {
        // Each height's two bytes go where the float's first two were, or
        // before: over heights already read.
        float* row = heights + i * stride;
        auto* bytes = reinterpret_cast<unsigned char*>(row);
        for (std::size_t j = 0; j < columns; ++j) {
            const float v = row[j];
            const std::int16_t height = std::isnan(v) ? void_int16 : static_cast<std::int16_t>(v);
            std::memcpy(bytes + 2 * j, &height, 2);
        }
        grid.row_starts.push_back(row);
    }
    return true;
}

bool geotiff_is_whole(const std::string& path, std::size_t rows, std::size_t columns)
{
    std::error_code absent;
    const std::uintmax_t size = std::filesystem::file_size(path_of(path), absent);
    if (absent)
        return false;
    std::ifstream in(path_of(path), std::ios::binary);
    auto number_at = [&](std::uint64_t at, std::size_t bytes, std::uint64_t& v) {
        unsigned char b[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (bytes > 8 || !in.read(reinterpret_cast<char*>(b), static_cast<std::streamsize>(bytes)))
            return false;
        v = 0;
        for (std::size_t k = bytes; k-- > 0;)
            v = v << 8 | b[k];
        return true;
    };
    std::uint64_t magic = 0, version = 0, ifd = 0;
    if (!number_at(0, 2, magic) || magic != 0x4949 || !number_at(2, 2, version) || (version != 42 && version != 43))
        return false;
    const bool big = version == 43;
    const std::size_t word = big ? 8 : 4, head = big ? 8 : 2, entry_size = big ? 20 : 12;
    std::uint64_t entries = 0;
    if (!number_at(big ? 8 : 4, word, ifd) || ifd >= size || !number_at(ifd, head, entries) || entries > 100)
        return false;
    std::uint64_t width = 0, height = 0, last_offset = 0, last_count = 0;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t e = ifd + head + k * entry_size;
        std::uint64_t tag = 0, type = 0, count = 0, value = 0;
        if (!number_at(e, 2, tag) || !number_at(e + 2, 2, type) || !number_at(e + 4, word, count) || count == 0)
            return false;
        const std::size_t one = type == short_type ? 2 : type == long_type ? 4 : 8;
        // The last of the values: in the entry, or where it points.
        const std::uint64_t values_at = one * count <= word ? e + 4 + word : 0;
        std::uint64_t at = values_at;
        if (!at && !number_at(e + 4 + word, word, at))
            return false;
        if ((tag >= 256 && tag <= 257) || tag == 324 || tag == 325)
            if (!number_at(at + one * (count - 1), one, value))
                return false;
        if (tag == 256)
            width = value;
        else if (tag == 257)
            height = value;
        else if (tag == 324)
            last_offset = value;
        else if (tag == 325)
            last_count = value;
    }
    return width == columns && height == rows && last_offset > 0 && last_offset + last_count + 4 == size;
}

GeoTiffStream::GeoTiffStream(std::size_t rows, std::size_t columns, bool floats, bool feet, const Georeference* where,
                             unsigned threads, const std::string& spool)
    : state(std::make_unique<State>())
{
    State& s = *state;
    s.rows = rows;
    s.columns = columns;
    s.floats = floats;
    s.feet = feet;
    if (where)
        s.where = *where;
    s.threads = std::max(1u, threads);
    s.spool_name = spool;
    const bool made = create_working_file(spool, [&] {
        s.spool.open(path_of(spool), std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        return s.spool.is_open();
    });
    if (!made)
        s.failure = errno;
    s.good = made && rows > 0 && columns > 0;
    // The levels as overviews_of() makes them.
    s.shapes.emplace_back(columns, rows);
    if (std::max(columns, rows) > overviews_above)
        while (std::max(s.shapes.back().first, s.shapes.back().second) > geotiff_tile)
            s.shapes.emplace_back((s.shapes.back().first + 1) / 2, (s.shapes.back().second + 1) / 2);
    for (const auto& [w, h] : s.shapes) {
        const std::size_t n = State::across(w) * State::across(h);
        s.sizes.emplace_back(n, 0);
        s.bytes_at.emplace_back(n, 0);
        s.samples_at.emplace_back(n, State::none);
    }
}

GeoTiffStream::~GeoTiffStream()
{
    // Every stream on the spool closed first: Windows removes no open file.
    state->pending.reset();
    state->idle.clear();
    state->spool.close();
    remove_working_file(state->spool_name);
}

bool GeoTiffStream::take_band(const BandTileAt& tile_at, const std::vector<std::vector<char>>& reached)
{
    State& s = *state;
    if (!s.good || s.next_tile_row + reached.size() > State::across(s.rows))
        return false;
    return s.floats ? s.take_band<float>(tile_at, reached) : s.take_band<std::int16_t>(tile_at, reached);
}

bool GeoTiffStream::settle()
{
    return state->settle();
}

int GeoTiffStream::error() const
{
    return state->failure;
}

bool GeoTiffStream::needs_floats() const
{
    return state->fractional;
}

bool GeoTiffStream::finish(std::streambuf& out, std::uint64_t classic_at_most)
{
    State& s = *state;
    if (!s.good)
        return false;
    return s.floats ? s.finish<float>(out, classic_at_most) : s.finish<std::int16_t>(out, classic_at_most);
}
