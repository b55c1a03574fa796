// The files web-map tiles go into: PMTiles v3 (read back by the format's
// rules here, by the npm pmtiles package in Node, by GDAL where it has the
// driver) and MBTiles (read by SQLite's rules through GDAL's driver).
#include "output/tiles/pmtiles.h"
#include "output/tiles/tile_set.h"
#include "platform/failure.h"
#include "platform/image_file.h"
#include "pmtiles_reading.h"
#include "run_helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <set>
#include <tuple>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Tile {
    int z;
    std::uint32_t x, y;
    std::string png;
};

// An RGB PNG of `size` x `size` pixels of one colour with a mark of the
// tile's own in its first pixel: filter 0 rows, one IDAT.
std::string png_tile(int size, unsigned char r, unsigned char g, unsigned char b, std::uint32_t mark = 0)
{
    auto chunk = [](std::string& out, const char* type, const std::string& data) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>(n >> s);
        std::string body = std::string(type, 4) + data;
        out += body;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>(crc >> s);
    };
    std::string ihdr;
    for (std::uint32_t v : {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)})
        for (int s = 24; s >= 0; s -= 8)
            ihdr += static_cast<char>(v >> s);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    std::string raw;
    for (int row = 0; row < size; ++row) {
        raw += '\0';
        for (int col = 0; col < size; ++col) {
            const bool marked = row == 0 && col == 0;
            raw += static_cast<char>(marked ? mark >> 16 : r);
            raw += static_cast<char>(marked ? mark >> 8 : g);
            raw += static_cast<char>(marked ? mark : b);
        }
    }
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf n = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(n);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

