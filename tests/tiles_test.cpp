// The web map's terrain tiles: the encodings' rounding, the voids' nearest
// heights, the tiler's zooms against a plain pyramid of means, the default
// zooms, and the command line's -f terrarium and terrain-rgb.
#include "output/tiles/terrain_encoding.h"
#include "output/tiles/tiler.h"
#include "output/tiles/web_mercator.h"
#include "output/tiles/pmtiles.h"
#include "raster/transverse_mercator.h"
#include "pmtiles_reading.h"
#include "png_reading.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr float none = std::numeric_limits<float>::quiet_NaN();

// The tiles handed to a tile set, kept in memory by (z, x, y).
struct TilesInMemory : TileSetWriter {
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::string> tiles;
    std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> order; // as they were handed on
    bool twice = false;
    void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> png) override
    {
        order.emplace_back(z, x, y);
        twice = twice || !tiles.emplace(std::tuple{z, x, y}, std::string(png.begin(), png.end())).second;
    }
    void finish(const TileSetInfo&) override {}
};

// A tile's RGBA pixels read back by PNG's rules.
std::vector<std::vector<unsigned char>> rgba_of(const std::string& png, std::size_t side)
{
    return png_rows(png, side, side * 4, 4);
}

} // namespace

// Each height to the nearest step (half a step up), never truncated, and
// clamped to what the encoding holds; the bytes as MapLibre decodes them.
TEST(TerrainEncoding, RoundsToTheNearestStep)
{
    struct Case {
        TerrainEncoding encoding;
        double metres;
        std::array<unsigned char, 3> rgb;
    } cases[] = {
        {TerrainEncoding::terrarium, 0, {128, 0, 0}},
        {TerrainEncoding::terrarium, -32768, {0, 0, 0}},
        {TerrainEncoding::terrarium, -40000, {0, 0, 0}},
        {TerrainEncoding::terrarium, 100.5, {128, 100, 128}},
        {TerrainEncoding::terrarium, 100.5 + 0.7 / 256, {128, 100, 129}}, // truncation would give 128
        {TerrainEncoding::terrarium, 100.5 + 0.3 / 256, {128, 100, 128}},
        {TerrainEncoding::terrarium, -0.2 / 256, {128, 0, 0}},
        {TerrainEncoding::terrarium, -0.7 / 256, {127, 255, 255}},
        {TerrainEncoding::mapbox, 0, {1, 134, 160}},
        {TerrainEncoding::mapbox, -10000, {0, 0, 0}},
        {TerrainEncoding::mapbox, -20000, {0, 0, 0}},
        {TerrainEncoding::mapbox, 100.37, {1, 138, 140}}, // 101004: 100.4 m, truncated 100.3
        {TerrainEncoding::mapbox, 100.33, {1, 138, 139}},
        {TerrainEncoding::mapbox, 1e9, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_height(c.encoding, c.metres), c.rgb) << encoding_name(c.encoding) << " " << c.metres;
        const double back = decode_height(c.encoding, c.rgb[0], c.rgb[1], c.rgb[2]);
        if (c.metres > -10000 && c.metres < 1e6) {
            EXPECT_LE(std::abs(back - c.metres), encoding_step(c.encoding) / 2 + 1e-9) << c.metres;
        }
    }
    EXPECT_STREQ(encoding_name(TerrainEncoding::terrarium), "terrarium");
    EXPECT_STREQ(encoding_name(TerrainEncoding::mapbox), "mapbox");
}

// A void pixel takes the height of a valid pixel at the least distance
// (alpha 0), a valid one its own (alpha 255), held to a search of every
// valid pixel; each valid pixel's height is its own number, so the height
// names the pixel it was taken from.
TEST(TerrainTiles, VoidsTakeTheNearestValidHeight)
{
    std::mt19937 random(41);
    for (const std::size_t side : {std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{64}})
        for (const double density : {0.0005, 0.02, 0.3, 0.9, 1.0}) {
            std::vector<float> heights(side * side, none);
            std::bernoulli_distribution valid(density);
            for (std::size_t p = 0; p < heights.size(); ++p)
                if (valid(random))
                    heights[p] = static_cast<float>(p);
            if (std::all_of(heights.begin(), heights.end(), [](float h) { return std::isnan(h); }))
                heights[side * side - 1] = static_cast<float>(side * side - 1); // one valid, in a corner
            std::vector<unsigned char> rgba;
            ASSERT_TRUE(encode_tile(heights.data(), side, TerrainEncoding::terrarium, rgba));
            for (std::size_t p = 0; p < heights.size(); ++p) {
                const double h = decode_height(TerrainEncoding::terrarium, rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2]);
                const auto from = static_cast<std::size_t>(h);
                ASSERT_LT(from, heights.size());
                ASSERT_FALSE(std::isnan(heights[from])) << "a height no valid pixel has";
                ASSERT_EQ(rgba[4 * p + 3], std::isnan(heights[p]) ? 0 : 255);
                auto distance = [&](std::size_t q) {
                    const long long dr = static_cast<long long>(q / side) - static_cast<long long>(p / side),
                                    dc = static_cast<long long>(q % side) - static_cast<long long>(p % side);
                    return dr * dr + dc * dc;
                };
                long long least = std::numeric_limits<long long>::max();
                for (std::size_t q = 0; q < heights.size(); ++q)
                    if (!std::isnan(heights[q]))
                        least = std::min(least, distance(q));
                ASSERT_EQ(distance(from), least) << "side " << side << ", density " << density << ", pixel " << p;
            }
        }
    const std::vector<float> empty(16, none);
    std::vector<unsigned char> rgba;
    EXPECT_FALSE(encode_tile(empty.data(), 4, TerrainEncoding::mapbox, rgba));
}

