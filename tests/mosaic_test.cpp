// --mosaic: transfers joined into one image by their place on the Earth.
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A transfer of these rows in `folder`, placed in NAD27 / UTM `zone` with
// 30 m cells, its north-west cell's centre at (x, y).
void write_placed(const fs::path& folder, const std::string& prefix, const sdts::Rows& rows, double x, double y,
                  const std::string& zone = "16", double cell = 30, const std::string& datum = "NAS")
{
    fs::create_directories(folder);
    const int nrows = static_cast<int>(rows.size()), ncols = static_cast<int>(rows[0].size());
    write_file((folder / (prefix + "ldef.ddf")).string(), sdts::layer_definition(nrows, ncols));
    write_file((folder / (prefix + "cel0.ddf")).string(), sdts::cell_values(rows, sdts::Layout::leader_once));
    write_file((folder / (prefix + "iref.ddf")).string(), sdts::internal_reference(cell));
    write_file((folder / (prefix + "xref.ddf")).string(), sdts::external_reference("UTM", datum, zone));
    write_file((folder / (prefix + "rsdf.ddf")).string(), sdts::raster_definition(nrows, ncols, x, y));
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
    write_placed(dir.path / "far", "0003", a, 500015 + 9000, 4000015 - 9000);  // on the lattice, far away
    write_placed(dir.path / "zone", "0004", a, 500015, 4000015, "17");
    write_placed(dir.path / "beyond", "0009", a, 500015 + 30.0 * 70000, 4000015); // 2,100 km east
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
        {"transfers apart", {"-m", "m.png", "a", "far"}, 0,
         "quorvel: the transfers neither touch nor overlap: the mosaic has 2 separate pieces\n", true},
        {"a seam that differs by more than a step, said without -v", {"-m", "m.png", "a", "step"}, 0,
         "quorvel: seam 0001 | 0007: 5 posts shared, largest difference 5 m\n", true},
        {"no format", {"-m", "region", "a"}, 2,
         "quorvel: --mosaic region ends in none of the formats' extensions (.tga, .png, .r16, .tif): name the format "
         "with -f" + usage,
         false},
        {"-f against the name", {"-f", "r16", "-m", "m.png", "a"}, 2,
         "quorvel: --mosaic m.png names a png16 image, but -f says r16" + usage, false},
        {"-o with --mosaic", {"-o", "out", "-m", "m.png", "a"}, 2,
         "quorvel: --mosaic names the one image; -o is for the images of a batch" + usage, false},
        {"-n with --mosaic", {"-n", "-m", "m.png", "a"}, 2,
         "quorvel: -n resumes a batch of images; a mosaic is one image, written whole" + usage, false},
        {"a mosaic wider than a TGA holds", {"-m", "m.tga", "a", "beyond"}, 1,
         "quorvel: m.tga was not written: the mosaic would be 70004 by 5 posts, more than a tga image holds (at "
         "most 65535 on a side and 2,147,483,648 posts; --size resamples it)\n",
         false},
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
        const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
        EXPECT_EQ(image.problem, "");
        std::vector<std::vector<float>> rows(image.height, std::vector<float>(image.width));
        for (std::size_t i = 0; i < image.height; ++i)
            for (std::size_t j = 0; j < image.width; ++j)
                std::memcpy(&rows[i][j], &image.samples[i * image.width + j], 4);
        return rows;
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