std::span<const unsigned char> bytes_of(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TileSetInfo sample_info()
{
    TileSetInfo info;
    info.min_zoom = 1;
    info.max_zoom = 3;
    info.west = -106.875;
    info.south = 35.46066995;
    info.east = -104.0625;
    info.north = 37.71859032;
    info.center_longitude = -105.46875;
    info.center_latitude = 36.6;
    info.center_zoom = 3;
    info.encoding = "terrarium";
    info.tile_size = 256;
    info.name = "valley \"north\"";
    info.description = "heights\tof the valley";
    return info;
}

// A small set: three zooms, runs of identical tiles at consecutive ids, a
// duplicate far from its twin, distinct tiles.
std::vector<Tile> sample_tiles()
{
    const std::string sea = png_tile(256, 10, 20, 30);
    std::vector<Tile> t = {{1, 0, 0, png_tile(256, 1, 2, 3)}, {1, 1, 0, png_tile(256, 4, 5, 6)}};
    // Every tile of zoom 2 the same but one: runs along the Hilbert order.
    for (std::uint32_t x = 0; x < 4; ++x)
        for (std::uint32_t y = 0; y < 4; ++y)
            t.push_back({2, x, y, x == 2 && y == 1 ? png_tile(256, 7, 8, 9) : sea});
    // Zoom 3: distinct tiles and one more of the sea, far from the others.
    for (std::uint32_t x = 0; x < 8; x += 3)
        t.push_back({3, x, 5, png_tile(256, 50, 60, 70, x + 1)});
    t.push_back({3, 7, 7, sea});
    return t;
}

// The two files a set goes into.
struct Container {
    const char* name;
    std::unique_ptr<TileSetWriter> (*open)(const std::filesystem::path&);
};
const Container containers[] = {{"valley.pmtiles", open_pmtiles}, {"valley.mbtiles", open_mbtiles}};

std::string write_set(const TempDir& dir, const std::string& name, const std::vector<Tile>& tiles,
                      const TileSetInfo& info = sample_info(), const Container& container = containers[0])
{
    reserve_unfinished_slots(2);
    auto w = container.open(path_of(dir / name));
    for (const Tile& t : tiles)
        w->add(t.z, t.x, t.y, bytes_of(t.png));
    w->finish(info);
    return read_file(dir / name);
}

std::string write_pmtiles(const TempDir& dir, const std::string& name, const std::vector<Tile>& tiles,
                          const TileSetInfo& info = sample_info())
{
    return write_set(dir, name, tiles, info, containers[0]);
}

// ---- Tile ids ----

// The Hilbert curve as its L-system draws it (A -> +BF-AFA-FB+,
// B -> -AF+BFB+FA-), a turtle from cell 0/0 heading along x, + a turn to
// the left: each cell in the curve's order handed to `visit`.
struct Turtle {
    std::int64_t x = 0, y = 0, dx = 1, dy = 0;
    std::function<void(std::int64_t, std::int64_t)> visit;
    void left() { std::tie(dx, dy) = std::make_tuple(-dy, dx); }
    void right() { std::tie(dx, dy) = std::make_tuple(dy, -dx); }
    void forward()
    {
        x += dx;
        y += dy;
        visit(x, y);
    }
    void a(int n)
    {
        if (n == 0)
            return;
        left(), b(n - 1), forward(), right(), a(n - 1), forward(), a(n - 1), right(), forward(), b(n - 1), left();
    }
    void b(int n)
    {
        if (n == 0)
            return;
        right(), a(n - 1), forward(), left(), b(n - 1), forward(), b(n - 1), left(), forward(), a(n - 1), right();
    }
};

// The place along the curve of every cell of zoom z (row-major), walked.
std::vector<std::uint64_t> walked_curve(int z)
{
    const std::uint64_t n = std::uint64_t{1} << z;
    std::vector<std::uint64_t> place(n * n);
    std::uint64_t step = 0;
    Turtle t;
    t.visit = [&](std::int64_t x, std::int64_t y) { place[static_cast<std::uint64_t>(y) * n + static_cast<std::uint64_t>(x)] = ++step; };
    place[0] = 0;
    t.a(z);
    EXPECT_EQ(step + 1, n * n);
    return place;
}

TEST(PmtilesIds, KnownValues)
{
    struct Case {
        int z;
        std::uint32_t x, y;
        std::uint64_t id;
    } cases[] = {
        {0, 0, 0, 0},  {1, 0, 0, 1},  {1, 0, 1, 2},  {1, 1, 1, 3}, {1, 1, 0, 4},
        {2, 0, 0, 5},  {12, 3423, 1763, 19078479}, // the format's own test vector
        {26, 0, 0, 1501199875790165}, // the first tile of the deepest zoom: (4^26 - 1) / 3
    };
    for (const Case& c : cases)
        EXPECT_EQ(pmtiles_tile_id(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
}

TEST(PmtilesIds, FollowTheWalkedHilbertCurve)
{
    std::uint64_t before = 0;
    for (int z = 0; z <= 8; ++z) {
        const std::vector<std::uint64_t> place = walked_curve(z);
        const std::uint32_t n = 1u << z;
        for (std::uint32_t y = 0; y < n; ++y)
            for (std::uint32_t x = 0; x < n; ++x)
                ASSERT_EQ(pmtiles_tile_id(z, x, y), before + place[std::size_t{y} * n + x]) << z << "/" << x << "/" << y;
        before += std::uint64_t{n} * n;
    }
    // A deep tile, found by walking its zoom's whole curve.
    const int z = 12;
    const std::int64_t tx = 2961, ty = 1111;
    std::uint64_t step = 0, found = 0;
    Turtle t;
    t.visit = [&](std::int64_t x, std::int64_t y) {
        ++step;
        if (x == tx && y == ty)
            found = step;
    };
    t.a(z);
    EXPECT_EQ(pmtiles_tile_id(z, tx, ty), ((std::uint64_t{1} << 24) - 1) / 3 + found);
}

// ---- The file read back by the format's rules ----

TEST(Pmtiles, ReadBackByTheFormatsRules)
{
    TempDir dir;
    const std::vector<Tile> tiles = sample_tiles();
    const std::string file = write_pmtiles(dir, "valley.pmtiles", tiles);
    const PmtilesContents c = read_pmtiles(file);
    const PmtilesHeader& h = c.header;
    EXPECT_EQ(h.magic, "PMTiles");
    EXPECT_EQ(h.version, 3);
    EXPECT_EQ(h.root_offset, 127u);
    EXPECT_EQ(h.metadata_offset, h.root_offset + h.root_length);
    EXPECT_EQ(h.leaves_offset, h.metadata_offset + h.metadata_length);
    EXPECT_EQ(h.leaves_length, 0u);
    EXPECT_EQ(h.data_offset, h.leaves_offset);
    EXPECT_EQ(h.data_offset + h.data_length, file.size());
    EXPECT_EQ(h.clustered, 1);
    EXPECT_EQ(h.internal_compression, 2);
    EXPECT_EQ(h.tile_compression, 1);
    EXPECT_EQ(h.tile_type, 2);
    EXPECT_EQ(h.min_zoom, 1);
    EXPECT_EQ(h.max_zoom, 3);
    EXPECT_EQ(h.min_lon, -1068750000);
    EXPECT_EQ(h.min_lat, 354606700); // 35.46066995 rounded, not truncated
    EXPECT_EQ(h.max_lon, -1040625000);
    EXPECT_EQ(h.max_lat, 377185903);
    EXPECT_EQ(h.center_zoom, 3);
    EXPECT_EQ(h.center_lon, -1054687500);
    EXPECT_EQ(h.center_lat, 366000000);

    // Every tile at its id with its own bytes, and nothing else addressed.
    std::set<std::string> distinct;
    std::uint64_t stored = 0;
    for (const Tile& t : tiles) {
        const std::uint64_t id = pmtiles_tile_id(t.z, t.x, t.y);
        ASSERT_TRUE(c.tiles.count(id)) << t.z << "/" << t.x << "/" << t.y;
        EXPECT_EQ(c.tiles.at(id), t.png) << t.z << "/" << t.x << "/" << t.y;
        if (distinct.insert(t.png).second)
            stored += t.png.size();
    }
    EXPECT_EQ(c.tiles.size(), tiles.size());
    EXPECT_EQ(h.addressed, tiles.size());
    // Identical tiles stored once: the data holds each content once.
    EXPECT_EQ(h.contents, distinct.size());
    EXPECT_EQ(h.data_length, stored);
    // Clustered: entries in id order, each content's bytes first met in id
    // order and laid out in that order; a repeated content points back.
    EXPECT_EQ(h.entries, c.tile_entries.size());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < c.tile_entries.size(); ++i) {
        const PmtilesEntry& e = c.tile_entries[i];
        if (i > 0) {
            EXPECT_GE(e.id, c.tile_entries[i - 1].id + c.tile_entries[i - 1].run);
        }
        EXPECT_LE(e.offset, next);
        if (e.offset == next)
            next += e.length;
    }
    EXPECT_EQ(next, h.data_length);
    // Zoom 2's ids 5 to 20 all the sea but 2/2/1's: two runs, one entry each.
    const std::uint64_t odd = pmtiles_tile_id(2, 2, 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sea_runs;
    for (const PmtilesEntry& e : c.tile_entries)
        if (e.id >= 5 && e.id <= 20 && e.id != odd)
            sea_runs.push_back({e.id, e.run});
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{5, odd - 5}, {odd + 1, 20 - odd}};
    EXPECT_EQ(sea_runs, expected);
    EXPECT_EQ(h.entries, 2u + 2u + 1u + 3u + 1u);

    // The metadata, with the name's quote and the description's tab escaped.
    EXPECT_EQ(c.metadata, "{\"name\":\"valley \\\"north\\\"\",\"description\":\"heights\\u0009of the valley\","
                          "\"format\":\"png\",\"encoding\":\"terrarium\",\"tilesize\":256,\"minzoom\":1,\"maxzoom\":3,"
                          "\"bounds\":[-106.875,35.46066995,-104.0625,37.71859032],\"center\":[-105.46875,36.6,3]}");
    // The gzip members carry no time stamp and no system of their own: the
    // same bytes from the Linux and the Windows program.
    for (const auto& [at, length] : {std::pair{h.root_offset, h.root_length}, {h.metadata_offset, h.metadata_length}}) {
        const std::string member = file.substr(at, length);
        EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
    }
    // Nothing left beside it: the scratch file of the tiles and the
    // temporary file are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(TileSets, TheSameBytesInAnyOrderOfTiles)
{
    for (const Container& c : containers) {
        TempDir dir;
        std::vector<Tile> tiles = sample_tiles();
        const std::string first = write_set(dir, std::string("a.") + c.name, tiles, sample_info(), c);
        EXPECT_EQ(write_set(dir, std::string("b.") + c.name, tiles, sample_info(), c), first) << c.name;
        std::reverse(tiles.begin(), tiles.end());
        EXPECT_EQ(write_set(dir, std::string("c.") + c.name, tiles, sample_info(), c), first) << c.name;
        std::shuffle(tiles.begin(), tiles.end(), std::mt19937(7));
        EXPECT_EQ(write_set(dir, std::string("d.") + c.name, tiles, sample_info(), c), first) << c.name;
    }
}

// A set whose root directory would not fit beside the header: tiles of
// distinct lengths scattered over a deep zoom (each entry some bytes that
// compress badly), enough of them to need leaves.
std::vector<Tile> scattered_tiles(std::size_t count)
{
    std::mt19937 random(11);
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    std::vector<Tile> tiles;
    while (tiles.size() < count) {
        const std::uint32_t x = random() % 1024, y = random() % 1024;
        if (!used.insert({x, y}).second)
            continue;
        std::string bytes(1 + random() % 200, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        tiles.push_back({10, x, y, bytes});
    }
    // A few of them again, elsewhere: stored once though in leaves apart.
    for (std::size_t i = 0; i < 50; ++i)
        tiles[count - 1 - i].png = tiles[i].png;
    return tiles;
}

TEST(Pmtiles, LeafDirectoriesWhenTheRootWouldNotFit)
{
    TempDir dir;
    const std::vector<Tile> tiles = scattered_tiles(60000);
    const std::string file = write_pmtiles(dir, "large.pmtiles", tiles);
    const PmtilesContents c = read_pmtiles(file);
    EXPECT_GT(c.header.leaves_length, 0u);
    EXPECT_GE(c.leaves, 2);
    EXPECT_LE(127 + c.header.root_length, 16384u);
    for (const PmtilesEntry& e : c.root)
        EXPECT_EQ(e.run, 0u) << "the root of a large set leads to leaves only";
    ASSERT_EQ(c.tiles.size(), tiles.size());
    for (const Tile& t : tiles)
        ASSERT_EQ(c.tiles.at(pmtiles_tile_id(t.z, t.x, t.y)), t.png) << t.x << "/" << t.y;
    std::set<std::string> distinct;
    for (const Tile& t : tiles)
        distinct.insert(t.png);
    EXPECT_LE(distinct.size(), tiles.size() - 50);
    EXPECT_EQ(c.header.contents, distinct.size());
    // Each leaf's first id is its root entry's, in order.
    for (std::size_t i = 1; i < c.root.size(); ++i)
        EXPECT_GT(c.root[i].id, c.root[i - 1].id);
}

// ---- Failures leave nothing ----

TEST(TileSets, AFolderThatCannotBeWrittenLeavesNoFile)
{
    TempDir dir;
    write_file(dir / "plain", "not a folder");
    reserve_unfinished_slots(2);
    for (const Container& c : containers)
    for (const std::string& name : {dir / "plain/" + c.name, dir / "missing/" + c.name}) {
        try {
            c.open(path_of(name));
            ADD_FAILURE() << name << " was opened";
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()).rfind(name + ": cannot be written (", 0), 0u) << f.what();
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(TileSets, TileOutsideItsZoomIsRefused)
{
    for (const Container& c : containers) {
        TempDir dir;
        reserve_unfinished_slots(2);
        auto w = c.open(path_of(dir / c.name));
        const std::string png = png_tile(4, 1, 2, 3);
        EXPECT_THROW(w->add(2, 4, 0, bytes_of(png)), Failure) << c.name;
        EXPECT_THROW(w->add(2, 0, 4, bytes_of(png)), Failure) << c.name;
        EXPECT_THROW(w->add(27, 0, 0, bytes_of(png)), Failure) << c.name;
        w->add(2, 1, 1, bytes_of(png));
        w->add(2, 1, 1, bytes_of(png));
        EXPECT_THROW(w->finish(sample_info()), Failure) << c.name;
        w.reset();
        EXPECT_TRUE(fs::is_empty(dir.path)) << c.name;
    }
}

#if !defined(_WIN32)
// A file system that fills up: the process's file size limit makes every
// write past it fail (EFBIG), as a full disk would (ENOSPC).
TEST(TileSets, AFullDiskLeavesNoFile)
{
    TempDir dir;
    reserve_unfinished_slots(2);
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // 1 MiB of distinct tiles: the scratch file fails under the small limit,
    // the file itself (the tiles and its header and directories) under the
    // larger one.
    for (const Container& c : containers)
    for (std::size_t limit : {std::size_t{1} << 16, (std::size_t{1} << 20) + 64}) {
        rlimit small = was;
        small.rlim_cur = limit;
        std::string said;
        {
            auto w = c.open(path_of(dir / c.name));
            setrlimit(RLIMIT_FSIZE, &small);
            try {
                for (std::uint32_t i = 0; i < 16; ++i) {
                    std::string bytes(1 << 16, static_cast<char>(i));
                    w->add(2, i % 4, i / 4, bytes_of(bytes));
                }
                w->finish(sample_info());
            } catch (const Failure& f) {
                said = f.what();
            }
            setrlimit(RLIMIT_FSIZE, &was);
        }
        // The reason is the system's, or SQLite's words for it.
        const std::string start = dir / c.name + ": writing the tiles failed (",
                          end = "); the incomplete file was removed";
        EXPECT_EQ(said.substr(0, start.size()), start) << said;
        EXPECT_TRUE(said.size() > start.size() + end.size() && said.substr(said.size() - end.size()) == end) << said;
        if (std::string(c.name).ends_with(".pmtiles")) {
            EXPECT_EQ(said, start + std::strerror(EFBIG) + end);
        }
        EXPECT_TRUE(fs::is_empty(dir.path)) << c.name << ", limit " << limit;
    }
    std::signal(SIGXFSZ, old_handler);
}
#endif

// ---- Other readers ----

#if !defined(_WIN32)
// The npm pmtiles package (installed into the build's npm folder), or why
// the test cannot use it.
std::string pmtiles_package_lacks()
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed (Debian: nodejs)";
    if (!fs::exists(fs::path(QUORVEL_NPM_DIR) / "node_modules" / "pmtiles" / "package.json"))
        return std::string("the npm pmtiles package is not installed (npm install --prefix ") + QUORVEL_NPM_DIR +
               " pmtiles)";
    return "";
}

// What a Node script printed, run with the package at hand as `pmtiles`.
std::string node(const TempDir& dir, const std::string& script)
{
    write_file(dir / "script.cjs", std::string("const pmtiles = require('") + QUORVEL_NPM_DIR +
                                       "/node_modules/pmtiles');\nconst fs = require('fs');\n" + script);
    const std::string command =
        "cd '" + dir.path.string() + "' && node script.cjs > printed.txt 2> errors.txt";
    if (std::system(command.c_str()) != 0)
        return "node failed: " + read_file(dir / "errors.txt");
    return read_file(dir / "printed.txt");
}
#endif

TEST(Pmtiles, ReadByTheNpmPackage)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows build runs no node";
#else
    if (const std::string lacks = pmtiles_package_lacks(); !lacks.empty())
        GTEST_SKIP() << lacks;
    TempDir dir;
    std::vector<Tile> tiles = sample_tiles();
    const std::vector<Tile> scattered = scattered_tiles(60000);
    tiles.insert(tiles.end(), scattered.begin(), scattered.end());
    TileSetInfo info = sample_info();
    info.max_zoom = 10;
    ASSERT_GT(read_pmtiles(write_pmtiles(dir, "both.pmtiles", tiles, info)).leaves, 1) << "the set needs leaves";
    std::set<std::string> distinct;
    for (const Tile& t : tiles)
        distinct.insert(t.png);
    // Each tile's bytes as the package finds them, through its own lookup
    // of the directories and leaves, as a CRC-32 and a length; and its
    // tile ids for a few deep tiles.
    std::string expected, script = R"(
const file = fs.readFileSync('both.pmtiles');
const source = { getKey: () => 'both', getBytes: async (offset, length) => {
    const b = file.subarray(offset, offset + length);
    return { data: b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) }; } };
const p = new pmtiles.PMTiles(source);
const crc = (bytes) => { let c = ~0; for (const b of bytes) { c ^= b; for (let k = 0; k < 8; ++k) c = (c >>> 1) ^ (0xedb88320 & -(c & 1)); } return (~c) >>> 0; };
(async () => {
  const h = await p.getHeader();
  console.log([h.specVersion, h.minZoom, h.maxZoom, h.numAddressedTiles, h.numTileContents, h.clustered,
               h.internalCompression, h.tileType, h.minLon, h.maxLat, h.centerZoom].join(' '));
  const m = await p.getMetadata();
  console.log(m.encoding, m.tilesize, m.format, JSON.stringify(m.bounds));
  for (const [z, x, y] of JSON.parse(fs.readFileSync('tiles.json'))) {
    const t = await p.getZxy(z, x, y);
    console.log(z, x, y, t ? new Uint8Array(t.data).length : -1, t ? crc(new Uint8Array(t.data)) : 0);
  }
  console.log(pmtiles.zxyToTileId(20, 123456, 654321), pmtiles.zxyToTileId(26, 67108863, 1));
})().catch((e) => { console.error(e); process.exit(1); });
)";
    std::string list = "[";
    expected = "3 1 10 " + std::to_string(tiles.size()) + " " + std::to_string(distinct.size()) +
               " true 2 2 -106.875 37.7185903 3\nterrarium 256 png [-106.875,35.46066995,-104.0625,37.71859032]\n";
    for (std::size_t i = 0; i < tiles.size(); i += 97) {
        const Tile& t = tiles[i];
        list += (list.size() > 1 ? "," : "") + std::string("[") + std::to_string(t.z) + "," + std::to_string(t.x) +
                "," + std::to_string(t.y) + "]";
        expected += std::to_string(t.z) + " " + std::to_string(t.x) + " " + std::to_string(t.y) + " " +
                    std::to_string(t.png.size()) + " " +
                    std::to_string(crc32(0, reinterpret_cast<const Bytef*>(t.png.data()), static_cast<uInt>(t.png.size()))) +
                    "\n";
    }
    // A tile not in the set is not found.
    list += ",[3,1,1]]";
    expected += "3 1 1 -1 0\n";
    expected += std::to_string(pmtiles_tile_id(20, 123456, 654321)) + " " +
                std::to_string(pmtiles_tile_id(26, 67108863, 1)) + "\n";
    write_file(dir / "tiles.json", list);
    EXPECT_EQ(node(dir, script), expected);
#endif
}

TEST(Pmtiles, ReadByGdal)
{
    if (const std::string lacks = python_lacks("osgeo", "GDAL", "python3-gdal"); !lacks.empty())
        GTEST_SKIP() << lacks;
    TempDir dir;
    if (python(dir, "from osgeo import gdal\nprint(gdal.GetDriverByName('PMTiles') is not None)\n") != "True\n")
        GTEST_SKIP() << "this GDAL (" << python(dir, "from osgeo import gdal\nprint(gdal.__version__, end='')\n")
                     << ") has no PMTiles driver (GDAL 3.8 and later)";
    write_pmtiles(dir, "valley.pmtiles", sample_tiles());
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
d = gdal.OpenEx('valley.pmtiles', gdal.OF_RASTER)
print(d.GetDriver().ShortName, d.RasterCount >= 3)
)"),
              "PMTiles True\n");
}

} // namespace

