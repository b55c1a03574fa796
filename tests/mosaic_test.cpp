// --mosaic: transfers joined into one image by their place on the Earth.
#include "raster/datum_shift.h"
#include "raster/system_map.h"
#include "raster/transverse_mercator.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A transfer of these rows in `folder`, placed in NAD27 / UTM `zone` with
// 30 m cells, its north-west cell's centre at (x, y).
void write_placed(const fs::path& folder, const std::string& prefix, const sdts::Rows& rows, double x, double y,
                  const std::string& zone = "16", double cell = 30, const std::string& datum = "NAS")
{
    fs::create_directories(folder);
    for (const auto& [name, bytes] : sdts::placed_transfer(prefix, rows, x, y, zone, cell, datum))
        write_file((folder / name).string(), bytes);
}

// A Float32 GeoTIFF's samples, row by row, read by TIFF's rules alone.
std::vector<std::vector<float>> float_rows(const std::string& tif)
{
    const reference::TiffImage image = reference::read_tiff(tif);
    EXPECT_EQ(image.problem, "");
    std::vector<std::vector<float>> rows(image.height, std::vector<float>(image.width));
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j)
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
    EXPECT_EQ(image.bits, 32u);
    for (std::size_t i = 0; i < image.height; ++i)
        for (std::size_t j = 0; j < image.width; ++j) {
            const float want = whole[i][j] < -1000 ? -32767.0f : static_cast<float>(whole[i][j]);
            float got;
            std::memcpy(&got, &image.samples[i * image.width + j], 4);
            EXPECT_EQ(got, want) << "row " << i << ", column " << j;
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
         "quorvel: seam 0001 | 0005: 20 posts shared, largest difference 0.5 m\n", true},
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
        {"an engine without --mosaic", {"--engine=godot", "a"}, 2,
         "quorvel: --engine makes a mosaic for a game engine: it goes with --mosaic" + usage, false},
        {"an engine this program does not know", {"--engine=cryengine", "-m", "m.png", "a"}, 2,
         "quorvel: --engine takes unreal, unity or godot, not 'cryengine'" + usage, false},
        {"a coordinate system the mosaic cannot be in", {"--crs=EPSG:3857", "-m", "m.png", "a"}, 2,
         "quorvel: --crs takes EPSG:N for NAD27, NAD83 or WGS 84 UTM north (26701-26760, 26901-26960, 32601-32660) "
         "or geographic (4267, 4269, 4326), not 'EPSG:3857'" + usage,
         false},
        {"a spacing of nothing", {"--spacing=0", "-m", "m.png", "a"}, 2,
         "quorvel: --spacing takes a spacing in metres above 0, not '0'" + usage, false},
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
// put each post at its height by the engine's own rule, computed here from
// the file written and the line printed: Unreal's Z = location + (v - 32768)
// x scale / 128 cm; Unity's and Godot's h = base + v / 65535 x height range
// (Unity's rows south first). Every post within one step of the transfer's.
TEST(Mosaic, EngineSettingsPutEachPostAtItsHeight)
{
    struct Case {
        const char* engine;
        int size;
    } cases[] = {{"unreal", 127}, {"unity", 33}, {"godot", 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        TempDir dir;
        const sdts::Rows rows = sdts::make_rows(c.size, c.size, [](int i, int j) { return 150 + 3 * i - 2 * j + (i * j) % 5; });
        write_placed(dir.path / "t", "0001", rows, 500015, 4000015);
        Program p = run_program("", dir.path, {}, {std::string("--engine=") + c.engine, "-m", "h.r16", "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::vector<std::string> lines;
        std::istringstream out(p.out);
        for (std::string l; std::getline(out, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), 2u) << p.out;
        EXPECT_EQ(lines[0], "h.r16");
        const std::string bytes = read_file(dir / "h.r16");
        ASSERT_EQ(bytes.size(), 2u * c.size * c.size);
        auto value = [&](int i, int j) {
            const std::size_t k = 2 * (static_cast<std::size_t>(i) * c.size + j);
            return static_cast<unsigned char>(bytes[k]) | static_cast<unsigned char>(bytes[k + 1]) << 8;
        };
        // The numbers of the settings line, in order.
        std::vector<double> numbers;
        const std::string& line = lines[1];
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t start = line.find_first_of("-0123456789", at);
            if (start == std::string::npos)
                break;
            std::size_t used = 0;
            numbers.push_back(std::stod(line.substr(start), &used));
            at = start + std::max<std::size_t>(used, 1);
        }
        double lowest = 1e9, highest = -1e9;
        for (const auto& row : rows)
            for (int16_t h : row) {
                lowest = std::min<double>(lowest, h);
                highest = std::max<double>(highest, h);
            }
        const double step = (highest - lowest) / 65534;
        double worst = 0;
        for (int i = 0; i < c.size; ++i)
            for (int j = 0; j < c.size; ++j) {
                const double v = value(i, j);
                double h = 0;
                int row = i;
                if (std::string(c.engine) == "unreal") {
                    ASSERT_EQ(numbers.size(), 4u) << line; // X, Y, Z scale, Z location
                    EXPECT_EQ(numbers[0], 3000);
                    h = (numbers[3] + (v - 32768) * numbers[2] / 128) / 100;
                } else if (std::string(c.engine) == "unity") {
                    ASSERT_EQ(numbers.size(), 6u) << line; // 16 bits, resolution, width, length, height, Y
                    EXPECT_EQ(numbers[1], c.size);
                    EXPECT_EQ(numbers[2], 30.0 * (c.size - 1));
                    h = numbers[5] + v / 65535 * numbers[4];
                    row = c.size - 1 - i; // south first
                } else {
                    ASSERT_EQ(numbers.size(), 5u) << line; // 3 of Terrain3D, 16 of r16, minimum, maximum, spacing
                    EXPECT_EQ(numbers[4], 30);
                    h = numbers[2] + v / 65535 * (numbers[3] - numbers[2]);
                }
                worst = std::max(worst, std::abs(h - rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(j)]));
            }
        EXPECT_LE(worst, step) << line;
        // Unreal's default, png16: the same values, north first, and the
        // same settings (read back by Pillow).
        if (std::string(c.engine) != "unreal")
            continue;
        if (const std::string missing = python_lacks("PIL", "Pillow", "python3-pil"); !missing.empty()) {
            std::cerr << "the Unreal png16 was not read back: " << missing << "\n";
            continue;
        }
        Program png = run_program("", dir.path, {}, {"--engine=unreal", "-m", "h.png", "t"});
        ASSERT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(png.out, "h.png\n" + lines[1] + "\n");
        std::string values;
        for (int i = 0; i < c.size; ++i)
            for (int j = 0; j < c.size; ++j)
                values += std::to_string(value(i, j)) + (j + 1 < c.size ? " " : "\n");
        EXPECT_EQ(python(dir, "from PIL import Image\nim = Image.open('h.png')\nw, h = im.size\nd = list(im.getdata())\n"
                              "print('\\n'.join(' '.join(str(v) for v in d[r * w:(r + 1) * w]) for r in range(h)))\n"),
                  values);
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
