// --mosaic: transfers joined into one image by their place on the Earth.
#include "raster/datum_shift.h"
#include "raster/system_map.h"
#include "raster/transverse_mercator.h"
#include "png_reading.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts/georeference.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#if !defined(_WIN32)
#include <csignal>
#endif

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A GeoTIFF's samples (Float32, or Int16 where a mosaic's heights are
// whole), row by row, read by TIFF's rules alone.
std::vector<std::vector<float>> float_rows(const std::string& tif)
{
    const reference::TiffImage image = reference::read_tiff(tif);
    EXPECT_EQ(image.problem, "");
    std::vector<std::vector<float>> rows(image.height, std::vector<float>(image.width));
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j)
            if (image.bits == 16)
                rows[i][j] = static_cast<int16_t>(image.samples[i * image.width + j]);
            else
                std::memcpy(&rows[i][j], &image.samples[i * image.width + j], 4);
    return rows;
}

// Rows [r0, r0 + n) and columns [c0, c0 + m) of `whole`.
sdts::Rows cut(const sdts::Rows& whole, int r0, int c0, int n, int m)
{
    sdts::Rows tile;
    for (int i = 0; i < n; ++i)
        tile.emplace_back(whole[static_cast<std::size_t>(r0 + i)].begin() + c0,
                          whole[static_cast<std::size_t>(r0 + i)].begin() + c0 + m);
    return tile;
}

// A heightmap's values row by row as written, and its size: a png16's from
// its IHDR and big-endian samples, an r16's little-endian numbers over the
// size it should have (empty when its length is not that size's).
struct Heightmap {
    std::size_t rows = 0, columns = 0;
    std::vector<unsigned> values;
};
Heightmap read_heightmap(const std::string& bytes, std::size_t rows, std::size_t columns)
{
    Heightmap map;
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && bytes.size() > 24) {
        auto be32 = [&](std::size_t at) {
            return std::size_t{static_cast<unsigned char>(bytes[at])} << 24 | std::size_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
                   std::size_t{static_cast<unsigned char>(bytes[at + 2])} << 8 | static_cast<unsigned char>(bytes[at + 3]);
        };
        map.columns = be32(16);
        map.rows = be32(20);
        for (const auto& row : png_rows(bytes, map.rows, 2 * map.columns, 2))
            for (std::size_t j = 0; j < map.columns; ++j)
                map.values.push_back(unsigned{row[2 * j]} << 8 | row[2 * j + 1]);
        EXPECT_EQ(map.values.size(), map.rows * map.columns) << "the PNG's rows do not inflate";
        return map;
    }
    if (bytes.size() != 2 * rows * columns)
        return map;
    map.rows = rows;
    map.columns = columns;
    for (std::size_t k = 0; k < rows * columns; ++k)
        map.values.push_back(static_cast<unsigned char>(bytes[2 * k]) | unsigned{static_cast<unsigned char>(bytes[2 * k + 1])} << 8);
    return map;
}

} // namespace

// Four neighbouring transfers cut from one grid, sharing their edge posts,
// each with a void collar where its neighbour has heights (as quadrangles
// have outside their outlines): the mosaic is the grid they were cut from,
// post for post, its own voids void; the seams are said with -v, the place
// is the grid's.
TEST(Mosaic, TilesOnOneLatticeJoinIntoTheirGrid)
{
    const int n = 9, m = 7; // each tile's rows and columns
    sdts::Rows whole = sdts::make_rows(2 * n - 1, 2 * m - 1, [](int i, int j) {
        return 200 + 11 * i - 4 * j + (i * j) % 7;
    });
    whole[3][4] = -32767; // a void inside the grid stays void
    TempDir dir;
    const double west = 500015, north = 4000015; // the centre of the whole grid's north-west cell
    std::vector<std::string> args = {"-v", "-m", "region.tif"};
    for (int tr = 0; tr < 2; ++tr)
        for (int tc = 0; tc < 2; ++tc) {
            const int r0 = tr * (n - 1), c0 = tc * (m - 1);
            sdts::Rows tile = cut(whole, r0, c0, n, m);
            // The collar: the tile's edge toward its neighbours void in part,
            // where the neighbour has the height.
            for (int i = 0; i < n; ++i)
                if (i % 3 == tc)
                    tile[static_cast<std::size_t>(i)][tc == 0 ? m - 1 : 0] = -32767;
            for (int j = 0; j < m; ++j)
                if (j % 3 == tr)
                    tile[tr == 0 ? n - 1 : 0][static_cast<std::size_t>(j)] = -32766;
            const std::string prefix = std::to_string(4001 + 2 * tr + tc);
            write_placed(dir.path / prefix, prefix, tile, west + 30.0 * c0, north - 30.0 * r0);
            args.push_back(prefix);
        }
    Program p = run_program("", dir.path, {}, args);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "region.tif\n");
    // Each pair sharing an edge says so, and the four sharing the centre
    // post; nothing differs.
    for (const char* pair : {"4001 | 4002", "4001 | 4003", "4002 | 4004", "4003 | 4004"})
        EXPECT_NE(p.err.find(std::string("quorvel: seam ") + pair + ": "), std::string::npos) << pair << "\n" << p.err;
    EXPECT_EQ(p.err.find("largest difference 0 m") == std::string::npos, false) << p.err;
    EXPECT_EQ(p.err.find("largest difference 1"), std::string::npos) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "region.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.width, static_cast<std::size_t>(2 * m - 1));
    ASSERT_EQ(image.height, static_cast<std::size_t>(2 * n - 1));
    // 16-bit posts copied, every height whole: Int16, as the tiles are.
    EXPECT_EQ(image.bits, 16u);
    EXPECT_EQ(image.sample_format, 2u);
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j) {
            const int want = whole[i][j] < -1000 ? -32767 : whole[i][j];
            EXPECT_EQ(static_cast<int16_t>(image.samples[i * image.width + j]), want) << "row " << i << ", column " << j;
        }
    // A mosaic of one transfer is its heightmap, value for value, and its
    // sidecar the same place.
    for (const auto& run : {std::vector<std::string>{"-g", "-m", "one.r16", "4001"},
                            std::vector<std::string>{"-g", "-f", "r16", "-o", "single.r16", "4001"}}) {
        Program once = run_program("", dir.path, {}, run);
        ASSERT_EQ(once.status, 0) << once.err;
    }
    EXPECT_TRUE(read_file(dir / "one.r16") == read_file(dir / "single.r16"));
    EXPECT_EQ(read_file(dir / "one.r16.aux.xml"), read_file(dir / "single.r16.aux.xml"));
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << "the mosaic's place was not read back: " << missing;
    EXPECT_EQ(python(dir, R"(from osgeo import gdal, osr
gdal.UseExceptions()
t = gdal.Open('region.tif')
s = osr.SpatialReference()
s.ImportFromWkt(t.GetProjection())
print(t.GetGeoTransform(), s.GetAuthorityCode(None))
)"),
              "(500000.0, 30.0, 0.0, 4000030.0, 0.0, -30.0) 26716\n");
}

// What a mosaic is refused for, and said, before anything is written; and
// what --keep-going makes of the rest.
TEST(Mosaic, RefusalsAndTheRest)
{
    TempDir dir;
    const sdts::Rows a = sdts::make_rows(5, 4, [](int i, int j) { return 100 + i + j; });
    const sdts::Rows b = sdts::make_rows(5, 4, [](int i, int j) { return 100 + i + j + 3; });
    write_placed(dir.path / "a", "0001", a, 500015, 4000015);
    write_placed(dir.path / "b", "0002", b, 500015 + 90, 4000015);             // beside a, sharing its last column
    write_placed(dir.path / "again", "0001", b, 500015 + 90, 4000015);         // b under a's modules' name
    write_placed(dir.path / "far", "0003", a, 500015 + 9000, 4000015 - 9000);  // on the lattice, far away
    write_placed(dir.path / "zone", "0004", a, 500015, 4000015, "17");
    write_placed(dir.path / "beyond", "0009", a, 500015 + 30.0 * 16000, 4000015); // 480 km east
    write_placed(dir.path / "between", "0005", a, 500030, 4000015);
    write_placed(dir.path / "corner", "0010", b, 500015 + 90, 4000015 - 120); // a's south-east post its north-west
    write_placed(dir.path / "wgs72", "0006", a, 500015, 4000015, "16", 30, "WGC");
    // b higher by 5 m on the column it shares with a.
    sdts::Rows higher = b;
    for (auto& row : higher)
        row[0] = static_cast<int16_t>(row[0] + 5);
    write_placed(dir.path / "step", "0007", higher, 500015 + 90, 4000015);
    fs::create_directories(dir.path / "unplaced");
    write_file(dir / "unplaced/0008ldef.ddf", sdts::layer_definition(5, 4));
    write_file(dir / "unplaced/0008cel0.ddf", sdts::cell_values(a, sdts::Layout::leader_once));
    const std::string usage = " (see quorvel --help)\n";
    const std::string not_written = "quorvel: m.png was not written: 1 of 2 transfers cannot be joined (--keep-going "
                                    "makes the mosaic of the rest)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool written;
    } cases[] = {
        {"a transfer without its spatial modules", {"-m", "m.png", "a", "unplaced"}, 1,
         "quorvel: unplaced: no georeferencing (IREF, XREF, RSDF): it cannot be placed in a mosaic\n" + not_written,
         false},
        {"the same numbers in another zone, 480 km west", {"-m", "m.png", "a", "zone"}, 0,
         "quorvel: the transfers neither touch nor overlap: the mosaic has 2 separate pieces\n", true},
        {"posts between the mosaic's, interpolated: a plane half a post off", {"-m", "m.png", "a", "between"}, 0,
         "quorvel: seam 0001 | 0005: 15 posts shared, largest difference 0.5 m\n", true},
        {"a WGS 72 transfer beside NAD27 ones", {"-m", "m.png", "a", "b", "wgs72"}, 1,
         "quorvel: wgs72: it cannot be joined to the mosaic in NAD27 / UTM zone 16N: no accurate shift between WGS 72 "
         "and NAD27 is known to this program\n"
         "quorvel: m.png was not written: 1 of 3 transfers cannot be joined (--keep-going makes the mosaic of the "
         "rest)\n",
         false},
        {"the rest, with --keep-going", {"--keep-going", "-m", "m.png", "a", "unplaced", "b"}, 1,
         "quorvel: unplaced: no georeferencing (IREF, XREF, RSDF): it cannot be placed in a mosaic\n", true},
        {"a transfer named twice is one", {"-m", "m.png", "a", "a", "b"}, 0, "", true},
        {"each seam with -v, by the modules' names", {"-v", "-m", "m.png", "a", "b"}, 0,
         "quorvel: seam 0001 | 0002: 5 posts shared, largest difference 0 m\n", true},
        {"two transfers of one modules' name: named as given", {"-v", "-m", "m.png", "a", "again"}, 0,
         "quorvel: seam a | again: 5 posts shared, largest difference 0 m\n", true},
        {"transfers apart", {"-m", "m.png", "a", "far"}, 0,
         "quorvel: the transfers neither touch nor overlap: the mosaic has 2 separate pieces\n", true},
        {"a seam that differs by more than a step, said without -v", {"-m", "m.png", "a", "step"}, 0,
         "quorvel: seam 0001 | 0007: 5 posts shared, largest difference 5 m\n", true},
        {"a seam of one post", {"-m", "m.png", "a", "corner"}, 0,
         "quorvel: seam 0001 | 0010: 1 post shared, largest difference 4 m\n", true},
        {"no format", {"-m", "region", "a"}, 2,
         "quorvel: --mosaic region ends in none of the formats' extensions (.tga, .png, .r16, .tif, .preview.png): name the format "
         "with -f" + usage,
         false},
        {"-f against the name", {"-f", "r16", "-m", "m.png", "a"}, 2,
         "quorvel: --mosaic m.png names a png16 image, but -f says r16" + usage, false},
        {"-o with --mosaic", {"-o", "out", "-m", "m.png", "a"}, 2,
         "quorvel: --mosaic names the one image; -o is for the images of a batch" + usage, false},
        {"-n with --mosaic", {"-n", "-m", "m.png", "a"}, 2,
         "quorvel: -n resumes a batch of images; a mosaic is one image, written whole" + usage, false},
        {"a mosaic wider than a TGA holds", {"--spacing=5", "-m", "m.tga", "a", "beyond"}, 1,
         "quorvel: m.tga was not written: the mosaic would be 96027 by 33 posts, more than a tga image holds (at "
         "most 65535 on a side and 2,147,483,648 posts; --size resamples it)\n",
         false},
        {"an engine and a format it does not import", {"--engine=unity", "-m", "m.png", "a"}, 2,
         "quorvel: --engine=unity imports r16 heightmaps, not png16" + usage, false},
        {"an engine and a size it does not take", {"--engine=unreal", "--size=1000", "-m", "m.png", "a"}, 2,
         "quorvel: --engine=unreal takes heightmaps of 127, 253, 505, 1009, 2017, 4033, 8129 posts a side" + usage,
         false},
        {"a name Unreal would take for a tile's place", {"--engine=unreal", "-m", "tile_2x3.png", "a"}, 2,
         "quorvel: --mosaic tile_2x3.png: Unreal takes digits around an x in a heightmap's name for its tile's "
         "place; name it otherwise" + usage,
         false},
        {"Unreal's sizes, but not along each side", {"--engine=unreal", "--size=253x100", "-m", "m.png", "a"}, 2,
         "quorvel: --engine=unreal takes heightmaps of 127, 253, 505, 1009, 2017, 4033, 8129 posts a side" + usage,
         false},
        {"a rectangle for an engine that imports squares", {"--engine=godot", "--size=33x65", "-m", "m.r16", "a"}, 2,
         "quorvel: --engine=godot takes heightmaps of 33, 65, 129, 257, 513, 1025, 2049, 4097, 8193 posts a side, "
         "square" + usage,
         false},
        {"--keep-voids without an engine", {"--keep-voids", "-m", "m.png", "a"}, 2,
         "quorvel: --keep-voids keeps the voids an engine's mosaic would have filled: it goes with --engine" + usage,
         false},
        {"--keep-voids and --fill", {"--engine=unreal", "--keep-voids", "--fill", "-m", "m.png", "a"}, 2,
         "quorvel: --fill fills the voids that --keep-voids keeps: give one of them" + usage, false},
        {"an engine without --mosaic", {"--engine=godot", "a"}, 2,
         "quorvel: --engine makes a mosaic for a game engine: it goes with --mosaic" + usage, false},
        {"an engine this program does not know", {"--engine=cryengine", "-m", "m.png", "a"}, 2,
         "quorvel: --engine takes unreal, unity or godot, not 'cryengine'" + usage, false},
        {"a coordinate system the mosaic cannot be in", {"--crs=EPSG:3857", "-m", "m.png", "a"}, 2,
         "quorvel: --crs takes EPSG:N for NAD27, NAD83 or WGS 84 UTM north (26701-26760, 26901-26960, 32601-32660) "
         "or geographic (4267, 4269, 4326), not 'EPSG:3857'" + usage,
         false},
        {"a spacing of nothing", {"--spacing=0", "-m", "m.png", "a"}, 2,
         "quorvel: --spacing takes metres (30) or seconds of arc (1s, 0.333s) above 0, not '0'" + usage, false},
        {"--crs without --mosaic", {"--crs=EPSG:26916", "a"}, 2,
         "quorvel: --crs and --spacing choose a mosaic's lattice: they go with --mosaic" + usage, false},
        {"--size without --mosaic", {"--size=64", "a"}, 2,
         "quorvel: --size resamples a mosaic: it goes with --mosaic" + usage, false},
        {"a size under 2", {"--size=1", "-m", "m.png", "a"}, 2,
         "quorvel: --size takes WxH or N, each from 2 to 65535, not '1'" + usage, false},
        {"a size without its height", {"--size=64x", "-m", "m.png", "a"}, 2,
         "quorvel: --size takes WxH or N, each from 2 to 65535, not '64x'" + usage, false},
        {"a size past 65535", {"--size=70000x2", "-m", "m.png", "a"}, 2,
         "quorvel: --size takes WxH or N, each from 2 to 65535, not '70000x2'" + usage, false},
        {"a range for a GeoTIFF mosaic", {"-r", "0:100", "-m", "m.tif", "a"}, 2,
         "quorvel: -r maps heights onto an image's values, but tif holds the heights as they are" + usage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path / "m.png");
        Program p = run_program("", dir.path, {}, c.args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(fs::exists(dir.path / "m.png"), c.written);
        EXPECT_FALSE(fs::exists(dir.path / "m.png.aux.xml")) << "a sidecar without -g";
        EXPECT_EQ(p.out, c.written ? "m.png\n" : "");
    }
}