// The tiler over a region across tiles at three zooms, its heights given a
// row of tiles at a time: every tile holding a valid pixel written once and
// no other; each zoom's heights, encoded, those of a plain pyramid made over
// the whole region at once (each pixel the mean of the valid ones of the
// 2 x 2 below); the same bytes at any threads.
TEST(TerrainTiles, ZoomsAreMeansOfTheHeightsBelow)
{
    const int t = 64, max_zoom = 6, min_zoom = 3;
    const PixelExtent region{3 * t + 20, 9 * t + 41, 3 * t + 7, 2 * t + 30};
    auto height_at = [&](long long r, long long c) -> float {
        const double dr = static_cast<double>(r - region.row), dc = static_cast<double>(c - region.column);
        if (dr < 0 || dc < 0 || dr >= static_cast<double>(region.rows) || dc >= static_cast<double>(region.columns))
            return none;
        if (std::hypot(dr - 60, dc - 90) < 25 || (static_cast<long long>(dr) % 17 == 3 && dc > 40))
            return none; // a hole, and lines of voids
        return static_cast<float>(120 + 0.37 * dr - 0.21 * dc + 8 * std::sin(dr / 9) * std::cos(dc / 13));
    };
    auto tiled = [&](unsigned threads) {
        TilesInMemory out;
        Tiler tiler({TerrainEncoding::terrarium, t, min_zoom, max_zoom, threads}, region, out);
        std::vector<float> rows(static_cast<std::size_t>(t) * tiler.columns());
        for (long long k = 0; k < tiler.tile_rows(); ++k) {
            for (long long r = 0; r < t; ++r)
                for (std::size_t j = 0; j < tiler.columns(); ++j)
                    rows[static_cast<std::size_t>(r) * tiler.columns() + j] =
                        height_at((tiler.first_tile_row() + k) * t + r, tiler.first_column() + static_cast<long long>(j));
            tiler.add_row(rows.data());
        }
        EXPECT_FALSE(out.twice);
        EXPECT_EQ(tiler.tiles_written(), out.tiles.size());
        // A row of a lower zoom's tiles is handed on before any of max zoom's
        // past its children's rows: it was made as they finished, and only a
        // row a zoom was held.
        for (std::size_t i = 0; i < out.order.size(); ++i) {
            const auto [z, x, y] = out.order[i];
            const long long last_child_row = ((static_cast<long long>(y) + 1) << (max_zoom - z)) - 1;
            for (std::size_t k = 0; k < i; ++k)
                if (std::get<0>(out.order[k]) == max_zoom) {
                    EXPECT_LE(static_cast<long long>(std::get<2>(out.order[k])), last_child_row)
                        << "zoom " << z << " row " << y << " made late";
                }
        }
        return out.tiles;
    };
    const auto tiles = tiled(1);
    EXPECT_EQ(tiled(8), tiles) << "other bytes on more threads";
    // The plain pyramid: zoom by zoom over the world's pixels that hold any.
    std::map<std::pair<long long, long long>, float> level;
    for (long long r = region.row; r < region.row + region.rows; ++r)
        for (long long c = region.column; c < region.column + region.columns; ++c)
            level[{r, c}] = height_at(r, c);
    std::size_t expected_tiles = 0;
    for (int z = max_zoom; z >= min_zoom; --z) {
        std::map<std::pair<long long, long long>, bool> holds; // tiles with a valid pixel
        for (const auto& [at, h] : level)
            holds[{at.first / t, at.second / t}] = holds[{at.first / t, at.second / t}] || !std::isnan(h);
        for (const auto& [tile, any] : holds) {
            const auto found = tiles.find({z, static_cast<std::uint32_t>(tile.second), static_cast<std::uint32_t>(tile.first)});
            ASSERT_EQ(found != tiles.end(), any) << "zoom " << z << " tile " << tile.second << "/" << tile.first;
            if (!any)
                continue;
            ++expected_tiles;
            const auto pixels = rgba_of(found->second, t);
            ASSERT_EQ(pixels.size(), static_cast<std::size_t>(t));
            for (long long i = 0; i < t; ++i)
                for (long long j = 0; j < t; ++j) {
                    const auto it = level.find({tile.first * t + i, tile.second * t + j});
                    const float h = it == level.end() ? none : it->second;
                    const unsigned char* px = &pixels[static_cast<std::size_t>(i)][static_cast<std::size_t>(4 * j)];
                    ASSERT_EQ(px[3], std::isnan(h) ? 0 : 255) << "zoom " << z;
                    if (!std::isnan(h)) {
                        ASSERT_EQ(encode_height(TerrainEncoding::terrarium, h), (std::array{px[0], px[1], px[2]}))
                            << "zoom " << z << " pixel " << i << ", " << j;
                    }
                }
        }
        std::map<std::pair<long long, long long>, std::pair<double, int>> sums;
        for (const auto& [at, h] : level) {
            auto& s = sums[{at.first / 2, at.second / 2}];
            if (!std::isnan(h)) {
                s.first += h;
                ++s.second;
            }
        }
        level.clear();
        for (const auto& [at, s] : sums)
            level[at] = s.second > 0 ? static_cast<float>(s.first / s.second) : none;
    }
    EXPECT_EQ(tiles.size(), expected_tiles);
}