namespace {

// ---- MBTiles ----

// Four tiles of zoom 3 (columns 1 and 2, rows 2 and 3), each of its own
// colour, and the one of zoom 2 above them; the bounds the four tiles' edges.
std::vector<Tile> aligned_tiles()
{
    return {{3, 1, 2, png_tile(256, 200, 10, 10)}, {3, 2, 2, png_tile(256, 10, 200, 10)},
            {3, 1, 3, png_tile(256, 10, 10, 200)}, {3, 2, 3, png_tile(256, 100, 100, 100)},
            {2, 0, 1, png_tile(256, 50, 50, 50)}};
}

TileSetInfo aligned_info()
{
    TileSetInfo info = sample_info();
    info.min_zoom = 2;
    info.max_zoom = 3;
    info.west = -135;
    info.east = -45;
    info.south = 0;
    info.north = std::atan(std::sinh(std::numbers::pi / 2)) * 180 / std::numbers::pi;
    info.center_longitude = -90;
    info.center_latitude = 40;
    info.encoding = "mapbox";
    return info;
}

TEST(Mbtiles, TablesReadBySqlite)
{
    if (const std::string lacks = python_lacks("sqlite3", "SQLite", "python3"); !lacks.empty())
        GTEST_SKIP() << lacks;
    TempDir dir;
    const std::vector<Tile> tiles = aligned_tiles();
    write_set(dir, "valley.mbtiles", tiles, aligned_info(), containers[1]);
    EXPECT_EQ(python(dir, R"(import sqlite3, zlib
db = sqlite3.connect('valley.mbtiles')
print(db.execute('pragma page_size').fetchone()[0], db.execute('pragma journal_mode').fetchone()[0],
      hex(db.execute('pragma application_id').fetchone()[0]))
for name, value in db.execute('select name, value from metadata order by rowid'):
    print(name, '=', value)
for z, x, y, data in db.execute('select zoom_level, tile_column, tile_row, tile_data from tiles order by rowid'):
    print(z, x, y, len(data), zlib.crc32(data))
print(db.execute("select sql from sqlite_master where type = 'index'").fetchone()[0])
)"),
              [&] {
                  std::string e = "4096 delete 0x4d504258\n"
                                  "name = valley \"north\"\ndescription = heights\tof the valley\nformat = png\n"
                                  "type = baselayer\nversion = 1\nencoding = mapbox\n"
                                  "bounds = -135,0,-45,66.51326044311186\ncenter = -90,40,3\nminzoom = 2\nmaxzoom = 3\n";
                  // Rows by zoom, column and TMS row (counted from the south).
                  for (int i : {4, 2, 0, 3, 1}) {
                      const Tile& t = tiles[static_cast<std::size_t>(i)];
                      e += std::to_string(t.z) + " " + std::to_string(t.x) + " " +
                           std::to_string((1u << t.z) - 1 - t.y) + " " + std::to_string(t.png.size()) + " " +
                           std::to_string(crc32(0, reinterpret_cast<const Bytef*>(t.png.data()),
                                                static_cast<uInt>(t.png.size()))) +
                           "\n";
                  }
                  return e + "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)\n";
              }());
    // No journal or temporary file beside it.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_TRUE(entry.path().filename() == "valley.mbtiles" || entry.path().extension() == ".py" ||
                    entry.path().extension() == ".txt")
            << entry.path().string();
}