#if !defined(_WIN32)
// A mosaic whose file cannot be written (a file size limit, as on a full
// disk) says so in one line naming it once, with the system's reason, and
// leaves the file of an earlier run as it was, in every format.
TEST(Mosaic, AWriteThatFailsLeavesTheOldFile)
{
    TempDir dir;
    write_placed(dir.path / "a", "0001", sdts::make_rows(40, 30, [](int i, int j) { return 100 + i + j; }), 500015,
                 4000015);
    Limits limit;
    limit.file_size = 200; // less than any of them
    for (const char* name : {"m.tga", "m.png", "m.r16", "m.tif", "m.preview.png"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, "the mosaic of an earlier run");
        Program p = run_program("", dir.path, limit, {"-m", name, "a"});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, std::string("quorvel: ") + name +
                             ": writing the image failed (File too large); the incomplete file was removed\n");
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(read_file(dir / name), "the mosaic of an earlier run");
    }
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".quorvel-"), std::string::npos) << e.path().string() << " was left";
}
#endif

// --size resamples the mosaic over the same ground: shrinking takes the mean
// of the posts each new one covers (a plane stays the plane, a checkerboard
// becomes its mean), enlarging interpolates between posts (a plane stays the
// plane inside), --size=N pads the rectangle to a square about its centre
// first; the place's cells change size, its corner does not.
TEST(Mosaic, SizeResamplesOverTheSameGround)
{
    TempDir dir;
    const int n = 12, m = 8;
    write_placed(dir.path / "plane", "0001", sdts::make_rows(n, m, [](int i, int j) { return 100 + 2 * i + 3 * j; }),
                 500015, 4000015);
    write_placed(dir.path / "check", "0002", sdts::make_rows(n, m, [](int i, int j) { return (i + j) % 2 ? 200 : 100; }),
                 500015, 4000015);
    auto mosaic = [&](const std::string& size, const std::string& transfer) {
        Program p = run_program("", dir.path, {}, {"-q", "--size=" + size, "-m", "m.tif", transfer});
        EXPECT_EQ(p.status, 0) << p.err;
        return float_rows(read_file(dir / "m.tif"));
    };
    {
        SCOPED_TRACE("a plane halved");
        const auto rows = mosaic("4x6", "plane");
        ASSERT_EQ(rows.size(), 6u);
        ASSERT_EQ(rows[0].size(), 4u);
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 4; ++b)
                EXPECT_FLOAT_EQ(rows[a][b], 100 + 2 * (2 * a + 0.5f) + 3 * (2 * b + 0.5f)) << a << ", " << b;
    }
    {
        SCOPED_TRACE("a checkerboard halved");
        for (const auto& row : mosaic("4x6", "check"))
            for (float v : row)
                EXPECT_FLOAT_EQ(v, 150);
    }
    {
        SCOPED_TRACE("a plane doubled");
        const auto rows = mosaic("16x24", "plane");
        ASSERT_EQ(rows.size(), 24u);
        // Inside, each new post is the plane at its centre, mapped back.
        for (int a = 1; a < 23; ++a)
            for (int b = 1; b < 15; ++b)
                EXPECT_NEAR(rows[a][b], 100 + 2 * ((a + 0.5) / 2 - 0.5) + 3 * ((b + 0.5) / 2 - 0.5), 1e-4) << a << ", " << b;
    }
    {
        SCOPED_TRACE("to a square: 12 by 8 padded to 12 by 12, then 6 by 6");
        const auto rows = mosaic("6", "check");
        ASSERT_EQ(rows.size(), 6u);
        ASSERT_EQ(rows[0].size(), 6u);
        for (const auto& row : rows) {
            EXPECT_EQ(row[0], -32767.0f); // the padding, two columns a side, void
            EXPECT_EQ(row[5], -32767.0f);
            for (int b = 1; b < 5; ++b)
                EXPECT_FLOAT_EQ(row[b], 150);
        }
    }
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << "the places were not read back: " << missing;
    Program p = run_program("", dir.path, {}, {"-q", "-g", "--size=6", "-m", "m.png", "check"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
for name in ('m.tif', 'm.png'):
    print(gdal.Open(name).GetGeoTransform())
)"),
              "(499940.0, 60.0, 0.0, 4000030.0, 0.0, -60.0)\n(499940.0, 60.0, 0.0, 4000030.0, 0.0, -60.0)\n");
}

namespace {

// Why cs2cs cannot be the reference here; "" when it can.
std::string cs2cs_missing()
{
#if defined(_WIN32)
    return "the Windows build is held to cs2cs on Linux (this build runs no PROJ)";
#else
    return std::system("cs2cs </dev/null >/dev/null 2>&1") == 0 ? "" : "PROJ's cs2cs is not installed (proj-bin)";
#endif
}

// Positions carried by cs2cs from one PROJ system to another, with the
// NADCON grids given; empty when cs2cs cannot be run.
std::vector<std::array<double, 2>> cs2cs(const TempDir& dir, const std::string& from, const std::string& to,
                                         const std::vector<std::array<double, 2>>& points)
{
    std::string input;
    for (const auto& p : points) {
        char line[64];
        std::snprintf(line, sizeof line, "%.10f %.10f\n", p[0], p[1]);
        input += line;
    }
    write_file(dir / "points.txt", input);
    const std::string command = "cs2cs -f %.9f " + from + " +to " + to + " < '" + (dir / "points.txt") + "' > '" +
                                (dir / "carried.txt") + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    std::istringstream lines(read_file(dir / "carried.txt"));
    std::vector<std::array<double, 2>> carried;
    for (std::array<double, 2> p; lines >> p[0] >> p[1];) {
        carried.push_back(p);
        std::string rest;
        std::getline(lines, rest);
    }
    return carried.size() == points.size() ? carried : std::vector<std::array<double, 2>>{};
}

} // namespace

// Transfers in NAD27 and in another zone joined into a NAD83 mosaic where
// PROJ's cs2cs (with the same NADCON grid) puts them: each transfer holds a
// plane of the mosaic's system, sampled at its own posts as cs2cs carries
// them there, so every post of the mosaic that only it covers must be the
// plane at that post; a post misplaced by d metres east and north would be
// off by a tenth of their sum.
TEST(Mosaic, AcrossDatumsAndZonesWhereCs2csPutsThem)
{
    if (const std::string missing = cs2cs_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string grids = QUORVEL_NADCON;
    if (!fs::exists(fs::path(grids) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << grids;
    TempDir dir;
    // In California, where NAD27 and NAD83 lie some 90 m apart, across the
    // boundary of zones 10 and 11 (120° W).
    auto plane = [](double e, double n) { return 1000 + 0.1 * (e - 760000) + 0.1 * (n - 4210000); };
    const int size = 24;
    const std::string nad83_10 = "+proj=utm +zone=10 +datum=NAD83";
    struct Tile {
        const char *folder, *prefix, *datum, *zone, *proj;
        double x, y; // the first post's centre, in its own system
    } tiles[] = {
        {"n1", "0001", "NAX", "10", "", 760005, 4210005},
        {"n2", "0002", "NAX", "10", "", 760005 + 30 * (size - 1), 4210005},
        {"nad27", "0003", "NAS", "10", "+proj=utm +zone=10 +datum=NAD27 +nadgrids=", 760005, 4210005 - 30 * (size - 3)},
        {"zone11", "0004", "NAX", "11", "+proj=utm +zone=11 +datum=NAD83", 0, 0},
    };
    // The zone-11 tile just east of n2, across the boundary: where n2's
    // east edge lies in zone 11.
    const auto east = cs2cs(dir, nad83_10, "+proj=utm +zone=11 +datum=NAD83",
                            {{760005 + 30.0 * (2 * size - 2), 4210005.0}});
    ASSERT_EQ(east.size(), 1u) << "cs2cs did not carry the point";
    tiles[3].x = std::round(east[0][0] / 30) * 30 + 15;
    tiles[3].y = std::round(east[0][1] / 30) * 30 + 15;
    std::vector<std::string> args = {"-q", "-m", "region.tif"};
    for (const Tile& t : tiles) {
        std::vector<std::array<double, 2>> posts;
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j)
                posts.push_back({t.x + 30.0 * j, t.y - 30.0 * i});
        std::string proj = t.proj;
        if (proj.find("nadgrids=") != std::string::npos)
            proj += (fs::path(grids) / "conus").string();
        const auto where = proj.empty() ? posts : cs2cs(dir, proj, nad83_10, posts);
        ASSERT_EQ(where.size(), posts.size()) << t.folder;
        sdts::FloatRows rows(size, std::vector<float>(size));
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j)
                rows[i][j] = static_cast<float>(plane(where[i * size + j][0], where[i * size + j][1]));
        const fs::path folder = dir.path / t.folder;
        fs::create_directories(folder);
        const std::string p = t.prefix;
        write_file((folder / (p + "ldef.ddf")).string(), sdts::layer_definition(size, size));
        write_file((folder / (p + "cel0.ddf")).string(), sdts::float_cell_values(rows, {}));
        write_file((folder / (p + "ddsh.ddf")).string(), sdts::schema("BFP32", "METERS"));
        write_file((folder / (p + "iref.ddf")).string(), sdts::internal_reference(30));
        write_file((folder / (p + "xref.ddf")).string(), sdts::external_reference("UTM", t.datum, t.zone));
        write_file((folder / (p + "rsdf.ddf")).string(), sdts::raster_definition(size, size, t.x, t.y));
        args.push_back(t.folder);
    }
    Program p = run_program("", dir.path, {}, args);
    ASSERT_EQ(p.status, 0) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "region.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.tiepoint.size(), 6u);
    ASSERT_EQ(image.pixel_scale.size(), 3u);
    EXPECT_EQ(image.pixel_scale[0], 30);
    // Every post well inside the NAD27 tile or the zone-11 one (as cs2cs
    // carries the post there) and in neither NAD83 zone-10 tile.
    std::vector<std::array<double, 2>> centres;
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j)
            centres.push_back({image.tiepoint[3] + 30 * (j + 0.5), image.tiepoint[4] - 30 * (i + 0.5)});
    std::size_t checked = 0;
    double worst = 0;
    for (const Tile& t : {tiles[2], tiles[3]}) {
        std::string proj = t.proj;
        if (proj.find("nadgrids=") != std::string::npos)
            proj += (fs::path(grids) / "conus").string();
        const auto there = cs2cs(dir, nad83_10, proj, centres);
        ASSERT_EQ(there.size(), centres.size());
        for (std::size_t k = 0; k < centres.size(); ++k) {
            const double gc = (there[k][0] - t.x) / 30, gr = (t.y - there[k][1]) / 30;
            const bool inside = gc > 1 && gr > 1 && gc < size - 2 && gr < size - 2;
            bool in_nad83 = false;
            for (const Tile& n : {tiles[0], tiles[1]}) {
                const double nc = (centres[k][0] - n.x) / 30, nr = (n.y - centres[k][1]) / 30;
                in_nad83 = in_nad83 || (nc > -1 && nr > -1 && nc < size && nr < size);
            }
            if (!inside || in_nad83)
                continue;
            float got;
            std::memcpy(&got, &image.samples[k], 4);
            worst = std::max(worst, std::abs(got - plane(centres[k][0], centres[k][1])));
            ++checked;
        }
    }
    EXPECT_GT(checked, 200u);
    EXPECT_LT(worst, 0.005) << "a post is off by " << worst << " m of height, " << worst * 10 << " m on the ground";
}