// Max zoom: the smallest whose pixel on the ground is no larger than the
// finest spacing (one higher at 256 px); min zoom: the largest whose one
// tile holds the region.
TEST(TerrainTiles, DefaultZooms)
{
    struct Case {
        double spacing, latitude;
        int tile_size, zoom;
    } cases[] = {
        {30, 45, 512, 11}, {30, 45, 256, 12}, {10, 45, 512, 13}, {10, 45, 256, 14},
        {30, 0, 512, 12},  {30, 0, 256, 13},  {10, 0, 512, 13},  {10, 0, 256, 14},
        {30, 60, 512, 11}, {1e9, 0, 512, 0},  {1e-6, 0, 512, deepest_zoom},
    };
    for (const Case& c : cases)
        EXPECT_EQ(default_max_zoom(c.spacing, c.latitude, c.tile_size), c.zoom)
            << c.spacing << " m at " << c.latitude << " degrees, " << c.tile_size << " px";
    // Pixels of zoom 11 at 512 px.
    EXPECT_EQ(default_min_zoom({512 + 10, 512 + 5, 300, 200}, 11, 512), 11); // inside one tile of 11
    EXPECT_EQ(default_min_zoom({733 * 512 - 100, 541 * 512 + 5, 300, 200}, 11, 512), 10); // across one of 11's edges
    EXPECT_EQ(default_min_zoom({1024 - 50, 0, 100, 1}, 11, 512), 9); // across 11's and 10's
    EXPECT_EQ(default_min_zoom({(1 << 19) - 1, 0, 2, 1}, 11, 512), 0); // across the equator
    const Bounds world = bounds_of({0, 0, 512, 512}, 0, 512);
    EXPECT_NEAR(world.west, -180, 1e-9);
    EXPECT_NEAR(world.east, 180, 1e-9);
    EXPECT_NEAR(world.north, 85.0511287798, 1e-9);
    EXPECT_NEAR(world.south, -85.0511287798, 1e-9);
}

// What -f terrarium and terrain-rgb refuse, one line each.
TEST(TerrainTiles, CommandLineRefusals)
{
    TempDir dir;
    const std::string usage = " (see quorvel --help)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-f", "terrarium", "t"}, "quorvel: -f terrarium writes one file of map tiles: it goes with -m OUT.pmtiles or -m OUT.mbtiles"},
        {{"-f", "terrain-rgb", "-o", "out", "t"}, "quorvel: -f terrain-rgb writes one file of map tiles: it goes with -m OUT.pmtiles or -m OUT.mbtiles"},
        {{"-f", "terrarium", "-m", "v.png", "t"}, "quorvel: --mosaic v.png ends in neither .pmtiles nor .mbtiles, the files -f terrarium writes"},
        {{"-f", "terrarium", "-m", "v.pmtiles", "--size=64", "t"}, "quorvel: --size, --crs, --spacing and --engine shape a mosaic's image; -f terrarium is on Web Mercator's zooms (--zoom chooses them)"},
        {{"-f", "terrarium", "-m", "v.mbtiles", "-r", "0:100", "t"}, "quorvel: -r, -g and --zfactor are for images; -f terrarium holds the heights as they are, placed"},
        {{"-m", "v.pmtiles", "t"}, "quorvel: --mosaic v.pmtiles names a file of map tiles: give -f terrarium or terrain-rgb"},
        {{"-f", "tif", "-m", "v.MBTILES", "t"}, "quorvel: --mosaic v.MBTILES names a file of map tiles: give -f terrarium or terrain-rgb"},
        {{"--zoom=3-5", "-m", "v.tif", "t"}, "quorvel: --tile-size and --zoom cut map tiles: they go with -f terrarium or terrain-rgb"},
        {{"--tile-size=128", "-f", "terrarium", "-m", "v.pmtiles", "t"}, "quorvel: --tile-size takes 256 or 512, not '128'"},
        {{"--zoom=9-3", "-f", "terrarium", "-m", "v.pmtiles", "t"}, "quorvel: --zoom takes MIN-MAX, zooms from 0 to 24 with MIN at most MAX, not '9-3'"},
        {{"--zoom=3-25", "-f", "terrarium", "-m", "v.pmtiles", "t"}, "quorvel: --zoom takes MIN-MAX, zooms from 0 to 24 with MIN at most MAX, not '3-25'"},
        {{"-f", "jpeg", "t"}, "quorvel: -f takes tga, png16, r16, tif, preview, terrarium or terrain-rgb, not 'jpeg'"},
    };
    for (const Case& c : cases) {
        Program p = run_program("", dir.path, {}, c.args);
        EXPECT_EQ(p.status, 2) << c.err;
        EXPECT_EQ(p.err, c.err + usage);
        EXPECT_TRUE(fs::is_empty(dir.path)) << c.err;
    }
}

