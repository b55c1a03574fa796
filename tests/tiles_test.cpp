// The web map's terrain tiles: the encodings' rounding, the voids' nearest
// heights, the tiler's zooms against a plain pyramid of means, the default
// zooms, and the command line's -f terrarium and terrain-rgb.
#include "output/tiles/terrain_encoding.h"
#include "output/tiles/tiler.h"
#include "output/tiles/web_mercator.h"
#include "png_reading.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <tuple>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr float none = std::numeric_limits<float>::quiet_NaN();

// The tiles handed to a tile set, kept in memory by (z, x, y).
struct TilesInMemory : TileSetWriter {
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::string> tiles;
    bool twice = false;
    void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> png) override
    {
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