// NAD27 positions just inside each edge of the grids, shifted to NAD83
// (which may land just outside) and back: each returns within a micrometre,
// as positions in the middle do; one beyond an edge has no shift either way.
// (The fuzzer found the east edge of conus failing on the way back.)
TEST(Mosaic, DatumShiftsComeBackAtTheGridsEdges)
{
    const std::string grids = QUORVEL_NADCON;
    if (!fs::exists(fs::path(grids) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << grids;
    std::string why;
    const std::vector<ShiftGrid>& nad27 = nad27_grids(grids, why);
    ASSERT_EQ(why, "");
    const ShiftGrid& conus = nad27[0];
    ASSERT_EQ(conus.name(), "conus");
    const struct {
        double latitude, longitude;
    } inside[] = {
        {29.411624377, -63.000723657}, // the fuzzer's, by the east edge
        {45.0, -63.0001},  {25.0, -63.0001},  {20.0001, -100.0}, {49.9999, -100.0},
        {40.0, -130.9999}, {38.5, -96.0},
    };
    for (const auto& p : inside) {
        SCOPED_TRACE(std::to_string(p.latitude) + ", " + std::to_string(p.longitude));
        double lat = p.latitude, lon = p.longitude;
        if (!conus.covers(lat, lon))
            continue;
        ASSERT_TRUE(conus.forward(lat, lon));
        ASSERT_TRUE(conus.inverse(lat, lon)) << "no way back from " << lat << ", " << lon;
        EXPECT_NEAR(lat, p.latitude, 1e-11);
        EXPECT_NEAR(lon, p.longitude, 1e-11);
    }
    double lat = 40, lon = -62.9;
    EXPECT_FALSE(conus.forward(lat, lon));
    EXPECT_FALSE(conus.inverse(lat, lon));
}

// The mosaic's mapping against PROJ's cs2cs at 10,000 points across the
// conterminous United States, each in its own UTM zone: NAD27 to NAD83 (the
// NADCON grid, both ways) within 5 cm, and the projection alone on each
// datum's ellipsoid within a millimetre, there and back.
TEST(Mosaic, TheMappingAgreesWithCs2csAcrossTheCountry)
{
    if (const std::string missing = cs2cs_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string grids = QUORVEL_NADCON;
    if (!fs::exists(fs::path(grids) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << grids;
    std::string why;
    const std::vector<ShiftGrid>& nad27 = nad27_grids(grids, why);
    ASSERT_EQ(why, "");
    TempDir dir;
    std::uint32_t seed = 2026;
    auto uniform = [&](double low, double high) {
        seed = seed * 1664525u + 1013904223u;
        return low + (high - low) * (seed >> 8) / double(1u << 24);
    };
    // Points by zone, so that each zone's are carried in one call.
    std::map<int, std::vector<std::array<double, 2>>> by_zone; // longitude, latitude (NAD27)
    for (int k = 0; k < 10000; ++k) {
        const double lon = uniform(-124, -67.5), lat = uniform(25.5, 48.5);
        by_zone[static_cast<int>(std::floor((lon + 180) / 6)) + 1].push_back({lon, lat});
    }
    const Datum* nad27_datum = nullptr;
    const Datum* nad83_datum = nullptr;
    Placement p = read_placement({"l", ModuleBytes(sdts::layer_definition(2, 2))}, {"i", ModuleBytes(sdts::internal_reference(30))},
                                 {"x", ModuleBytes(sdts::external_reference("UTM", "NAS", "10"))},
                                 {"r", ModuleBytes(sdts::raster_definition(2, 2, 15, 15))}, {});
    ASSERT_TRUE(p.where.has_value()) << p.why_not;
    nad27_datum = p.where->datum;
    p = read_placement({"l", ModuleBytes(sdts::layer_definition(2, 2))}, {"i", ModuleBytes(sdts::internal_reference(30))},
                       {"x", ModuleBytes(sdts::external_reference("UTM", "NAX", "10"))},
                       {"r", ModuleBytes(sdts::raster_definition(2, 2, 15, 15))}, {});
    ASSERT_TRUE(p.where.has_value()) << p.why_not;
    nad83_datum = p.where->datum;
    double worst_shift = 0, worst_projection = 0, worst_round_trip = 0;
    for (const auto& [zone, points] : by_zone) {
        SCOPED_TRACE("zone " + std::to_string(zone));
        const std::string z = std::to_string(zone);
        const std::string from = "+proj=utm +zone=" + z + " +datum=NAD27 +nadgrids=" + (fs::path(grids) / "conus").string();
        const std::string to = "+proj=utm +zone=" + z + " +datum=NAD83";
        const auto nad27_en = cs2cs(dir, "+proj=longlat +ellps=clrk66", "+proj=utm +zone=" + z + " +ellps=clrk66", points);
        ASSERT_EQ(nad27_en.size(), points.size());
        const auto nad83_en = cs2cs(dir, from, to, nad27_en);
        ASSERT_EQ(nad83_en.size(), points.size());
        Georeference a, b;
        a.datum = nad27_datum;
        b.datum = nad83_datum;
        a.utm_zone = b.utm_zone = zone;
        std::string no;
        const SystemMap there(a, b, nad27, no), back(b, a, nad27, no);
        ASSERT_EQ(no, "");
        const TransverseMercator clarke({nad27_datum->semi_major, nad27_datum->inverse_flattening}, zone);
        for (std::size_t k = 0; k < points.size(); ++k) {
            const auto en = clarke.forward(points[k][1], points[k][0]);
            worst_projection = std::max({worst_projection, std::abs(en[0] - nad27_en[k][0]), std::abs(en[1] - nad27_en[k][1])});
            const auto ll = clarke.inverse(en[0], en[1]);
            worst_round_trip = std::max({worst_round_trip, std::abs(ll[0] - points[k][1]) * 111e3,
                                         std::abs(ll[1] - points[k][0]) * 111e3});
            double x, y, bx, by;
            ASSERT_TRUE(there.map(nad27_en[k][0], nad27_en[k][1], x, y));
            worst_shift = std::max(worst_shift, std::hypot(x - nad83_en[k][0], y - nad83_en[k][1]));
            ASSERT_TRUE(back.map(nad83_en[k][0], nad83_en[k][1], bx, by));
            worst_shift = std::max(worst_shift, std::hypot(bx - nad27_en[k][0], by - nad27_en[k][1]));
        }
    }
    // cs2cs prints micrometres: the projection's agreement is to them.
    EXPECT_LT(worst_projection, 1e-3);
    EXPECT_LT(worst_round_trip, 1e-3);
    EXPECT_LT(worst_shift, 0.05);
    std::printf("worst: projection %.2e m, round trip %.2e m, datum shift %.2e m\n", worst_projection,
                worst_round_trip, worst_shift);
}

// --engine: a heightmap of a size the engine takes, and the settings that
// put each post at its height and the rows the right way up by the engine's
// own rule, computed here from the file written and the line printed:
// Unreal's Z = location + (v - 32768) x scale / 128 cm; Unity's and Godot's
// h = base + v / 65535 x height range. Unity's Import Raw puts the file's
// first row at the terrain's south edge unless Flip Vertically is ticked,
// so the row each value stands on follows from the setting printed. Every
// post within one step of the transfer's; Unreal's rectangle of its sizes
// taken as it is; a name without an extension given the engine's.
TEST(Mosaic, EngineSettingsPutEachPostAtItsHeight)
{
    struct Case {
        const char* engine;
        int rows, columns;
        const char* written;
    } cases[] = {{"unreal", 127, 253, "h.png"}, {"unity", 33, 33, "h.r16"}, {"godot", 33, 33, "h.r16"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        const std::string engine = c.engine;
        TempDir dir;
        // Rising south and falling east, unlike any of its mirror images.
        const sdts::Rows rows =
            sdts::make_rows(c.rows, c.columns, [](int i, int j) { return 150 + 3 * i - 2 * j + (i * j) % 5; });
        write_placed(dir.path / "t", "0001", rows, 500015, 4000015);
        Program p = run_program("", dir.path, {}, {"--engine=" + engine, "-m", "h", "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        std::vector<std::string> lines;
        std::istringstream out(p.out);
        for (std::string l; std::getline(out, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), 2u) << p.out;
        EXPECT_EQ(lines[0], c.written);
        const std::string& line = lines[1];
        const Heightmap map = read_heightmap(read_file(dir / c.written), c.rows, c.columns);
        ASSERT_EQ(map.rows, static_cast<std::size_t>(c.rows));
        ASSERT_EQ(map.columns, static_cast<std::size_t>(c.columns));
        double lowest = 1e9, highest = -1e9;
        for (const auto& row : rows)
            for (int16_t h : row) {
                lowest = std::min<double>(lowest, h);
                highest = std::max<double>(highest, h);
            }
        const double step = (highest - lowest) / 65534;
        // The settings, and from them the height of a value and the row of
        // the transfer it stands on.
        std::function<double(double)> height;
        bool south_first = false;
        if (engine == "unreal") {
            EXPECT_EQ(number_after(line, "X scale "), 3000);
            EXPECT_EQ(number_after(line, "Y scale "), 3000);
            const double z_scale = number_after(line, "Z scale "), z = number_after(line, "at Z ");
            height = [=](double v) { return (z + (v - 32768) * z_scale / 128) / 100; };
        } else if (engine == "unity") {
            EXPECT_EQ(number_after(line, "Depth Bit "), 16);
            EXPECT_NE(line.find("Byte Order Windows"), std::string::npos) << line;
            const bool off = line.find("Flip Vertically off") != std::string::npos;
            EXPECT_NE(off, line.find("Flip Vertically on") != std::string::npos) << line;
            south_first = off; // unticked, the first row is the south edge
            EXPECT_EQ(number_after(line, "Resolution "), c.columns);
            EXPECT_EQ(number_after(line, "terrain width "), 30.0 * (c.columns - 1));
            EXPECT_EQ(number_after(line, "length "), 30.0 * (c.rows - 1));
            const double span = number_after(line, " height "), base = number_after(line, "Y position ");
            height = [=](double v) { return base + v / 65535 * span; };
        } else {
            // Terrain3D asks for the file's width and height in posts.
            EXPECT_EQ(number_after(line, "with width "), c.columns);
            EXPECT_EQ(number_after(line, " and height "), c.rows);
            EXPECT_EQ(number_after(line, "vertex spacing "), 30);
            const double low = number_after(line, "minimum height "), high = number_after(line, "maximum height ");
            height = [=](double v) { return low + v / 65535 * (high - low); };
        }
        double worst = 0;
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.columns; ++j) {
                const double h = height(map.values[static_cast<std::size_t>(i) * map.columns + j]);
                const int row = south_first ? c.rows - 1 - i : i;
                worst = std::max(worst, std::abs(h - rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(j)]));
            }
        EXPECT_LE(worst, step) << line;
        // Unreal's r16: the same values as its png16, north first, and the
        // same settings; the png16 read back by Pillow as well.
        if (engine != "unreal")
            continue;
        Program r16 = run_program("", dir.path, {}, {"--engine=unreal", "-m", "h.r16", "t"});
        ASSERT_EQ(r16.status, 0) << r16.err;
        EXPECT_EQ(r16.out, "h.r16\n" + line + "\n");
        EXPECT_EQ(read_heightmap(read_file(dir / "h.r16"), c.rows, c.columns).values, map.values);
        if (const std::string missing = python_lacks("PIL", "Pillow", "python3-pil"); !missing.empty()) {
            std::cerr << "the Unreal png16 was not read back by Pillow: " << missing << "\n";
            continue;
        }
        std::string values;
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.columns; ++j)
                values += std::to_string(map.values[static_cast<std::size_t>(i) * map.columns + j]) +
                          (j + 1 < c.columns ? " " : "\n");
        EXPECT_EQ(python(dir, "from PIL import Image\nim = Image.open('h.png')\nw, h = im.size\nd = list(im.getdata())\n"
                              "print('\\n'.join(' '.join(str(v) for v in d[r * w:(r + 1) * w]) for r in range(h)))\n"),
                  values);
    }
}

// Engines import no holes: what --engine writes has no void (0), its
// transfer's own hole and notch and a square's padding filled smoothly and
// counted, the count the voids --keep-voids keeps; the valid posts the same
// values either way. Unreal, which imports rectangles, takes its smallest
// size along each axis over the same ground (nothing padded: only the
// transfer's voids to fill); the others pad to their smallest square.
TEST(Mosaic, EnginesImportNoVoidUnlessAskedToKeepThem)
{
    TempDir dir;
    const int n = 20, m = 150;
    // A plane, with a hole inside and a notch at the north-west corner.
    sdts::Rows rows = sdts::make_rows(n, m, [](int i, int j) { return 500 + 3 * i + 2 * j; });
    for (int i = 8; i < 11; ++i)
        for (int j = 60; j < 65; ++j)
            rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = -32767;
    for (int j = 0; j < 10; ++j)
        rows[0][static_cast<std::size_t>(j)] = -32767;
    write_placed(dir.path / "t", "0001", rows, 500015, 4000015);
    struct Case {
        const char* engine;
        std::size_t rows, columns; // as the engine takes n x m
        const char* written;
    } cases[] = {{"unreal", 127, 253, "h.png"}, {"unity", 257, 257, "h.r16"}, {"godot", 257, 257, "h.r16"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        const std::string engine = c.engine;
        Program kept = run_program("", dir.path, {}, {"--engine=" + engine, "--keep-voids", "-m", "k", "t"});
        ASSERT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kept.err, "");
        Program filled = run_program("", dir.path, {}, {"--engine=" + engine, "-m", "h", "t"});
        ASSERT_EQ(filled.status, 0) << filled.err;
        const std::string line = filled.out.substr(filled.out.find('\n') + 1);
        EXPECT_EQ(filled.out, c.written + std::string("\n") + line);
        EXPECT_EQ(kept.out.substr(kept.out.find('\n') + 1), line);
        const std::string extension = fs::path(c.written).extension().string();
        const Heightmap with = read_heightmap(read_file(dir / ("k" + extension)), c.rows, c.columns),
                        without = read_heightmap(read_file(dir / c.written), c.rows, c.columns);
        ASSERT_EQ(with.rows, c.rows);
        ASSERT_EQ(with.columns, c.columns);
        ASSERT_EQ(without.rows, c.rows);
        ASSERT_EQ(without.columns, c.columns);
        std::size_t voids = 0, changed = 0;
        unsigned low = 65535, high = 0;
        for (std::size_t k = 0; k < with.values.size(); ++k) {
            voids += with.values[k] == 0;
            changed += with.values[k] != 0 && without.values[k] != with.values[k];
            low = std::min(low, without.values[k]);
            high = std::max(high, without.values[k]);
        }
        EXPECT_GT(voids, 0u) << "--keep-voids kept no void";
        EXPECT_EQ(low, 1u) << "a void left, or the lowest post moved";
        EXPECT_EQ(high, 65535u);
        EXPECT_EQ(changed, 0u) << "valid posts changed by the fill";
        EXPECT_EQ(filled.err, "quorvel: " + std::string(c.written) + ": " + std::to_string(voids) +
                                  " void posts filled, as engines import no holes (--keep-voids keeps them)\n");
        // The hole, inside the plane, filled on the plane (to a hundredth
        // of its span): along each row through it, its filled values on the
        // line between the heights on either side.
        std::size_t rows_through = 0;
        for (std::size_t i = 0; i < c.rows; ++i) {
            const unsigned* row = with.values.data() + i * c.columns;
            const std::size_t before = static_cast<std::size_t>(std::find(row, row + c.columns, 0u) - row);
            if (before == 0 || before == c.columns)
                continue; // no void, or none with a height to the west
            std::size_t after = before;
            while (after < c.columns && row[after] == 0)
                ++after;
            ASSERT_LT(after, c.columns) << "row " << i;
            ++rows_through;
            for (std::size_t j = before; j < after; ++j) {
                const double t = static_cast<double>(j - before + 1) / static_cast<double>(after - before + 1);
                EXPECT_NEAR(without.values[i * c.columns + j], (1 - t) * row[before - 1] + t * row[after], 655)
                    << "row " << i << ", column " << j;
            }
        }
        EXPECT_GE(rows_through, 3u);
        // Unreal's rectangle covers the transfer's ground: its posts times
        // their spacing, in centimetres.
        if (engine == "unreal") {
            EXPECT_NEAR(number_after(line, "X scale ") * static_cast<double>(c.columns), 100 * 30.0 * m, 1e-3);
            EXPECT_NEAR(number_after(line, "Y scale ") * static_cast<double>(c.rows), 100 * 30.0 * n, 1e-3);
        } else if (engine == "unity") {
            EXPECT_EQ(number_after(line, "Resolution "), c.columns);
        } else {
            EXPECT_EQ(number_after(line, "with width "), c.columns);
            EXPECT_EQ(number_after(line, " and height "), c.rows);
        }
    }
}

// The names an engine's mosaic takes: Unity's picker lists .raw, written as
// r16; a name without an extension takes the format's (the engine's own
// unless -f names another), the sidecars beside it; a .raw for the others
// names no format.
TEST(Mosaic, EngineNamesTakeTheirFormats)
{
    TempDir dir;
    write_placed(dir.path / "t", "0001", sdts::make_rows(33, 33, [](int i, int j) { return 40 + i * j % 17; }), 500015,
                 4000015);
    const std::string usage = " (see quorvel --help)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> written; // the image first; none for a refusal
        std::size_t posts;                // an r16's; 0 for a PNG
        std::string err;
    } cases[] = {
        {{"--engine=unity", "-m", "v.raw"}, 0, {"v.raw"}, 33 * 33, ""},
        {{"--engine=unity", "-g", "-m", "V.RAW"}, 0, {"V.RAW", "V.RAW.aux.xml", "V.RAW.hdr"}, 33 * 33, ""},
        {{"--engine=unity", "-m", "v"}, 0, {"v.r16"}, 33 * 33, ""},
        {{"--engine=godot", "-m", "v"}, 0, {"v.r16"}, 33 * 33, ""},
        {{"--engine=unreal", "-m", "v"}, 0, {"v.png"}, 0, ""},
        {{"--engine=unreal", "-f", "r16", "-m", "v"}, 0, {"v.r16"}, 127 * 127, ""},
        {{"--engine=unreal", "--size=253x127", "-m", "v.r16"}, 0, {"v.r16"}, 253 * 127, ""},
        {{"--engine=unity", "-f", "r16", "-m", "v.raw"}, 0, {"v.raw"}, 33 * 33, ""},
        {{"--engine=unity", "-f", "png16", "-m", "v"}, 2, {}, 0,
         "quorvel: --engine=unity imports r16 heightmaps, not png16" + usage},
        {{"--engine=unreal", "-m", "v.raw"}, 2, {}, 0,
         "quorvel: --mosaic v.raw ends in none of the formats' extensions (.tga, .png, .r16, .tif, .preview.png): name "
         "the format with -f" + usage},
        {{"-m", "v"}, 2, {}, 0,
         "quorvel: --mosaic v ends in none of the formats' extensions (.tga, .png, .r16, .tif, .preview.png): name "
         "the format with -f" + usage},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = c.args;
        args.push_back("t");
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.status, c.status);
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path))
            if (entry.path().filename() != "t")
                files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.written);
        if (c.status != 0) {
            EXPECT_EQ(p.err, c.err);
            EXPECT_EQ(p.out, "");
            continue;
        }
        EXPECT_EQ(p.out.substr(0, p.out.find('\n')), c.written[0]);
        const std::string image = read_file(dir / c.written[0]);
        const bool png = fs::path(c.written[0]).extension() == ".png";
        EXPECT_EQ(image.compare(0, 4, "\x89PNG") == 0, png);
        EXPECT_EQ(png ? 0 : image.size(), 2 * c.posts);
        for (const std::string& f : c.written)
            fs::remove(dir.path / f);
    }
}