TEST(Mbtiles, ReadByGdal)
{
    if (const std::string lacks = python_lacks("osgeo", "GDAL", "python3-gdal"); !lacks.empty())
        GTEST_SKIP() << lacks;
    TempDir dir;
    write_set(dir, "valley.mbtiles", aligned_tiles(), aligned_info(), containers[1]);
    // GDAL places max zoom's pixels by the bounds (the tiles' edges here),
    // has zoom 2 as the overview, and reads each tile's colour where it is:
    // columns west to east, rows north to south.
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
d = gdal.Open('valley.mbtiles')
print(d.GetDriver().ShortName, d.RasterXSize, d.RasterYSize, d.RasterCount, d.GetMetadataItem('ZOOM_LEVEL'),
      d.GetRasterBand(1).GetOverviewCount(), d.GetMetadataItem('encoding'))
print(' '.join('%.3f' % v for v in d.GetGeoTransform()))
for x, y in ((10, 10), (300, 10), (10, 300), (300, 300)):
    print(*[d.GetRasterBand(i).ReadRaster(x, y, 1, 1)[0] for i in (1, 2, 3, 4)])
)"),
              "MBTiles 512 512 4 3 1 mapbox\n"
              "-15028131.257 19567.879 0.000 10018754.171 0.000 -19567.879\n"
              "200 10 10 255\n10 200 10 255\n10 10 200 255\n100 100 100 255\n");
}

} // namespace