namespace {

// Why the real transfer's tiles cannot be held to its posts as cs2cs
// carries them with the NADCON grid (QUORVEL_NADCON/conus); "" when they can.
std::string real_transfer_in_cs2cs_lacks()
{
    if (real_module("1107ldef.ddf").empty())
        return std::string("the real USGS modules are not in ") + QUORVEL_FIXTURES;
#if defined(_WIN32)
    return "the Windows build is held to cs2cs on Linux (this build runs no PROJ)";
#else
    if (std::system("cs2cs </dev/null >/dev/null 2>&1") != 0)
        return "PROJ's cs2cs is not installed (proj-bin)";
    if (!fs::exists(fs::path(QUORVEL_NADCON) / "conus"))
        return std::string("the NADCON grids are not in ") + QUORVEL_NADCON;
    return "";
#endif
}

// Web Mercator as PROJ defines EPSG:3857.
const std::string web_mercator_proj =
    "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +no_defs";

// A tile set's tiles by (z, x, y), through its PMTiles file read by the
// format's rules, each tile's pixels decoded.
struct DecodedTile {
    int z;
    std::uint32_t x, y;
    std::vector<std::vector<unsigned char>> rgba;
};
std::vector<DecodedTile> decoded_tiles(const std::string& file, int min_zoom, int max_zoom, std::size_t side)
{
    const PmtilesContents contents = read_pmtiles(file);
    const PmtilesHeader& h = contents.header;
    std::vector<DecodedTile> tiles;
    // Max zoom first; at each zoom the tiles over the header's bounds.
    for (int z = max_zoom; z >= min_zoom; --z) {
        const double n = std::ldexp(1.0, z), pi = 3.141592653589793;
        auto column = [&](std::int32_t lon) { return static_cast<std::uint32_t>((lon / 1e7 + 180) / 360 * n); };
        auto row = [&](std::int32_t lat) {
            const double phi = lat / 1e7 * pi / 180;
            return static_cast<std::uint32_t>((1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / pi) / 2 * n);
        };
        for (std::uint32_t x = column(h.min_lon) - 1; x <= column(h.max_lon) + 1; ++x)
            for (std::uint32_t y = row(h.max_lat) - 1; y <= row(h.min_lat) + 1; ++y)
                if (const auto it = contents.tiles.find(pmtiles_tile_id(z, x, y)); it != contents.tiles.end())
                    tiles.push_back({z, x, y, rgba_of(it->second, side)});
    }
    return tiles;
}

} // namespace