// Posts void in every transfer between two of them, within 3 posts of
// heights on both sides, are filled by linear interpolation and counted; a
// wider gap stays void, as does a hole of a transfer's own data, unless
// --fill fills every void smoothly. The tiles hold one plane, rising east
// only, which both fills must give back (the smooth fill meets the heights
// on either side and the rows' edges without a slope across them).
TEST(Mosaic, SliversBetweenTransfersAreFilledAndHolesKept)
{
    TempDir dir;
    auto plane = [](int, int j) { return static_cast<int16_t>(300 + 6 * j); };
    const int n = 6, m = 5;
    // a | 2 void columns | b | 4 void columns | c, all on one lattice.
    const int starts[] = {0, m + 2, 2 * m + 6};
    for (int t = 0; t < 3; ++t) {
        sdts::Rows rows = sdts::make_rows(n, m, [&](int i, int j) { return plane(i, starts[t] + j); });
        if (t == 0)
            rows[2][1] = -32767; // a hole of a's own
        std::string folder = "t", prefix = "000";
        folder += std::to_string(t);
        prefix += std::to_string(t + 1);
        write_placed(dir.path / folder, prefix, rows, 500015 + 30.0 * starts[t], 4000015);
    }
    auto posts = [&](const std::vector<std::string>& extra, std::string& err) {
        std::vector<std::string> args = {"-m", "m.tif", "t0", "t1", "t2"};
        args.insert(args.begin(), extra.begin(), extra.end());
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.status, 0) << p.err;
        err = p.err;
        return float_rows(read_file(dir / "m.tif"));
    };
    std::string err;
    const auto slivers = posts({}, err);
    const std::string apart = "quorvel: the transfers neither touch nor overlap: the mosaic has 3 separate pieces\n";
    EXPECT_EQ(err, apart + "quorvel: m.tif: 12 void posts between the transfers filled\n");
    ASSERT_EQ(slivers.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(slivers[0].size(), static_cast<std::size_t>(3 * m + 6));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 3 * m + 6; ++j) {
            std::string where = "row ";
            where += std::to_string(i);
            where += ", column ";
            where += std::to_string(j);
            SCOPED_TRACE(where);
            const bool wide_gap = j >= 2 * m + 2 && j < 2 * m + 6, hole = i == 2 && j == 1;
            if (wide_gap || hole)
                EXPECT_EQ(slivers[i][j], -32767.0f);
            else
                EXPECT_FLOAT_EQ(slivers[i][j], plane(i, j));
        }
    const auto filled = posts({"--fill"}, err);
    EXPECT_EQ(err, apart + "quorvel: m.tif: 12 void posts between the transfers filled\nquorvel: m.tif: --fill filled 25 void posts\n");
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 3 * m + 6; ++j)
            EXPECT_NEAR(filled[i][j], plane(i, j), 0.05) << "row " << i << ", column " << j;
    // A transfer resampled (30 m posts onto 10 m ones) keeps its own hole:
    // the one post of the mosaic on its void post, which no valid post of
    // it weighs on, stays void.
    sdts::Rows holed = sdts::make_rows(n, m, [&](int i, int j) { return plane(i, j); });
    holed[2][2] = -32767;
    write_placed(dir.path / "holed", "0004", holed, 600030, 5000040);
    Program p = run_program("", dir.path, {}, {"-q", "--spacing=10", "-m", "m.tif", "holed"});
    ASSERT_EQ(p.status, 0) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.tiepoint.size(), 6u);
    const auto resampled = float_rows(read_file(dir / "m.tif"));
    std::size_t voids = 0, on_it = 0;
    for (std::size_t i = 0; i < resampled.size(); ++i)
        for (std::size_t j = 0; j < resampled[i].size(); ++j) {
            const double x = image.tiepoint[3] + 10 * (static_cast<double>(j) + 0.5),
                         y = image.tiepoint[4] - 10 * (static_cast<double>(i) + 0.5);
            const bool on_the_hole = std::abs(x - (600030 + 60)) < 1 && std::abs(y - (5000040 - 60)) < 1;
            voids += resampled[i][j] < -1000;
            if (on_the_hole) {
                ++on_it;
                EXPECT_EQ(resampled[i][j], -32767.0f) << "the transfer's own hole was filled";
            }
        }
    EXPECT_EQ(on_it, 1u);
    EXPECT_EQ(voids, 1u);
}

// --crs and --spacing choose the mosaic's lattice: a NAD27 transfer of
// 30 m posts made a NAD83 mosaic of 10 m posts, its plane interpolated.
TEST(Mosaic, CrsAndSpacingChooseTheLattice)
{
    TempDir dir;
    const sdts::Rows rows = sdts::make_rows(10, 8, [](int i, int j) { return 500 + 3 * i + 6 * j; });
    write_placed(dir.path / "t", "0001", rows, 600015, 5000015);
    Program p = run_program("", dir.path, {}, {"-q", "--crs=EPSG:26916", "--spacing=10", "-m", "m.tif", "t"});
    ASSERT_EQ(p.status, 0) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.pixel_scale.size(), 3u);
    EXPECT_EQ(image.pixel_scale[0], 10);
    // 8 x 30 m across is 24 posts of 10 m, give or take the edges.
    EXPECT_NEAR(static_cast<double>(image.width), 24, 2);
    EXPECT_NEAR(static_cast<double>(image.height), 30, 2);
    // Inside, each post is the plane, 6 m a 30 m post east, 3 m south:
    // neighbours differ by 2 m east and 1 m south.
    float a, east, south;
    const std::size_t mid = (image.height / 2) * image.width + image.width / 2;
    std::memcpy(&a, &image.samples[mid], 4);
    std::memcpy(&east, &image.samples[mid + 1], 4);
    std::memcpy(&south, &image.samples[mid + image.width], 4);
    EXPECT_NEAR(east - a, 2, 0.01);
    EXPECT_NEAR(south - a, 1, 0.01);
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << "the mosaic's system was not read back: " << missing;
    EXPECT_EQ(python(dir, R"(from osgeo import gdal, osr
gdal.UseExceptions()
s = osr.SpatialReference()
s.ImportFromWkt(gdal.Open('m.tif').GetProjection())
print(s.GetAuthorityCode(None))
)"),
              "26916\n");
}

// Transfers in geographic coordinates join on their lattice of degrees as
// UTM ones do on metres: two neighbours of 0.001° posts, copied, the
// mosaic placed in degrees.
// The real NAD27 transfer carried onto NAD83, in degrees and in its UTM
// zone, against GDAL's warp of its own GeoTIFF through PROJ with the same
// NADCON grid, bilinear and with the transform computed at every post (no
// approximation): at every post both give, the same height to a millimetre
// (a post misplaced by a hundredth of a post would be centimetres off on
// these hills); GDAL gives none the mosaic does not, and the mosaic's own
// (partial heights past the outline, the notches filled in it) lie within
// one post of GDAL's.
TEST(Mosaic, RealTransferOntoNad83AsGdalWarpsIt)
{
    const std::string catalogue = real_module("1107catd.ddf");
    if (catalogue.empty())
        GTEST_SKIP() << "the real USGS transfer is not in " << QUORVEL_FIXTURES;
    const fs::path grid = fs::path(QUORVEL_NADCON) / "conus";
    if (!fs::exists(grid))
        GTEST_SKIP() << "the NADCON grids are not in " << QUORVEL_NADCON;
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir dir;
    const std::string transfer = fs::path(catalogue).parent_path().string();
    Program one = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "one.tif", transfer});
    ASSERT_EQ(one.status, 0) << one.err;
    for (const auto& [crs, proj] : std::vector<std::pair<std::string, std::string>>{
             {"EPSG:4269", "+proj=longlat +datum=NAD83 +no_defs"},
             {"EPSG:26916", "+proj=utm +zone=16 +datum=NAD83 +units=m +no_defs"}}) {
        SCOPED_TRACE(crs);
        Program m = run_program("", dir.path, {}, {"-q", "--crs=" + crs, "-m", "m.tif", transfer});
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(python(dir, R"(from osgeo import gdal
import numpy
gdal.UseExceptions()
m = gdal.Open('m.tif'); g = m.GetGeoTransform()
ref = gdal.Warp('', 'one.tif', format='MEM', resampleAlg='bilinear', errorThreshold=0,
                srcSRS='+proj=utm +zone=16 +datum=NAD27 +nadgrids=)" + grid.string() + R"( +units=m +no_defs',
                dstSRS=')" + proj + R"(', outputBounds=(g[0], g[3] + m.RasterYSize * g[5], g[0] + m.RasterXSize * g[1], g[3]),
                width=m.RasterXSize, height=m.RasterYSize, srcNodata=-32767, dstNodata=-32767,
                outputType=gdal.GDT_Float32)
a = m.GetRasterBand(1).ReadAsArray().astype('float64')
b = ref.GetRasterBand(1).ReadAsArray().astype('float64')
ours, theirs = a != -32767, b != -32767
both = ours & theirs
padded, near = numpy.pad(theirs, 1), numpy.zeros_like(theirs)
for dy in (0, 1, 2):
    for dx in (0, 1, 2):
        near |= padded[dy:dy + theirs.shape[0], dx:dx + theirs.shape[1]]
print(int(both.sum()) > 100000, float(numpy.abs(a - b)[both].max()) < 0.001, int((theirs & ~ours).sum()),
      int((ours & ~near).sum()))
)"),
                  "True True 0 0\n");
    }
}

// A UTM transfer resampled into a mosaic in degrees (--crs=EPSG:4269, on the
// lattice of a geographic transfer beside it, which gives the spacing):
// the UTM transfer holds a plane of longitude and latitude sampled at its
// posts as cs2cs carries them into degrees, so each mosaic post it alone
// covers must be that plane at the post (a post misplaced by d metres is off
// by about 0.02 x d m of height).
TEST(Mosaic, UtmIntoDegreesWhereCs2csPutsThem)
{
    if (const std::string missing = cs2cs_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir dir;
    auto plane = [](double lon, double lat) { return 1000 + 2000 * (lon + 121.5) + 1000 * (lat - 38); };
    const double cell = 0.001; // 3.6 seconds of arc, which the modules write exactly
    const std::string utm = "+proj=utm +zone=10 +datum=NAD83", degrees = "+proj=latlong +datum=NAD83";
    // The geographic transfer, 8 x 8 posts from (-121.5, 38.0).
    const int g = 8;
    const double lon0 = -121.5 + cell / 2, lat0 = 38.0 - cell / 2;
    sdts::FloatRows geo_rows(g, std::vector<float>(g));
    for (int i = 0; i < g; ++i)
        for (int j = 0; j < g; ++j)
            geo_rows[i][j] = static_cast<float>(plane(lon0 + cell * j, lat0 - cell * i));
    auto write = [&](const std::string& folder, const std::string& p, const sdts::FloatRows& rows, double cell_size,
                     const char* system, const char* zone, double x, double y) {
        const fs::path f = dir.path / folder;
        fs::create_directories(f);
        const int n = static_cast<int>(rows.size()), m = static_cast<int>(rows[0].size());
        write_file((f / (p + "ldef.ddf")).string(), sdts::layer_definition(n, m));
        write_file((f / (p + "cel0.ddf")).string(), sdts::float_cell_values(rows, {}));
        write_file((f / (p + "ddsh.ddf")).string(), sdts::schema("BFP32", "METERS"));
        write_file((f / (p + "iref.ddf")).string(), sdts::internal_reference(cell_size));
        write_file((f / (p + "xref.ddf")).string(), sdts::external_reference(system, "NAX", zone));
        write_file((f / (p + "rsdf.ddf")).string(), sdts::raster_definition(n, m, x, y));
    };
    write("geo", "0001", geo_rows, cell, "GEO", "", lon0, lat0);
    // The UTM transfer, 40 x 40 posts 30 m apart, just east of it.
    const auto corner = cs2cs(dir, degrees, utm, {{-121.5 + g * cell, 38.0}});
    ASSERT_EQ(corner.size(), 1u) << "cs2cs did not carry the point";
    const int u = 40;
    const double x0 = std::round(corner[0][0] / 30) * 30 + 15, y0 = std::round(corner[0][1] / 30) * 30 + 15;
    std::vector<std::array<double, 2>> posts;
    for (int i = 0; i < u; ++i)
        for (int j = 0; j < u; ++j)
            posts.push_back({x0 + 30.0 * j, y0 - 30.0 * i});
    const auto posts_in_degrees = cs2cs(dir, utm, degrees, posts);
    ASSERT_EQ(posts_in_degrees.size(), posts.size());
    sdts::FloatRows utm_rows(u, std::vector<float>(u));
    for (int i = 0; i < u; ++i)
        for (int j = 0; j < u; ++j)
            utm_rows[i][j] = static_cast<float>(plane(posts_in_degrees[i * u + j][0], posts_in_degrees[i * u + j][1]));
    write("utm", "0002", utm_rows, 30, "UTM", "10", x0, y0);

    Program p = run_program("", dir.path, {}, {"-q", "--crs=EPSG:4269", "-m", "m.tif", "geo", "utm"});
    ASSERT_EQ(p.status, 0) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.pixel_scale.size(), 3u);
    EXPECT_EQ(image.pixel_scale[0], cell);
    ASSERT_EQ(image.tiepoint.size(), 6u);
    std::vector<std::array<double, 2>> centres;
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j)
            centres.push_back({image.tiepoint[3] + cell * (j + 0.5), image.tiepoint[4] - cell * (i + 0.5)});
    const auto in_utm = cs2cs(dir, degrees, utm, centres);
    ASSERT_EQ(in_utm.size(), centres.size());
    std::size_t checked = 0;
    double worst = 0;
    for (std::size_t k = 0; k < centres.size(); ++k) {
        const double gc = (in_utm[k][0] - x0) / 30, gr = (y0 - in_utm[k][1]) / 30;
        const bool in_geo = centres[k][0] < -121.5 + g * cell + cell && centres[k][1] > 38.0 - g * cell - cell;
        if (!(gc > 1 && gr > 1 && gc < u - 2 && gr < u - 2) || in_geo)
            continue;
        float got;
        std::memcpy(&got, &image.samples[k], 4);
        worst = std::max(worst, std::abs(got - plane(centres[k][0], centres[k][1])));
        ++checked;
    }
    EXPECT_GT(checked, 100u);
    EXPECT_LT(worst, 0.005) << "a post is off by " << worst << " m of height, about " << worst / 0.02 << " m on the ground";
}

TEST(Mosaic, GeographicTransfersJoinInDegrees)
{
    TempDir dir;
    const int n = 6, m = 5;
    auto plane = [](int i, int j) { return static_cast<int16_t>(700 + 5 * i + 2 * j); };
    for (int t = 0; t < 2; ++t) {
        const sdts::Rows rows = sdts::make_rows(n, m, [&](int i, int j) { return plane(i, j + t * (m - 1)); });
        std::string folder = "g", prefix = "000";
        folder += std::to_string(t);
        prefix += std::to_string(t + 1);
        const fs::path f = dir.path / folder;
        fs::create_directories(f);
        write_file((f / (prefix + "ldef.ddf")).string(), sdts::layer_definition(n, m));
        write_file((f / (prefix + "cel0.ddf")).string(), sdts::cell_values(rows, sdts::Layout::leader_once));
        write_file((f / (prefix + "iref.ddf")).string(), sdts::internal_reference(0.25));
        write_file((f / (prefix + "xref.ddf")).string(), sdts::external_reference("GEO", "NAX", ""));
        write_file((f / (prefix + "rsdf.ddf")).string(),
                   sdts::raster_definition(n, m, -105.125 + 0.25 * t * (m - 1), 40.125));
    }
    Program p = run_program("", dir.path, {}, {"-v", "-m", "m.tif", "g0", "g1"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "quorvel: seam 0001 | 0002: 6 posts shared, largest difference 0 m\n");
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
    ASSERT_EQ(image.problem, "");
    ASSERT_EQ(image.width, static_cast<std::size_t>(2 * m - 1));
    ASSERT_EQ(image.height, static_cast<std::size_t>(n));
    ASSERT_EQ(image.pixel_scale.size(), 3u);
    EXPECT_EQ(image.pixel_scale[0], 0.25);
    ASSERT_EQ(image.tiepoint.size(), 6u);
    EXPECT_EQ(image.tiepoint[3], -105.25);
    EXPECT_EQ(image.tiepoint[4], 40.25);
    const auto rows = float_rows(read_file(dir / "m.tif"));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2 * m - 1; ++j)
            EXPECT_EQ(rows[i][j], plane(i, j)) << "row " << i << ", column " << j;
    // A mosaic for an engine must be in metres.
    Program engine = run_program("", dir.path, {}, {"--engine=godot", "-m", "e.r16", "g0", "g1"});
    EXPECT_EQ(engine.status, 1);
    EXPECT_EQ(engine.err, "quorvel: e.r16 was not written: --engine needs a mosaic in metres, and these transfers are in "
                          "NAD83 geographic\n");
}