// The real transfer (NAD27, UTM zone 16) as Terrarium tiles: at max zoom
// each valid pixel's height within a step (and the rounding of the
// interpolation) of the mosaic's posts interpolated where PROJ's cs2cs,
// with the same NADCON grid, carries the pixel's centre; at each lower zoom
// within 2 m of the mean of max zoom's pixels below it (no spikes); void
// pixels alpha 0 at a height of the tile's own (no wall); every tile with a
// valid pixel; the same bytes at any -j.
TEST(TerrainTiles, RealTransferAtTheMosaicsHeights)
{
    if (const std::string lacks = real_transfer_in_cs2cs_lacks(); !lacks.empty())
        GTEST_SKIP() << lacks;
    const fs::path conus = fs::path(QUORVEL_NADCON) / "conus";
    TempDir dir;
    const std::string fixtures = QUORVEL_FIXTURES;
    Program p = run_program("", dir.path, {}, {"-v", "-f", "terrarium", "-m", "v.pmtiles", fixtures});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "v.pmtiles\n");
    EXPECT_NE(p.err.find("tiles at zooms 10 to 11"), std::string::npos) << p.err;
    fs::create_directories(dir.path / "j1");
    Program again = run_program("", dir.path / "j1", {}, {"-q", "-j", "1", "-f", "terrarium", "-m", "v.pmtiles", fixtures});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_file(dir / "j1/v.pmtiles") == read_file(dir / "v.pmtiles")) << "other bytes at -j 1";
    Program tif = run_program("", dir.path, {}, {"-q", "-m", "m.tif", fixtures});
    ASSERT_EQ(tif.status, 0) << tif.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    auto post = [&](long long r, long long c, double& h) {
        if (r < 0 || c < 0 || r >= static_cast<long long>(image.height) || c >= static_cast<long long>(image.width))
            return false;
        const std::uint32_t s = image.samples[static_cast<std::size_t>(r) * image.width + static_cast<std::size_t>(c)];
        float f;
        std::memcpy(&f, &s, 4);
        h = image.bits == 16 ? static_cast<double>(static_cast<std::int16_t>(s)) : f;
        return h > -1000;
    };
    const std::size_t t = 512;
    const auto tiles = decoded_tiles(read_file(dir / "v.pmtiles"), 10, 11, t);
    ASSERT_FALSE(tiles.empty());
    const double size = pixel_size(11, 512), half = 20037508.342789244;
    // Every valid pixel decoded, by the world's pixel at its zoom; each void
    // pixel at a height its tile holds.
    std::map<std::pair<long long, long long>, double> decoded[2]; // zoom 10, zoom 11
    std::size_t voids = 0;
    for (const DecodedTile& tile : tiles) {
        ASSERT_EQ(tile.rgba.size(), t);
        double low = 1e9, high = -1e9;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < t; ++i)
                for (std::size_t j = 0; j < t; ++j) {
                    const unsigned char* px = &tile.rgba[i][4 * j];
                    const double h = decode_height(TerrainEncoding::terrarium, px[0], px[1], px[2]);
                    if (pass == 0 && px[3] == 255) {
                        low = std::min(low, h);
                        high = std::max(high, h);
                        decoded[tile.z - 10][{tile.y * static_cast<long long>(t) + static_cast<long long>(i),
                                              tile.x * static_cast<long long>(t) + static_cast<long long>(j)}] = h;
                    } else if (pass == 1 && px[3] == 0) {
                        ++voids;
                        ASSERT_TRUE(h >= low && h <= high) << "a void pixel at " << h << " m";
                    }
                }
        ASSERT_LE(low, high) << "tile " << tile.z << "/" << tile.x << "/" << tile.y << " holds no valid pixel";
    }
    EXPECT_GT(voids, 0u);
    // The mosaic's heights at max zoom's pixel centres, carried by cs2cs and
    // interpolated bilinearly from the four posts around (where all four are
    // valid).
    std::string points;
    for (const auto& [at, h] : decoded[1]) {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.6f\n", -half + (static_cast<double>(at.second) + 0.5) * size,
                      half - (static_cast<double>(at.first) + 0.5) * size);
        points += line;
    }
    write_file(dir / "points.txt", points);
    const std::string command = "cs2cs -f %.6f " + web_mercator_proj + " +to +proj=utm +zone=16 +datum=NAD27 +nadgrids=" +
                                conus.string() + " < '" + (dir / "points.txt") + "' > '" + (dir / "carried.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream carried(read_file(dir / "carried.txt"));
    std::map<std::pair<long long, long long>, double> mosaic;
    double worst = 0;
    for (const auto& [at, h] : decoded[1]) {
        double e, n;
        std::string rest;
        ASSERT_TRUE(carried >> e >> n);
        std::getline(carried, rest);
        const double gc = (e - image.tiepoint[3]) / 30 - 0.5, gr = (image.tiepoint[4] - n) / 30 - 0.5;
        const long long r0 = static_cast<long long>(std::floor(gr)), c0 = static_cast<long long>(std::floor(gc));
        const double tr = gr - std::floor(gr), tc = gc - std::floor(gc);
        double h00, h01, h10, h11;
        if (!post(r0, c0, h00) || !post(r0, c0 + 1, h01) || !post(r0 + 1, c0, h10) || !post(r0 + 1, c0 + 1, h11))
            continue;
        const double want = (1 - tr) * ((1 - tc) * h00 + tc * h01) + tr * ((1 - tc) * h10 + tc * h11);
        mosaic[at] = want;
        worst = std::max(worst, std::abs(h - want));
    }
    EXPECT_GT(mosaic.size(), 100000u);
    EXPECT_LE(worst, encoding_step(TerrainEncoding::terrarium) + 0.005);
    // Zoom 10: each pixel within 2 m of the mean of the mosaic's heights at
    // the four pixels of 11 below it (no spike, no hole).
    double worst_below = 0;
    std::size_t below = 0;
    for (const auto& [at, h] : decoded[0]) {
        double sum = 0;
        int n = 0;
        for (long long a = 0; a < 2; ++a)
            for (long long b = 0; b < 2; ++b)
                if (const auto it = mosaic.find({2 * at.first + a, 2 * at.second + b}); it != mosaic.end()) {
                    sum += it->second;
                    ++n;
                }
        if (n == 4) {
            worst_below = std::max(worst_below, std::abs(h - sum / n));
            ++below;
        }
    }
    EXPECT_GT(below, 20000u);
    EXPECT_LE(worst_below, 2) << "a pixel of zoom 10 " << worst_below << " m from the heights below it";
    // GDAL's MBTiles driver places max zoom's pixels where the tiles have them.
    if (const std::string lacks = python_lacks("osgeo.gdal", "GDAL", "python3-gdal"); !lacks.empty())
        GTEST_SKIP() << lacks;
    ASSERT_EQ(run_program("", dir.path, {}, {"-q", "-f", "terrarium", "-m", "v.mbtiles", fixtures}).status, 0);
    char want[96];
    std::snprintf(want, sizeof want, "MBTiles %.6f True\n", size);
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
d = gdal.Open('v.mbtiles')
t = d.GetGeoTransform()
edge = lambda v: abs((v + 20037508.342789244) / t[1] - round((v + 20037508.342789244) / t[1])) < 1e-6
print(d.GetDriver().ShortName, '%.6f' % t[1], edge(t[0]) and edge(-t[3]))
)"),
              want);
    // The MBTiles holds the PMTiles' tiles byte for byte, its rows in TMS
    // order (row 0 south).
    const PmtilesContents pm = read_pmtiles(read_file(dir / "v.pmtiles"));
    std::istringstream rows(python(dir, R"(import sqlite3
for z, x, y, data in sqlite3.connect('v.mbtiles').execute('select * from tiles order by 1, 2, 3'):
    print(z, x, (1 << z) - 1 - y, data.hex())
)"));
    std::size_t same = 0, listed = 0;
    for (std::string line; std::getline(rows, line); ++listed) {
        std::istringstream fields(line);
        int z;
        std::uint32_t x, y;
        std::string hex;
        fields >> z >> x >> y >> hex;
        const auto it = pm.tiles.find(pmtiles_tile_id(z, x, y));
        ASSERT_NE(it, pm.tiles.end()) << "the MBTiles' tile " << z << "/" << x << "/" << y << " is not in the PMTiles";
        std::string bytes;
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        same += bytes == it->second;
    }
    EXPECT_EQ(listed, pm.tiles.size());
    EXPECT_EQ(same, listed) << "tiles whose bytes differ between the MBTiles and the PMTiles";
}