namespace {

// One known ground, a function of NAD83 latitude and longitude: a broad
// swell, a tilt and a ridge pattern steep enough (up to 4 m a 30 m post)
// that taking a neighbouring post's height for a post's shows.
double ground(double latitude, double longitude)
{
    return 1200 + 250 * std::sin(longitude * 60) * std::cos(latitude * 45) + 40 * (longitude + 102) +
           60 * std::sin((latitude + longitude) * 200);
}

const Ellipsoid clarke_1866{6378206.4, 294.978698213898}, grs_80{6378137, 298.257222101};

// A 7.5-minute quadrangle as USGS lays one out: its grid covers the UTM
// rectangle of its geographic outline (in its own datum), its posts on whole
// multiples of the spacing, void outside the outline, each height the
// ground at the post rounded to the metre.
struct Outline {
    std::string folder;
    double south, west; // its outline's corner, degrees in its own datum
    bool nad27;
    int zone;
    double cell;
};
struct Quadrangle : Outline {
    double e0 = 0, n0 = 0; // the north-west post
    int rows = 0, columns = 0;
    sdts::Rows heights;
    std::shared_ptr<const TransverseMercator> tm; // its zone on its datum's ellipsoid
};

// A NAD27 position carried to NAD83 (or back) by the grids; false outside.
bool shifted(const std::vector<ShiftGrid>& grids, bool forward, double& latitude, double& longitude)
{
    for (const ShiftGrid& g : grids)
        if (forward ? g.forward(latitude, longitude) : g.inverse(latitude, longitude))
            return true;
    return false;
}

Quadrangle forge(const Outline& outline, const fs::path& dir, const std::vector<ShiftGrid>& grids)
{
    Quadrangle q;
    static_cast<Outline&>(q) = outline;
    q.tm = std::make_shared<const TransverseMercator>(q.nad27 ? clarke_1866 : grs_80, q.zone);
    const TransverseMercator& tm = *q.tm;
    const double side = 0.125;
    double e_min = 1e300, e_max = -1e300, n_min = 1e300, n_max = -1e300;
    for (double lat : {q.south, q.south + side})
        for (double lon : {q.west, q.west + side}) {
            const auto en = tm.forward(lat, lon);
            e_min = std::min(e_min, en[0]);
            e_max = std::max(e_max, en[0]);
            n_min = std::min(n_min, en[1]);
            n_max = std::max(n_max, en[1]);
        }
    q.e0 = std::ceil(e_min / q.cell) * q.cell;
    q.n0 = std::floor(n_max / q.cell) * q.cell;
    q.columns = static_cast<int>(std::llround((std::floor(e_max / q.cell) * q.cell - q.e0) / q.cell)) + 1;
    q.rows = static_cast<int>(std::llround((q.n0 - std::ceil(n_min / q.cell) * q.cell) / q.cell)) + 1;
    q.heights = sdts::make_rows(q.rows, q.columns, [&](int i, int j) {
        auto ll = tm.inverse(q.e0 + q.cell * j, q.n0 - q.cell * i);
        if (ll[0] < q.south || ll[0] > q.south + side || ll[1] < q.west || ll[1] > q.west + side)
            return -32767;
        if (q.nad27 && !shifted(grids, true, ll[0], ll[1]))
            return -32767;
        return static_cast<int>(std::lround(ground(ll[0], ll[1])));
    });
    const fs::path folder = dir / q.folder;
    fs::create_directories(folder);
    write_file((folder / "0001ldef.ddf").string(), sdts::layer_definition(q.rows, q.columns));
    write_file((folder / "0001cel0.ddf").string(), sdts::cell_values(q.heights, sdts::Layout::leader_once, 4));
    write_file((folder / "0001iref.ddf").string(), sdts::internal_reference(q.cell));
    write_file((folder / "0001xref.ddf").string(), sdts::external_reference("UTM", q.nad27 ? "NAS" : "NAX", std::to_string(q.zone)));
    write_file((folder / "0001rsdf.ddf").string(), sdts::raster_definition(q.rows, q.columns, q.e0, q.n0));
    return q;
}

// How a quadrangle holds the NAD83 position: 2 whole (the four posts around
// it, or the one or two it stands on, valid), 1 in part, 0 not at all.
int holds(const Quadrangle& q, const std::vector<ShiftGrid>& grids, double latitude, double longitude)
{
    // Far outside its outline (the datums differ by seconds of arc).
    const double margin = 0.005;
    if (latitude < q.south - margin || latitude > q.south + 0.125 + margin || longitude < q.west - margin ||
        longitude > q.west + 0.125 + margin)
        return 0;
    if (q.nad27 && !shifted(grids, false, latitude, longitude))
        return 0;
    const auto en = q.tm->forward(latitude, longitude);
    const double c = (en[0] - q.e0) / q.cell, r = (q.n0 - en[1]) / q.cell;
    const double c0 = std::floor(c + 1e-6), r0 = std::floor(r + 1e-6);
    const bool on_column = c - c0 < 1e-6, on_row = r - r0 < 1e-6;
    int valid = 0, posts = 0;
    for (double i = r0; i <= r0 + (on_row ? 0 : 1); ++i)
        for (double j = c0; j <= c0 + (on_column ? 0 : 1); ++j) {
            ++posts;
            valid += i >= 0 && j >= 0 && i < q.rows && j < q.columns &&
                     q.heights[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] > -1000;
        }
    return valid == posts ? 2 : valid > 0 ? 1 : 0;
}

// The void posts of a mosaic that no path of void posts joins to its edge:
// holes that heights enclose.
std::size_t enclosed_voids(const std::vector<std::vector<float>>& rows)
{
    const std::size_t n = rows.size(), m = n ? rows[0].size() : 0;
    std::vector<char> open(n * m, 0);
    std::vector<std::size_t> todo;
    auto reach = [&](std::size_t i, std::size_t j) {
        if (rows[i][j] < -1000 && !open[i * m + j]) {
            open[i * m + j] = 1;
            todo.push_back(i * m + j);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        reach(i, 0);
        reach(i, m - 1);
    }
    for (std::size_t j = 0; j < m; ++j) {
        reach(0, j);
        reach(n - 1, j);
    }
    while (!todo.empty()) {
        const std::size_t k = todo.back(), i = k / m, j = k % m;
        todo.pop_back();
        if (i > 0)
            reach(i - 1, j);
        if (i + 1 < n)
            reach(i + 1, j);
        if (j > 0)
            reach(i, j - 1);
        if (j + 1 < m)
            reach(i, j + 1);
    }
    std::size_t enclosed = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
            enclosed += rows[i][j] < -1000 && !open[i * m + j];
    return enclosed;
}

} // namespace

// Quadrangles laid out as USGS laid them out across the boundary of UTM
// zones 13 and 14 (102° W), NAD27 and NAD83 neighbours, their heights the
// one known ground rounded to the metre, joined into a mosaic: wherever a
// quadrangle holds a post whole (its four posts around it valid) the mosaic
// is within that rounding of the ground (0.75 m: half a metre and the
// interpolation's error), however its neighbours hold the post; every seam
// says the quadrangles' real disagreement (two roundings at most); and no
// void post is left enclosed by heights once the slivers are filled.
TEST(Mosaic, QuadranglesAcrossZonesAndDatumsMatchTheGround)
{
    const std::string folder = QUORVEL_NADCON;
    if (!fs::exists(fs::path(folder) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << folder;
    std::string why;
    const std::vector<ShiftGrid>& grids = nad27_grids(folder, why);
    ASSERT_EQ(why, "");
    struct Case {
        const char* name;
        std::vector<Outline> outlines;
        std::string crs;
        bool geographic;
        bool overlap; // some posts held whole by two, which a seam line says
    } cases[] = {
        {"a 2 x 2 block in NAD83 / UTM 13",
         {{"nw", 39.125, -102.125, true, 13, 30}, {"ne", 39.125, -102.0, false, 14, 30},
          {"sw", 39.0, -102.125, false, 13, 30}, {"se", 39.0, -102.0, true, 14, 30}},
         "EPSG:26913", false, true},
        {"the 2 x 2 block in NAD83 geographic, 1 second of arc apart",
         {{"nw", 39.125, -102.125, true, 13, 30}, {"ne", 39.125, -102.0, false, 14, 30},
          {"sw", 39.0, -102.125, false, 13, 30}, {"se", 39.0, -102.0, true, 14, 30}},
         "EPSG:4269", true, true},
        {"a 30 m and a 10 m neighbour in NAD27 / UTM 13",
         {{"w30", 39.0, -102.125, true, 13, 30}, {"e10", 39.0, -102.0, true, 14, 10}}, "EPSG:26713", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = {"-v", "--crs=" + c.crs, "-m", "m.tif"};
        std::vector<Quadrangle> quadrangles;
        for (const Outline& o : c.outlines) {
            quadrangles.push_back(forge(o, dir.path, grids));
            args.push_back(o.folder);
        }
        Program p = run_program("", dir.path, {}, args);
        ASSERT_EQ(p.status, 0) << p.err;
        const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
        ASSERT_EQ(image.problem, "");
        ASSERT_EQ(image.tiepoint.size(), 6u);
        ASSERT_EQ(image.pixel_scale.size(), 3u);
        const auto rows = float_rows(read_file(dir / "m.tif"));
        EXPECT_EQ(image.pixel_scale[0], c.geographic ? 1.0 / 3600 : c.outlines.back().cell);
        const bool nad27 = c.crs == "EPSG:26713" || c.crs == "EPSG:4267";
        const int zone = c.geographic ? 0 : std::stoi(c.crs.substr(8)) % 100;
        const TransverseMercator tm(nad27 ? clarke_1866 : grs_80, zone ? zone : 13);
        const double s = image.pixel_scale[0];
        double worst = 0;
        std::string worst_at;
        std::size_t held = 0, at_an_edge = 0;
        for (std::size_t i = 0; i < image.height; ++i)
            for (std::size_t j = 0; j < image.width; ++j) {
                const double x = image.tiepoint[3] + s * (static_cast<double>(j) + 0.5),
                             y = image.tiepoint[4] - s * (static_cast<double>(i) + 0.5);
                std::array<double, 2> ll = zone ? tm.inverse(x, y) : std::array<double, 2>{y, x};
                if (nad27 && !shifted(grids, true, ll[0], ll[1]))
                    continue;
                int whole = 0, reached = 0;
                for (const Quadrangle& q : quadrangles) {
                    const int h = holds(q, grids, ll[0], ll[1]);
                    whole += h == 2;
                    reached += h > 0;
                }
                if (whole == 0)
                    continue;
                ++held;
                at_an_edge += reached > 1; // by a neighbour's outline
                const double error = rows[i][j] < -1000 ? 1e9 : std::abs(rows[i][j] - ground(ll[0], ll[1]));
                if (error > worst) {
                    worst = error;
                    worst_at = "row " + std::to_string(i) + ", column " + std::to_string(j);
                }
            }
        std::printf("%s: %zu posts held whole, %zu of them by another's outline; worst %.3f m off the ground\n", c.name,
                    held, at_an_edge, worst);
        EXPECT_GT(held, 100000u);
        EXPECT_GT(at_an_edge, 500u) << "the fixture has no seam to measure";
        EXPECT_LE(worst, 0.75) << "the mosaic is " << worst << " m off the ground where a quadrangle holds a post whole, at " << worst_at;
        // Each seam's largest difference, as said.
        std::istringstream said(p.err);
        std::size_t seams = 0;
        for (std::string line; std::getline(said, line);) {
            const std::size_t at = line.find("largest difference ");
            if (line.rfind("quorvel: seam ", 0) != 0 || at == std::string::npos)
                continue;
            ++seams;
            EXPECT_LE(std::stod(line.substr(at + 19)), 1.5) << line;
            EXPECT_EQ(line.find('.', at), std::string::npos) << "a GeoTIFF's seams are said to the metre: " << line;
        }
        EXPECT_EQ(seams > 0, c.overlap) << p.err;
        EXPECT_EQ(enclosed_voids(rows), 0u) << "void posts enclosed by heights";
    }
}

// A mosaic in degrees of UTM transfers, and one in metres of transfers in
// degrees: the spacing of the other kind, in seconds of arc rounded to a
// whole fraction of one (30 m a second, 10 m a third) or in whole metres;
// --spacing in seconds of arc for degrees, in metres for UTM, the other
// refused.
TEST(Mosaic, SpacingsAcrossMetresAndDegrees)
{
    TempDir dir;
    const sdts::Rows rows = sdts::make_rows(12, 10, [](int i, int j) { return 500 + 3 * i + 6 * j; });
    write_placed(dir.path / "nad27_30", "0001", rows, 600015, 5000015, "16", 30, "NAS");
    write_placed(dir.path / "nad83_10", "0002", rows, 600005, 5000005, "16", 10, "NAX");
    {
        const fs::path f = dir.path / "geo";
        fs::create_directories(f);
        write_file((f / "0003ldef.ddf").string(), sdts::layer_definition(12, 10));
        write_file((f / "0003cel0.ddf").string(), sdts::cell_values(rows, sdts::Layout::leader_once));
        write_file((f / "0003iref.ddf").string(), sdts::internal_reference(0.001));
        write_file((f / "0003xref.ddf").string(), sdts::external_reference("GEO", "NAX", ""));
        write_file((f / "0003rsdf.ddf").string(), sdts::raster_definition(12, 10, -87.0005, 45.0005));
    }
    const std::string not_written = "quorvel: m.tif was not written: ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        double spacing; // 0 for refused
        std::string err;
    } cases[] = {
        {"30 m into NAD27 degrees", {"--crs=EPSG:4267", "nad27_30"}, 1.0 / 3600, ""},
        {"10 m into NAD83 degrees", {"--crs=EPSG:4269", "nad83_10"}, 1.0 / 10800, ""},
        {"10 m into WGS 84 degrees", {"--crs=EPSG:4326", "nad83_10"}, 1.0 / 10800, ""},
        {"a third of a second as 0.333s", {"--crs=EPSG:4269", "--spacing=0.333s", "nad83_10"}, 1.0 / 10800, ""},
        {"two seconds", {"--crs=EPSG:4267", "--spacing=2s", "nad27_30"}, 2.0 / 3600, ""},
        {"0.3s, no whole fraction, as given", {"--crs=EPSG:4269", "--spacing=0.3s", "nad83_10"}, 0.3 / 3600, ""},
        {"3.6 seconds into UTM: whole metres", {"--crs=EPSG:26916", "geo"}, 108, ""},
        {"metres for degrees", {"--crs=EPSG:4267", "--spacing=30", "nad27_30"}, 0,
         not_written + "--spacing=METRES is in metres, and the mosaic is in NAD27 geographic (give seconds of arc: "
                       "--spacing=1s)\n"},
        {"seconds for UTM", {"--spacing=1s", "nad27_30"}, 0,
         not_written + "--spacing=Ns is in seconds of arc, and the mosaic is in NAD27 / UTM zone 16N (give metres: "
                       "--spacing=30)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path / "m.tif");
        std::vector<std::string> args = {"-q", "-m", "m.tif"};
        args.insert(args.begin(), c.args.begin(), c.args.end());
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.status, c.spacing > 0 ? 0 : 1);
        ASSERT_EQ(fs::exists(dir.path / "m.tif"), c.spacing > 0);
        if (c.spacing == 0)
            continue;
        const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
        ASSERT_EQ(image.problem, "");
        ASSERT_EQ(image.pixel_scale.size(), 3u);
        EXPECT_DOUBLE_EQ(image.pixel_scale[0], c.spacing);
        EXPECT_DOUBLE_EQ(image.pixel_scale[1], c.spacing);
        // Posts that hold the plane's heights (500 to 587 m).
        std::size_t valid = 0;
        for (const auto& row : float_rows(read_file(dir / "m.tif")))
            for (float v : row)
                valid += v > 400 && v < 700;
        EXPECT_GT(valid, 10u);
    }
}

// Numbers in options are decimal: hexadecimal, infinities, not-a-number,
// spaces, numbers out of a double's range and half-written ones are each a
// usage error naming the option, whatever option takes the number.
TEST(Mosaic, NumbersInOptionsAreDecimalOnly)
{
    TempDir dir;
    write_placed(dir.path / "a", "0001", sdts::make_rows(5, 4, [](int i, int j) { return 100 + i + j; }), 500015, 4000015);
    const struct Option {
        std::vector<std::string> args; // the value joins the last when it ends in '='
        std::string before, after;     // around the number in the value
        std::string says;
    } options[] = {
        {{"--spacing="}, "", "", "--spacing takes metres (30) or seconds of arc (1s, 0.333s) above 0"},
        {{"--spacing="}, "", "s", "--spacing takes metres (30) or seconds of arc (1s, 0.333s) above 0"},
        {{"-f", "preview", "--zfactor="}, "", "", "--zfactor takes a factor above 0 (at most 1000000)"},
        {{"-f", "png16", "-r"}, "", ":500", "-r takes LOW:HIGH in metres with LOW below HIGH, or all"},
        {{"-f", "png16", "-r"}, "-5:", "", "-r takes LOW:HIGH in metres with LOW below HIGH, or all"},
        {{"-j"}, "", "", "-j takes a number of transfers from 1 to 1024"},
        {{"--size="}, "", "", "--size takes WxH or N, each from 2 to 65535"},
        {{"--size="}, "64x", "", "--size takes WxH or N, each from 2 to 65535"},
    };
    const char* numbers[] = {"0x10", "0X1P4", "inf", "-inf", "infinity", "nan", "NAN(1)", "1e400", "-1e400",
                             " 16", "16 ", "", "1e", "1e+", ".", "-", "1,5", "16m", "1..5"};
    for (const Option& o : options)
        for (const char* n : numbers) {
            const std::string value = o.before + n + o.after;
            std::vector<std::string> args = o.args;
            if (args.back().back() == '=')
                args.back() += value;
            else
                args.push_back(value);
            SCOPED_TRACE(o.args.back() + " " + value);
            args.insert(args.end(), {"-m", "m.png", "a"});
            Program p = run_program("", dir.path, {}, args);
            EXPECT_EQ(p.status, 2);
            EXPECT_EQ(p.err, "quorvel: " + o.says + ", not '" + value + "' (see quorvel --help)\n");
            EXPECT_FALSE(fs::exists(dir.path / "m.png"));
        }
    // Decimal numbers as people write them are taken.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--spacing=3e1"}, {"--spacing=+30.0"}, {"-f", "png16", "-r", "1E2:.5e3"},
          {"-f", "preview", "--zfactor=2."}, {"-j", "08"}}) {
        std::vector<std::string> all = args;
        SCOPED_TRACE(all.back());
        all.insert(all.end(), {"-q", "-m", "m.png", "a"});
        fs::remove(dir.path / "m.png");
        Program p = run_program("", dir.path, {}, all);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(fs::exists(dir.path / "m.png"));
    }
}

namespace {

// A GeoTIFF's tile offsets and byte counts of its first IFD, read by TIFF's
// rules (little-endian, classic or BigTIFF).
struct TileTable {
    std::vector<std::uint64_t> offsets, counts;
};
TileTable first_tile_table(const std::string& bytes)
{
    auto number = [&](std::uint64_t at, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t k = n; k-- > 0;)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + k));
        return v;
    };
    const bool big = number(2, 2) == 43;
    const std::size_t word = big ? 8 : 4, head = big ? 8 : 2, entry = big ? 20 : 12;
    const std::uint64_t ifd = number(big ? 8 : 4, word), entries = number(ifd, head);
    TileTable t;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t e = ifd + head + k * entry, tag = number(e, 2), type = number(e + 2, 2),
                            count = number(e + 4, word);
        const std::size_t one = type == 3 ? 2 : type == 4 ? 4 : 8;
        const std::uint64_t at = one * count <= word ? e + 4 + word : number(e + 4 + word, word);
        if (tag == 324 || tag == 325)
            for (std::uint64_t i = 0; i < count; ++i)
                (tag == 324 ? t.offsets : t.counts).push_back(number(at + i * one, one));
    }
    return t;
}

} // namespace

// A mosaic larger than --memory is made in bands of rows; its bytes are the
// one-band mosaic's, copied (Int16) or resampled across zones and datums
// (Float32), its voids (the quadrangles' collars, slivers between them)
// falling on the bands' edges; its seams and fills said alike; and it holds
// no more than the budget.
TEST(Mosaic, BandsWithinTheMemoryMakeTheOneBandMosaic)
{
    const std::string folder = QUORVEL_NADCON;
    if (!fs::exists(fs::path(folder) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << folder;
    std::string why;
    const std::vector<ShiftGrid>& grids = nad27_grids(folder, why);
    ASSERT_EQ(why, "");
    struct Case {
        const char* name;
        std::vector<Outline> outlines;
        std::string crs, memory, bands; // the budget, and the bands -v says it made
    } cases[] = {
        {"a 2 x 5 block copied in NAD83 / UTM 13",
         {{"a", 39.5, -102.125, false, 13, 30}, {"b", 39.5, -102.0, false, 13, 30},
          {"c", 39.375, -102.125, false, 13, 30}, {"d", 39.375, -102.0, false, 13, 30},
          {"e", 39.25, -102.125, false, 13, 30}, {"f", 39.25, -102.0, false, 13, 30},
          {"g", 39.125, -102.125, false, 13, 30}, {"h", 39.125, -102.0, false, 13, 30},
          {"i", 39.0, -102.125, false, 13, 30}, {"j", 39.0, -102.0, false, 13, 30}},
         "EPSG:26913", "5M", "10 bands of 256 rows"},
        {"a 2 x 5 block resampled across zones and datums",
         {{"a", 39.5, -102.125, true, 13, 30}, {"b", 39.5, -102.0, false, 14, 30},
          {"c", 39.375, -102.125, false, 13, 30}, {"d", 39.375, -102.0, true, 14, 30},
          {"e", 39.25, -102.125, true, 13, 30}, {"f", 39.25, -102.0, false, 14, 30},
          {"g", 39.125, -102.125, false, 13, 30}, {"h", 39.125, -102.0, true, 14, 30},
          {"i", 39.0, -102.125, true, 13, 30}, {"j", 39.0, -102.0, false, 14, 30}},
         "EPSG:26913", "6M", "10 bands of 256 rows"},
        // Each band holds only the tile columns the footprints reach: two
        // pieces of one band's rows, tiles apart, joined apart.
        {"two pieces apart in the same rows",
         {{"a", 39.5, -102.125, false, 13, 30}, {"b", 39.5, -102.0, false, 13, 30},
          {"c", 39.5, -101.625, false, 13, 30}, {"d", 39.375, -101.625, true, 13, 30},
          {"e", 39.375, -102.125, false, 13, 30}},
         "EPSG:26913", "8M", "4 bands of 256 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> folders;
        for (const Outline& o : c.outlines) {
            forge(o, dir.path, grids);
            folders.push_back(o.folder);
        }
        auto run = [&](const std::string& image, const std::string& memory) {
            std::vector<std::string> args = {"-v", "--crs=" + c.crs, "-m", image};
            if (!memory.empty())
                args.push_back("--memory=" + memory);
            args.insert(args.end(), folders.begin(), folders.end());
            return run_program("", dir.path, {}, args);
        };
        // Each format: the GeoTIFF streamed by tile rows (the tiles no
        // footprint reaches sparse in both), the others from the rows
        // spooled (png16 and r16 north first, the TGA south first).
        for (const char* extension : {".tif", ".png", ".r16", ".tga"}) {
            SCOPED_TRACE(extension);
            const std::string one = std::string("whole") + extension, many = std::string("banded") + extension;
            const Program whole = run(one, "");
            ASSERT_EQ(whole.status, 0) << whole.err;
            const Program banded = run(many, c.memory);
            ASSERT_EQ(banded.status, 0) << banded.err;
            const std::string a = read_file(dir / one), b = read_file(dir / many);
            // In bands of 256 rows, as -v says.
            const std::string bands = "quorvel: " + many + ": made in " + c.bands + " within --memory=" + c.memory + "\n";
            std::string banded_err = banded.err;
            ASSERT_NE(banded_err.find(bands), std::string::npos) << banded_err;
            banded_err.erase(banded_err.find(bands), bands.size());
            EXPECT_GT(a.size(), 1000u);
            EXPECT_TRUE(a == b) << a.size() << " bytes against " << b.size();
            // The same seams and fills said, the image's name aside.
            auto said = [](std::string text, const std::string& name) {
                for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                    text.replace(at, name.size(), "IMAGE");
                return text;
            };
            EXPECT_EQ(said(whole.err, one), said(banded_err, many));
            EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
        }
    }
}

// The same bytes on a machine of any number of processors (the run's
// helpers, its bands of rows, tiles and pieces all count them), the count
// given to the program by a stand-in for the C library's (Linux): a 2 x 5
// block resampled across zones and datums, made whole and in bands, filled,
// as png16, picture, GeoTIFF, terrain tiles and an engine's tiles, on 1
// and 7 processors and on this machine's own.
TEST(Mosaic, TheSameBytesOnAnyNumberOfProcessors)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the count of processors is given to the program on Linux only";
#else
    const std::string shim = QUORVEL_PROCESSORS_SHIM;
    if (shim.empty())
        GTEST_SKIP() << "the count of processors is given to the program on Linux only";
    if (under_address_sanitizer) // its run-time must come first, and refuses to start after the stand-in
        GTEST_SKIP() << "the count of processors is not given to a program under AddressSanitizer";
    const std::string folder = QUORVEL_NADCON;
    if (!fs::exists(fs::path(folder) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << folder;
    std::string why;
    const std::vector<ShiftGrid>& grids = nad27_grids(folder, why);
    ASSERT_EQ(why, "");
    TempDir dir;
    std::vector<std::string> folders;
    for (const Outline& o : std::vector<Outline>{
             {"a", 39.5, -102.125, true, 13, 30}, {"b", 39.5, -102.0, false, 14, 30},
             {"c", 39.375, -102.125, false, 13, 30}, {"d", 39.375, -102.0, true, 14, 30},
             {"e", 39.25, -102.125, true, 13, 30}, {"f", 39.25, -102.0, false, 14, 30},
             {"g", 39.125, -102.125, false, 13, 30}, {"h", 39.125, -102.0, true, 14, 30},
             {"i", 39.0, -102.125, true, 13, 30}, {"j", 39.0, -102.0, false, 14, 30}}) {
        forge(o, dir.path, grids);
        folders.push_back(o.folder);
    }
    const std::vector<std::vector<std::string>> runs = {
        {"-m", "m.png"},
        {"--fill", "-m", "m.tif"},
        {"--memory=6M", "-m", "b.tif"},
        {"-m", "m.preview.png"},
        {"-f", "terrarium", "-m", "m.pmtiles"},
        {"--engine=unreal", "--tile=253", "-m", "t.png"},
    };
    // Every file each run writes, by name, made on `processors` (0: this
    // machine's own count).
    auto made_on = [&](int processors) {
        const fs::path out = dir.path / ("on" + std::to_string(processors));
        fs::create_directories(out);
        const std::string asked = (out / "asked").string();
        if (processors > 0) {
            setenv("LD_PRELOAD", shim.c_str(), 1);
            setenv("QUORVEL_TEST_PROCESSORS", std::to_string(processors).c_str(), 1);
            setenv("QUORVEL_TEST_PROCESSORS_ASKED", asked.c_str(), 1);
        }
        std::map<std::string, std::string> files;
        for (const auto& run : runs) {
            std::vector<std::string> args = {"-q"};
            args.insert(args.end(), run.begin(), run.end());
            for (const std::string& f : folders)
                args.push_back((dir.path / f).string());
            const Program p = run_program("", out, {}, args);
            EXPECT_EQ(p.status, 0) << run.back() << ": " << p.err;
        }
        unsetenv("LD_PRELOAD");
        unsetenv("QUORVEL_TEST_PROCESSORS");
        unsetenv("QUORVEL_TEST_PROCESSORS_ASKED");
        const bool stood_in = fs::exists(asked);
        fs::remove(asked);
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file())
                files[fs::relative(e.path(), out).string()] = read_file(e.path().string());
        return std::make_pair(stood_in, files);
    };
    const auto own = made_on(0);
    EXPECT_GE(own.second.size(), 6u); // the images and the engine's tiles
    for (int processors : {1, 7}) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        const auto given = made_on(processors);
        if (!given.first)
            GTEST_SKIP() << "the program did not take the count of processors given (LD_PRELOAD refused, as "
                            "under a sanitizer's run-time)";
        EXPECT_EQ(given.second.size(), own.second.size());
        for (const auto& [name, bytes] : own.second) {
            const auto it = given.second.find(name);
            ASSERT_NE(it, given.second.end()) << name;
            EXPECT_TRUE(it->second == bytes) << name << " differs from the one made on this machine's processors";
        }
    }
#endif
}

// Tiles no transfer reaches are sparse (offset and count 0), NoData to
// GDAL; what needs more than the budget (a fill of more voids than it
// holds, map tiles' fill of the whole) is refused in one line naming it and
// the memory; --size is resampled from the rows spooled.
TEST(Mosaic, BandsLeaveUnreachedTilesEmptyAndRefuseWholeWork)
{
    const std::string folder = QUORVEL_NADCON;
    if (!fs::exists(fs::path(folder) / "conus"))
        GTEST_SKIP() << "the NADCON grids are not in " << folder;
    std::string why;
    const std::vector<ShiftGrid>& grids = nad27_grids(folder, why);
    ASSERT_EQ(why, "");
    TempDir dir;
    // Two quadrangles far apart on one lattice: the rectangle between is empty.
    forge({"n", 39.5, -102.125, false, 13, 30}, dir.path, grids);
    forge({"s", 39.0, -101.75, false, 13, 30}, dir.path, grids);
    Program p = run_program("", dir.path, {}, {"-m", "m.tif", "--memory=10M", "n", "s"});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string bytes = read_file(dir / "m.tif");
    const TileTable t = first_tile_table(bytes);
    ASSERT_EQ(t.offsets.size(), t.counts.size());
    std::size_t sparse = 0;
    for (std::size_t k = 0; k < t.offsets.size(); ++k)
        if (t.offsets[k] == 0) {
            EXPECT_EQ(t.counts[k], 0u);
            ++sparse;
        }
    EXPECT_GT(sparse, 0u);
    EXPECT_LT(sparse, t.offsets.size());
    // The one-band mosaic leaves the same tiles sparse: the same bytes.
    Program one = run_program("", dir.path, {}, {"-m", "one.tif", "n", "s"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(bytes == read_file(dir / "one.tif"));
    // Read by TIFF's rules, the sparse tiles are NoData, the others the
    // quadrangles' heights.
    const std::vector<std::vector<float>> rows = float_rows(bytes);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().front(), -32767.0f); // the south-west corner, east of nothing
    EXPECT_EQ(rows.front().back(), -32767.0f); // the north-east corner, north of nothing
    // The GeoTIFF's --fill of the rectangle's voids, more than the budget
    // holds, and map tiles' fill of the whole, refused; nothing written.
    for (const auto& [args, names] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-m", "f.tif", "--fill", "--memory=10M", "n", "s"}, "--fill: its voids alone"},
             {{"-f", "terrarium", "-m", "f.pmtiles", "--fill", "--memory=10M", "n", "s"},
              "--fill fills the voids of the whole at once"}}) {
        Program r = run_program("", dir.path, {}, args);
        EXPECT_EQ(r.status, 1) << names;
        EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("more than --memory=10M"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path / *(std::find(args.begin(), args.end(), "-m") + 1)));
    }
    // --size resamples the spooled rows: the whole mosaic's GeoTIFF.
    const Program sized = run_program("", dir.path, {}, {"-m", "sized.tif", "--size=500", "--memory=10M", "n", "s"}),
                  sized_whole = run_program("", dir.path, {}, {"-m", "sized_whole.tif", "--size=500", "n", "s"});
    ASSERT_EQ(sized.status, 0) << sized.err;
    ASSERT_EQ(sized_whole.status, 0) << sized_whole.err;
    EXPECT_TRUE(read_file(dir / "sized.tif") == read_file(dir / "sized_whole.tif"));
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty()) {
        GTEST_SKIP() << missing;
    } else {
        // Its sparse tiles and overviews laid out as a cloud-optimised
        // GeoTIFF, by GDAL's validator, as the README says.
        EXPECT_EQ(python(dir, R"(from osgeo import gdal
import numpy, subprocess
gdal.UseExceptions()
ours, whole = gdal.Open('m.tif'), gdal.Open('one.tif') # held: a band outlives no dataset
a, b = ours.GetRasterBand(1), whole.GetRasterBand(1)
x, y = a.ReadAsArray(), b.ReadAsArray()
print(a.GetNoDataValue(), int((x == -32767).sum()) > 0, bool((x == y).all()), a.GetOverviewCount() > 0)
check = subprocess.run(['/usr/bin/python3', '/usr/lib/python3/dist-packages/osgeo_utils/samples/'
                        'validate_cloud_optimized_geotiff.py', '--full-check=yes', 'm.tif'], capture_output=True, text=True)
print(check.returncode, check.stdout.splitlines()[:1])
)"),
                  "-32767.0 True True True\n0 ['m.tif is a valid cloud optimized GeoTIFF']\n");
    }
}

// --within beyond the budget: the box cut in bands of rows (the bands only
// the box's), its bytes those of the box cut from the mosaic made whole,
// copied (Int16) or resampled (Float32): a box across several bands and
// within the transfers, one reaching past their north edge (void there)
// whose east edge cuts through the sliver between two of them (filled from
// both sides, as the whole fills it), one past their east edge too, one
// whose posts lie in a hole of the transfers' voids (refused alike, nothing
// written).
TEST(Mosaic, BandsCutWithinsBoxAsTheWholeDoes)
{
    TempDir dir;
    const int n = 1201, m = 481; // three transfers of 1201 by 481 posts, one above another
    const std::vector<std::string> names = write_block(dir.path, 5001, n, m, 3, 1, [](int r, int c) {
        if (r >= 1000 && r <= 1400 && c >= 100 && c < 380)
            return -32767; // a hole across the first two, void in both
        return 300 + (r * 7 + c * 3) % 1500;
    }, "NAX");
    // One more east of them, half a post off (resampled into their lattice),
    // a sliver of posts between.
    write_placed(dir.path / "5009", "5009", sdts::make_rows(n, m, [](int i, int j) { return 500 + (i * 5 + j) % 900; }),
                 514490, 4000000 - 30.0 * 600, "16", 30, "NAX");
    auto run = [&](const std::string& image, const std::string& box, const std::string& memory, bool resampled) {
        // Made whole unless a budget is given.
        std::vector<std::string> args = {"-v", "-m", image, "--within=EPSG:26916:" + box};
        if (!memory.empty())
            args.push_back("--memory=" + memory);
        args.insert(args.end(), names.begin(), names.end());
        if (resampled)
            args.push_back("5009");
        return run_program("", dir.path, {}, args);
    };
    // The rectangles of the transfers that reach each box pass the budget
    // given: 3, 2, 2 and 2 transfers of 4.4 MiB at 8 bytes a post.
    struct Case {
        const char* name;
        std::string box, memory, said; // the budget, and as -v says it
        bool resampled, refused;
    } cases[] = {
        {"across bands and transfers, copied", "503000,3900000,510000,3990000", "10M", "10M", false, false},
        {"past the north edge, resampled, its east edge on the sliver", "508000,3975000,514450,4010000", "10M", "10M",
         true, false},
        {"past the north and east edges, resampled", "508000,3975000,530000,4010000", "12M", "12M", true, false},
        {"in the hole", "505000,3959000,509000,3969000", "9000K", "9M", false, true},
    };
    for (const Case& c : cases)
        for (const char* extension : {".tif", ".png"}) {
            SCOPED_TRACE(std::string(c.name) + extension);
            const std::string one = std::string("whole") + extension, many = std::string("banded") + extension;
            fs::remove(dir.path / one);
            fs::remove(dir.path / many);
            const Program whole = run(one, c.box, "", c.resampled), banded = run(many, c.box, c.memory, c.resampled);
            // Made in bands, as -v says; the whole in one.
            const std::size_t said = banded.err.find(": made in ");
            ASSERT_NE(said, std::string::npos) << banded.err;
            EXPECT_GT(std::stoi(banded.err.substr(said + 10)), 1) << banded.err;
            EXPECT_NE(banded.err.find(" within --memory=" + c.said + "\n", said), std::string::npos) << banded.err;
            EXPECT_EQ(whole.err.find("made in"), std::string::npos) << whole.err;
            if (c.refused) {
                EXPECT_EQ(whole.status, 1);
                EXPECT_EQ(banded.status, 1);
                const std::string says = "quorvel: IMAGE was not written: no transfer holds a valid height in --within's box\n";
                auto last_line = [](const std::string& err, const std::string& name) {
                    std::string line = err.substr(err.rfind('\n', err.size() - 2) + 1);
                    line.replace(line.find(name), name.size(), "IMAGE");
                    return line;
                };
                EXPECT_EQ(last_line(whole.err, one), says) << whole.err;
                EXPECT_EQ(last_line(banded.err, many), says) << banded.err;
                EXPECT_FALSE(fs::exists(dir.path / many));
            } else {
                ASSERT_EQ(whole.status, 0) << whole.err;
                ASSERT_EQ(banded.status, 0) << banded.err;
                const std::string a = read_file(dir / one);
                EXPECT_GT(a.size(), 10000u);
                EXPECT_TRUE(a == read_file(dir / many));
            }
            EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
        }
}

#if !defined(_WIN32)
// A mosaic in bands under a name of nearly the 255 bytes a name may have:
// its working files beside it (the spooled rows, the GeoTIFF's tiles) keep
// only the start of its name, so that it is written, and none is left.
TEST(Mosaic, BandsUnderTheLongestNamesAreWritten)
{
    TempDir dir;
    const std::vector<std::string> names =
        write_block(dir.path, 5001, 601, 481, 3, 2, [](int r, int c) { return 300 + (r * 7 + c * 3) % 1500; });
    for (const char* extension : {".tif", ".png"})
        for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--fill"}, {"--size=300"}}) {
            const std::string name = std::string(255 - 4, 'a') + extension;
            SCOPED_TRACE(extension + (more.empty() ? std::string() : " " + more.front()));
            auto run = [&](const std::string& image, const std::string& memory) {
                std::vector<std::string> args = {"-v", "-m", image, "--memory=" + memory};
                args.insert(args.end(), more.begin(), more.end());
                args.insert(args.end(), names.begin(), names.end());
                return run_program("", dir.path, {}, args);
            };
            const Program banded = run(name, "10M"), whole = run(std::string("whole") + extension, "1G");
            ASSERT_EQ(banded.status, 0) << banded.err;
            ASSERT_EQ(whole.status, 0) << whole.err;
            EXPECT_NE(banded.err.find(": made in "), std::string::npos) << banded.err;
            EXPECT_TRUE(read_file(dir / name) == read_file(dir / (std::string("whole") + extension)));
            EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
            fs::remove(dir.path / name);
        }
}
#endif