// Flat ground between two steps of each encoding: every pixel at every zoom
// the nearer step, as neither a truncation nor a second rounding gives.
TEST(TerrainTiles, FlatGroundRoundsToTheNearerStep)
{
    TempDir dir;
    const int size = 40;
    const sdts::FloatRows rows(size, std::vector<float>(size, 100.37f));
    const fs::path folder = dir.path / "flat";
    fs::create_directories(folder);
    write_file((folder / "0001ldef.ddf").string(), sdts::layer_definition(size, size));
    write_file((folder / "0001cel0.ddf").string(), sdts::float_cell_values(rows, {}));
    write_file((folder / "0001ddsh.ddf").string(), sdts::schema("BFP32", "METERS"));
    write_file((folder / "0001iref.ddf").string(), sdts::internal_reference(30));
    write_file((folder / "0001xref.ddf").string(), sdts::external_reference("UTM", "NAX", "16"));
    write_file((folder / "0001rsdf.ddf").string(), sdts::raster_definition(size, size, 500015, 4000015));
    struct Case {
        const char* format;
        TerrainEncoding encoding;
        std::array<unsigned char, 3> rgb;
    } cases[] = {
        {"terrarium", TerrainEncoding::terrarium, {128, 100, 95}}, // 100.37109 m; truncated 100.36719
        {"terrain-rgb", TerrainEncoding::mapbox, {1, 138, 140}},   // 100.4 m; truncated 100.3
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.format) + ".pmtiles";
        Program p = run_program("", dir.path, {}, {"-q", "-f", c.format, "--tile-size=256", "--zoom=9-14", "-m", name, "flat"});
        ASSERT_EQ(p.status, 0) << p.err;
        const auto tiles = decoded_tiles(read_file(dir / name), 9, 14, 256);
        std::set<int> zooms;
        std::size_t valid = 0;
        for (const DecodedTile& tile : tiles) {
            zooms.insert(tile.z);
            for (const auto& row : tile.rgba)
                for (std::size_t j = 0; j < 256; ++j) {
                    ASSERT_EQ((std::array{row[4 * j], row[4 * j + 1], row[4 * j + 2]}), c.rgb) << c.format << " zoom " << tile.z;
                    valid += row[4 * j + 3] == 255;
                }
        }
        EXPECT_EQ(zooms, (std::set<int>{9, 10, 11, 12, 13, 14})) << c.format;
        const std::string metadata = read_pmtiles(read_file(dir / name)).metadata;
        EXPECT_NE(metadata.find(std::string("\"encoding\":\"") + encoding_name(c.encoding) + "\""), std::string::npos)
            << metadata;
        EXPECT_NE(metadata.find("\"tilesize\":256"), std::string::npos) << metadata;
        EXPECT_GT(valid, 0u);
    }
    // A set that cannot be written: one line naming the file once, status
    // 1, nothing left beside it.
    write_file(dir / "plain", "not a folder");
    for (const char* name : {"plain/v.pmtiles", "plain/v.mbtiles", "missing/v.pmtiles"}) {
        Program p = run_program("", dir.path, {}, {"-q", "-f", "terrarium", "-m", name, "flat"});
        EXPECT_EQ(p.status, 1) << name;
        EXPECT_EQ(p.err.rfind(std::string("quorvel: ") + name + ": cannot be written (", 0), 0u) << p.err;
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
        EXPECT_EQ(p.err.find(std::string(name) + ": " + name), std::string::npos) << p.err;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

namespace {

// Why the page cannot be opened in a real browser here; "" when it can.
std::string browser_lacks()
{
#if defined(_WIN32)
    return "the Windows build runs no browser";
#else
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed (Debian: nodejs)";
    for (const char* package : {"maplibre-gl", "pmtiles", "puppeteer-core"})
        if (!fs::exists(fs::path(QUORVEL_NPM_DIR) / "node_modules" / package / "package.json"))
            return std::string("the npm package ") + package + " is not installed (npm install --prefix " +
                   QUORVEL_NPM_DIR + " maplibre-gl pmtiles puppeteer-core)";
    const char* chromium = std::getenv("CHROMIUM");
    if (!fs::exists(chromium && *chromium ? chromium : "/usr/bin/chromium"))
        return "Chromium is not installed (Debian: chromium)";
    return "";
#endif
}

} // namespace

// The page (doc/web/terrain.html) in headless Chromium with SwiftShader's
// WebGL, served over 127.0.0.1 with range requests: MapLibre's terrain at
// posts of the real transfer where the ground is even (so that its own
// sampling of the tiles cannot stray) within 3 m of the posts' heights, and
// no error on the map or the page.
TEST(TerrainPage, HeightsOfTheTransferInARealBrowser)
{
    if (const std::string lacks = browser_lacks(); !lacks.empty())
        GTEST_SKIP() << lacks;
    if (const std::string lacks = real_transfer_in_cs2cs_lacks(); !lacks.empty())
        GTEST_SKIP() << lacks;
    const fs::path conus = fs::path(QUORVEL_NADCON) / "conus";
    TempDir dir;
    ASSERT_EQ(run_program("", dir.path, {}, {"-q", "-m", "m.tif", QUORVEL_FIXTURES}).status, 0);
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    auto post = [&](std::size_t r, std::size_t c) {
        return static_cast<double>(static_cast<std::int16_t>(image.samples[r * image.width + c]));
    };
    // Posts on a lattice across the transfer whose 5 x 5 neighbourhood is
    // valid and within 2 m.
    std::vector<std::array<double, 3>> chosen; // easting, northing, height
    for (std::size_t r = 40; r + 40 < image.height; r += 45)
        for (std::size_t c = 40; c + 40 < image.width; c += 45) {
            double low = 1e9, high = -1e9;
            for (std::size_t a = r - 2; a <= r + 2; ++a)
                for (std::size_t b = c - 2; b <= c + 2; ++b) {
                    low = std::min(low, post(a, b));
                    high = std::max(high, post(a, b));
                }
            if (low > -1000 && high - low <= 2)
                chosen.push_back({image.tiepoint[3] + 30 * (static_cast<double>(c) + 0.5),
                                  image.tiepoint[4] - 30 * (static_cast<double>(r) + 0.5), post(r, c)});
        }
    ASSERT_GE(chosen.size(), 4u);
    std::string input;
    for (const auto& p : chosen) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f %.3f\n", p[0], p[1]);
        input += line;
    }
    write_file(dir / "posts.txt", input);
    const std::string carry = "cs2cs -f %.9f +proj=utm +zone=16 +datum=NAD27 +nadgrids=" + conus.string() +
                              " +to +proj=longlat +datum=WGS84 < '" + (dir / "posts.txt") + "' > '" + (dir / "degrees.txt") + "'";
    ASSERT_EQ(std::system(carry.c_str()), 0);
    std::istringstream degrees(read_file(dir / "degrees.txt"));
    std::string points = "[";
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        double lon, lat;
        std::string rest;
        ASSERT_TRUE(degrees >> lon >> lat);
        std::getline(degrees, rest);
        char p[64];
        std::snprintf(p, sizeof p, "%s[%.9f,%.9f]", k ? "," : "", lon, lat);
        points += p;
    }
    write_file(dir / "points.json", points + "]");
    // At both tile sizes, which the page takes from the file's metadata.
    for (const char* side : {"512", "256"}) {
        SCOPED_TRACE(std::string(side) + " px");
        ASSERT_EQ(run_program("", dir.path, {}, {"-q", "-f", "terrarium", std::string("--tile-size=") + side, "-m", "v.pmtiles",
                                                 QUORVEL_FIXTURES}).status, 0);
        const std::string page = std::string(QUORVEL_SOURCE_DIR) + "/tests/web/terrain_page.mjs";
        const std::string command = "node '" + page + "' '" + QUORVEL_NPM_DIR + "' '" + QUORVEL_SOURCE_DIR + "/doc/web' '" +
                                    (dir / "v.pmtiles") + "' '" + (dir / "points.json") + "' > '" + (dir / "page.json") +
                                    "' 2> '" + (dir / "page.err") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "page.err");
        const std::string printed = read_file(dir / "page.json");
        EXPECT_NE(printed.find("{\"errors\":[],"), std::string::npos) << printed;
        const std::size_t at = printed.find("\"heights\":[");
        ASSERT_NE(at, std::string::npos) << printed;
        std::istringstream heights(printed.substr(at + 11));
        for (const auto& p : chosen) {
            double h;
            char separator;
            ASSERT_TRUE(heights >> h) << printed;
            heights >> separator;
            EXPECT_NEAR(h, p[2], 3) << "at " << p[0] << ", " << p[1];
        }
        fs::remove(dir.path / "v.pmtiles");
    }
}

// Two transfers side by side on one UTM lattice, resampled into Web
// Mercator's pixels: every pixel whose centre lies inside the two (a post in
// from their outer edges) holds a height, the seam between them too (no
// sliver left void, none drawn as a hole), and the heights there are the
// plane both hold.
TEST(TerrainTiles, NoSliverBetweenNeighbours)
{
    TempDir dir;
    const int n = 40;
    auto plane = [](double e, double north) { return 200 + 0.05 * (e - 500000) + 0.02 * (north - 4000000); };
    std::vector<std::string> args = {"-q", "-f", "terrarium", "-m", "pair.pmtiles"};
    for (int k = 0; k < 2; ++k) {
        const double x = 500015 + 30.0 * n * k, y = 4000015 + 30.0 * (n - 1); // the north-west post's centre
        sdts::Rows rows(n, std::vector<int16_t>(n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
                    static_cast<int16_t>(std::lround(plane(x + 30.0 * j, y - 30.0 * i)));
        const std::string prefix = std::to_string(5001 + k);
        write_placed(dir.path / prefix, prefix, rows, x, y, "16", 30, "NAX");
        args.push_back(prefix);
    }
    Program p = run_program("", dir.path, {}, args);
    ASSERT_EQ(p.status, 0) << p.err;
    const PmtilesContents contents = read_pmtiles(read_file(dir / "pair.pmtiles"));
    const int z = contents.header.max_zoom;
    const auto tiles = decoded_tiles(read_file(dir / "pair.pmtiles"), z, z, 512);
    ASSERT_FALSE(tiles.empty());
    const TransverseMercator utm(Ellipsoid{6378137, 298.257222101}, 16);
    const double size = pixel_size(z, 512), half = 20037508.342789244, pi = 3.141592653589793;
    std::size_t inside = 0, seam = 0;
    for (const DecodedTile& tile : tiles)
        for (std::size_t i = 0; i < 512; ++i)
            for (std::size_t j = 0; j < 512; ++j) {
                const double mx = -half + (static_cast<double>(tile.x * 512 + j) + 0.5) * size,
                             my = half - (static_cast<double>(tile.y * 512 + i) + 0.5) * size;
                const double longitude = mx / 6378137 * 180 / pi,
                             latitude = (2 * std::atan(std::exp(my / 6378137)) - pi / 2) * 180 / pi;
                const auto en = utm.forward(latitude, longitude);
                // A post in from the pair's outer edges.
                if (!(en[0] > 500000 + 30 && en[0] < 500000 + 60.0 * n - 30 && en[1] > 4000000 + 30 &&
                      en[1] < 4000000 + 30.0 * n - 30))
                    continue;
                ++inside;
                seam += std::abs(en[0] - (500000 + 30.0 * n)) < 30;
                const unsigned char* px = &tile.rgba[i][4 * j];
                ASSERT_EQ(px[3], 255) << "a void pixel at " << en[0] << ", " << en[1];
                // Whole metres, interpolated: within half a metre of the plane;
                // within half a post of the seam, where each side reaches only
                // its own edge posts, the nearer side's edge (the plane's
                // slope over 15 m more).
                const bool at_seam = std::abs(en[0] - (500000 + 30.0 * n)) < 15;
                EXPECT_NEAR(decode_height(TerrainEncoding::terrarium, px[0], px[1], px[2]), plane(en[0], en[1]),
                            at_seam ? 0.5 + 15 * (0.05 + 0.02) : 0.6)
                    << en[0] << ", " << en[1];
            }
    EXPECT_GT(inside, 10000u);
    EXPECT_GT(seam, 200u);
}

// Map tiles beyond --memory: a block of transfers resampled into Web
// Mercator, made in bands of whole rows of max zoom's tiles; the file byte
// for byte the one made whole, PMTiles (512 px) and MBTiles (256 px), of
// the whole region and of --within's box; and made within the budget, a
// region several times it, no more held than the budget and the program's
// fixed costs (those of one small transfer's tiles).
TEST(TerrainTiles, BandsMakeTheWholeRegionsTiles)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Wine gives no peak working set of a process that has ended";
#else
    TempDir dir;
    const int n = 601, m = 481, down = 24, across = 1; // a transfer's rows and columns (a row one record)
    const std::vector<std::string> names = write_block(
        dir.path, 5001, n, m, down, across, [](int r, int c) { return 300 + (r * 7 + c * 3) % 1500; }, "NAX");
    write_placed(dir.path / "small", "small", sdts::make_rows(20, 20, [](int i, int j) { return 300 + i + j; }), 500015,
                 4000015, "16", 30, "NAX");
    auto run = [&](const std::vector<std::string>& given, const std::string& file, const std::string& memory) {
        std::vector<std::string> args = given;
        args.insert(args.end(), {"-v", "-f", "terrarium", "-m", file});
        if (!memory.empty())
            args.push_back("--memory=" + memory);
        args.insert(args.end(), names.begin(), names.end());
        return run_program("", dir.path, {}, args);
    };
    const Program small = run_program("", dir.path, {}, {"-f", "terrarium", "-m", "small.pmtiles", "small"});
    ASSERT_EQ(small.status, 0) << small.err;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string file, memory;
    } cases[] = {
        {"PMTiles of 512 px", {}, ".pmtiles", "64M"},
        {"MBTiles of 256 px", {"--tile-size=256"}, ".mbtiles", "28M"},
        {"--within's box", {"--tile-size=256", "--within=EPSG:26916:505000,3700000,512000,3990000"}, ".pmtiles", "28M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Of one name (the set's name is in its metadata), in two folders.
        fs::create_directories(dir.path / "whole");
        fs::create_directories(dir.path / "banded");
        const std::string one = "whole/set" + c.file, many = "banded/set" + c.file;
        const Program whole = run(c.args, one, "2G"), banded = run(c.args, many, c.memory);
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_EQ(banded.status, 0) << banded.err;
        EXPECT_EQ(whole.err.find("made in"), std::string::npos) << whole.err;
        const std::size_t said = banded.err.find(": made in ");
        ASSERT_NE(said, std::string::npos) << banded.err;
        EXPECT_GT(std::stoi(banded.err.substr(said + 10)), 1) << banded.err;
        EXPECT_NE(banded.err.find(" within --memory=" + c.memory + "\n", said), std::string::npos) << banded.err;
        // The same tiles said written.
        auto tiles_line = [](const std::string& err) {
            const std::size_t at = err.find(" tiles at zooms ");
            return at == std::string::npos ? std::string() : err.substr(err.rfind(':', at), err.find('\n', at) - err.rfind(':', at));
        };
        EXPECT_NE(tiles_line(whole.err), "") << whole.err;
        EXPECT_EQ(tiles_line(whole.err), tiles_line(banded.err)) << banded.err;
        const std::string a = read_file(dir / one);
        EXPECT_GT(a.size(), 100000u);
        EXPECT_TRUE(a == read_file(dir / many)) << a.size() << " bytes against " << read_file(dir / many).size();
        if (!under_address_sanitizer) {
            ASSERT_GT(small.max_rss_kib, 0) << "the run's memory was not measured";
            const long budget = std::stol(c.memory) * 1024;
            EXPECT_LE(banded.max_rss_kib, small.max_rss_kib + budget)
                << "banded " << banded.max_rss_kib << " KiB, one small transfer " << small.max_rss_kib << " KiB";
            EXPECT_GE(whole.max_rss_kib, banded.max_rss_kib + 2 * budget) << "the region was not several times the budget";
        }
        EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
    }
    if (under_address_sanitizer)
        GTEST_SKIP() << sanitizer_peak;
#endif
}