#if !defined(_WIN32)
// A mosaic in bands whose working file beside it cannot be written (a file
// size limit, as on a full disk) says which and the system's reason in one
// line, leaves the file of an earlier run as it was, and nothing beside it.
TEST(Mosaic, BandsWhoseWorkingFilesCannotBeWrittenSaySo)
{
    TempDir dir;
    const std::vector<std::string> names =
        write_block(dir.path, 5001, 601, 481, 3, 2, [](int r, int c) { return 300 + (r * 7 + c * 3) % 1500; });
    Limits limit;
    limit.file_size = 1 << 20; // less than the rows or the tiles kept beside the image
    const struct {
        const char* image;
        std::vector<std::string> more;
        const char* said;
    } cases[] = {
        {"m.tif", {}, "its tiles could not be kept beside it"},
        {"m.tif", {"--size=1200"}, "its rows could not be kept beside it"},
        {"m.png", {}, "its rows could not be kept beside it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + (c.more.empty() ? "" : c.more.front()));
        write_file(dir / c.image, "the mosaic of an earlier run");
        std::vector<std::string> args = {"-m", c.image, "--memory=10M"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.insert(args.end(), names.begin(), names.end());
        const Program p = run_program("", dir.path, limit, args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, std::string("quorvel: ") + c.image + " was not written: " + c.said + ": File too large\n");
        EXPECT_EQ(read_file(dir / c.image), "the mosaic of an earlier run");
        EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
    }
}
#endif

// 16-bit transfers joined by copying are written Int16 while every height
// stays whole; where two meet with heights a metre apart their mean is
// half a metre, and the whole mosaic is Float32. In bands the Int16 tiles
// are deflated while the next band is made, so a half metre is found a
// band late, or after the last: either way the bands start again as
// Float32 and the bytes are the whole mosaic's.
TEST(Mosaic, BandsFindingAHalfMetreStartAgainAsFloats)
{
    const int n = 1201, m = 481; // a transfer's rows and columns
    struct Case {
        const char* name;
        int raised_row;  // the row of transfers (of three) a metre higher
        int corner_rows; // a small transfer over the last rows' corner, a metre higher (0: none)
    } cases[] = {
        {"a seam in the middle bands", 1, 0},
        {"the last band's rows", -1, 15},
        {"every height whole", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> names;
        for (int tr = 0; tr < 3; ++tr) {
            const int r0 = tr * (n - 1), raise = tr == c.raised_row ? 1 : 0;
            const sdts::Rows rows =
                sdts::make_rows(n, m, [&](int i, int j) { return 300 + raise + ((r0 + i) * 7 + j * 3) % 1500; });
            const std::string prefix = std::to_string(5001 + tr);
            write_placed(dir.path / prefix, prefix, rows, 500015, 4000015 - 30.0 * r0);
            names.push_back(prefix);
        }
        if (c.corner_rows > 0) { // its posts on the last transfer's last rows
            const int r0 = 3 * (n - 1) - c.corner_rows + 1;
            const sdts::Rows rows = sdts::make_rows(c.corner_rows, 40, [&](int i, int j) {
                return 301 + ((r0 + i) * 7 + j * 3) % 1500;
            });
            write_placed(dir.path / "5009", "5009", rows, 500015, 4000015 - 30.0 * r0);
            names.push_back("5009");
        }
        auto run = [&](const std::string& image, const std::string& memory) {
            std::vector<std::string> args = {"-v", "-m", image, "--memory=" + memory};
            args.insert(args.end(), names.begin(), names.end());
            return run_program("", dir.path, {}, args);
        };
        const Program whole = run("whole.tif", "1G"), banded = run("banded.tif", "12M");
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_EQ(banded.status, 0) << banded.err;
        ASSERT_NE(banded.err.find(": made in "), std::string::npos) << banded.err;
        EXPECT_EQ(reference::read_tiff(read_file(dir / "whole.tif")).bits, c.raised_row < 0 && c.corner_rows == 0 ? 16u : 32u);
        EXPECT_TRUE(read_file(dir / "banded.tif") == read_file(dir / "whole.tif"));
        EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
    }
}

// The memory a mosaic beyond --memory holds: 24 transfers of 1201 by 481
// posts on one lattice (a row of a transfer is one record, of at most 999
// bytes), a rectangle of 53 MiB, made within 24M holds no more than
// that over what a mosaic of one small transfer holds (the program's own
// fixed costs), while made whole it holds the rectangle; the same bytes.
TEST(Mosaic, BandsHoldNoMoreThanTheMemoryGiven)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Wine gives no peak working set of a process that has ended";
#else
    TempDir dir;
    const int n = 1201, m = 481, down = 3, across = 8; // a transfer's rows and columns, transfers down and across
    const std::vector<std::string> names =
        write_block(dir.path, 5001, n, m, down, across, [](int r, int c) { return 300 + (r * 7 + c * 3) % 1500; });
    write_placed(dir.path / "small", "5100", sdts::make_rows(20, 20, [](int i, int j) { return 300 + i + j; }),
                 500015, 4000015);
    const Program small = run_program("", dir.path, {}, {"-m", "small.tif", "small"});
    ASSERT_EQ(small.status, 0) << small.err;
    auto run = [&](const std::string& image, const std::string& memory) {
        std::vector<std::string> args = {"-m", image, "--memory=" + memory};
        args.insert(args.end(), names.begin(), names.end());
        return run_program("", dir.path, {}, args);
    };
    const Program banded = run("banded.tif", "24M"), whole = run("whole.tif", "1G");
    ASSERT_EQ(banded.status, 0) << banded.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(read_file(dir / "banded.tif") == read_file(dir / "whole.tif"));
    if (!under_address_sanitizer) {
        ASSERT_GT(small.max_rss_kib, 0) << "the run's memory was not measured";
        EXPECT_LE(banded.max_rss_kib, small.max_rss_kib + 24 * 1024)
            << "banded " << banded.max_rss_kib << " KiB, one small transfer " << small.max_rss_kib << " KiB";
        EXPECT_GE(whole.max_rss_kib, banded.max_rss_kib + 32 * 1024) << "the rectangle was not held whole";
    }

    // A signal while the bands are spooled removes the spool as it removes
    // the unfinished image, and the earlier image stays.
    write_file(dir / "m.tif", "an earlier image");
    Launch launch;
    launch.args = {"-m", "m.tif", "--memory=24M"};
    launch.args.insert(launch.args.end(), names.begin(), names.end());
    launch.cwd = dir.path;
    launch.output_discarded = true;
    Started started(launch);
    const fs::path spool = dir.path / ".m.tif.quorvel-spool";
    while (started.running() && !fs::exists(spool))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(fs::exists(spool)) << "the run ended before its spool was seen";
    kill(started.pid, SIGTERM);
    EXPECT_EQ(started.finish().status, 128 + SIGTERM);
    EXPECT_EQ(left_by_the_program(dir.path), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir / "m.tif"), "an earlier image");
    if (under_address_sanitizer)
        GTEST_SKIP() << sanitizer_peak;
#endif
}

// Beyond --memory the voids are filled and the mosaic resampled in its
// spool: every engine's heightmap and tile set, --fill and --size, byte for
// byte (files, settings, warnings) the mosaic made whole. Nine transfers of
// 300 posts a side, voids across the bands' edges (rows 256 and 512), at a
// seam and at the corners.
TEST(Mosaic, BandsFillAndResampleAsTheWholeDoes)
{
    TempDir dir;
    const int n = 300, down = 3, across = 3; // square: Unity's square size pads it little
    const std::vector<std::string> names = write_block(dir.path, 6001, n, n, down, across, [](int r, int c) {
        const bool hole = (r >= 240 && r < 270 && c >= 100 && c < 180) || (r >= 500 && r < 530 && c >= 280 && c < 320) ||
                          (r < 12 && c < 40) || (r > 860 && c > 850) || (c == 450 && r > 300 && r < 700);
        return hole ? -32767 : 300 + (r * 7 + c * 3) % 1500 + (r * c) % 17;
    });
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files; // written, the same in both
        std::string extension = ""; // the mosaic's name's, or the engine's
    } cases[] = {
        {{"--engine=unreal"}, {"h.png"}},
        {{"--engine=unity"}, {"h.r16"}},
        {{"--engine=godot", "--keep-voids"}, {"h.r16"}},
        {{"--engine=unreal", "--tile=253"}, {"h_x0_y0.png", "h_x3_y0.png", "h_x0_y3.png", "h_x3_y3.png"}},
        {{"--engine=unity", "--tile=257", "-f", "r16"}, {"h_x0_z0.r16", "h_x3_z0.r16", "h_x0_z3.r16", "h_x3_z3.r16"}},
        {{"--fill", "-f", "png16"}, {"h.png"}, ".png"},
        {{"--fill", "--size=333x251"}, {"h.r16"}, ".r16"},
        {{"--size=1200"}, {"h.png"}, ".png"},
        {{"--fill"}, {"h.tga"}, ".tga"},
        // A GeoTIFF's tiles made of the rows filled or resampled in the
        // spool: Int16 while the filled heights stay whole, else Float32.
        {{"--fill"}, {"h.tif"}, ".tif"},
        {{"--size=700x500"}, {"h.tif"}, ".tif"},
        {{"--fill", "--size=333x251"}, {"h.tif"}, ".tif"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        auto run = [&](const std::string& folder, const std::string& memory) {
            fs::create_directories(dir.path / folder);
            std::vector<std::string> args = {"-v", "-m", folder + "/h" + c.extension, "--memory=" + memory};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), names.begin(), names.end());
            return run_program("", dir.path, {}, args);
        };
        const Program whole = run("whole", "1G"), banded = run("banded", "6M");
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_EQ(banded.status, 0) << banded.err;
        auto same_folder = [](std::string text) { // the other folder's name said alike
            for (std::size_t at; (at = text.find("banded/")) != std::string::npos;)
                text.replace(at, 7, "whole/");
            return text;
        };
        EXPECT_EQ(same_folder(banded.out), whole.out);
        const std::string bands = "bands of 256 rows within --memory=6M\n";
        std::string said = banded.err;
        const std::size_t at = said.find(bands);
        ASSERT_NE(at, std::string::npos) << said;
        said.erase(said.rfind("quorvel: ", at), at + bands.size() - said.rfind("quorvel: ", at));
        EXPECT_EQ(same_folder(said), whole.err);
        for (const std::string& file : c.files) {
            const std::string a = read_file(dir / ("whole/" + file)), b = read_file(dir / ("banded/" + file));
            EXPECT_GT(a.size(), 1000u) << file;
            EXPECT_TRUE(a == b) << file << ": " << a.size() << " bytes against " << b.size();
        }
        std::size_t made = 0;
        for (const auto& e : fs::directory_iterator(dir.path / "banded"))
            made += e.path().filename().string().find(".quorvel") == std::string::npos;
        std::size_t expected = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path / "whole"))
            ++expected;
        EXPECT_EQ(made, expected) << "the same files, and no spool left";
        fs::remove_all(dir.path / "whole");
        fs::remove_all(dir.path / "banded");
    }
    // Two corners of the block alone: the rectangle between them is void,
    // more voids than --memory=6M holds to fill. Refused, saying so, with
    // nothing written and no spool left; made whole, filled.
    for (const std::string fill : {"--fill", "--engine=unreal"}) {
        SCOPED_TRACE(fill);
        const std::vector<std::string> corners = {"-m", "c.png", fill, names.front(), names.back()};
        std::vector<std::string> args = corners;
        args.push_back("--memory=6M");
        const Program refused = run_program("", dir.path, {}, args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "quorvel: the transfers neither touch nor overlap: the mosaic has 2 separate pieces\n"
                               "quorvel: c.png was not written: " + fill.substr(0, fill.find('=')) +
                                   ": its voids alone, and the heights around them, need more than --memory=6M\n");
        for (const auto& e : fs::directory_iterator(dir.path))
            EXPECT_TRUE(e.is_directory()) << e.path().string();
        const Program whole = run_program("", dir.path, {}, corners);
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_NE(whole.err.find("filled"), std::string::npos) << whole.err;
        fs::remove(dir.path / "c.png");
    }
}

// An engine's tiles of a region several times --memory, filled and
// resampled in the spool: the run's peak within the budget of what one
// small transfer's run holds, the spool's pages read given back as they
// are passed; the same tiles as the region made whole.
TEST(Mosaic, BandsOfTilesHoldNoMoreThanTheMemoryGiven)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Wine gives no peak working set of a process that has ended";
#else
    TempDir dir;
    const int n = 1201, m = 481, down = 3, across = 6;
    const std::vector<std::string> names = write_block(dir.path, 7001, n, m, down, across, [](int r, int c) {
        const bool hole = (r > 1000 && r < 1400 && c > 700 && c < 1100) || (r < 30 && c > 2500);
        return hole ? -32767 : 300 + (r * 7 + c * 3) % 1500;
    });
    write_placed(dir.path / "small", "7100", sdts::make_rows(20, 20, [](int i, int j) { return 300 + i + j; }),
                 500015, 4000015);
    const Program small = run_program("", dir.path, {}, {"-m", "small.png", "small"});
    ASSERT_EQ(small.status, 0) << small.err;
    auto run = [&](const std::string& folder, const std::string& memory) {
        fs::create_directories(dir.path / folder);
        std::vector<std::string> args = {"-m", folder + "/t", "--engine=unreal", "--tile=1009", "--memory=" + memory};
        args.insert(args.end(), names.begin(), names.end());
        return run_program("", dir.path, {}, args);
    };
    const Program banded = run("banded", "24M"), whole = run("whole", "1G");
    ASSERT_EQ(banded.status, 0) << banded.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::size_t tiles = 0;
    for (const auto& e : fs::directory_iterator(dir.path / "whole")) {
        ++tiles;
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(read_file(e.path()) == read_file(dir.path / "banded" / name)) << name;
    }
    EXPECT_EQ(tiles, 12u);
    if (under_address_sanitizer)
        GTEST_SKIP() << sanitizer_peak;
    ASSERT_GT(small.max_rss_kib, 0) << "the run's memory was not measured";
    EXPECT_LE(banded.max_rss_kib, small.max_rss_kib + 24 * 1024)
        << "banded " << banded.max_rss_kib << " KiB, one small transfer " << small.max_rss_kib << " KiB";
    EXPECT_GE(whole.max_rss_kib, banded.max_rss_kib + 64 * 1024) << "the rectangle was not held whole";
#endif
}
