// GeoTIFFs (-f tif): the samples as they are, placed, with their NoData and
// unit, tiled, with overviews, laid out as GDAL's cloud-optimised GeoTIFFs
// are; read back by GDAL, an independent reader, where it is installed.
#include "output/geotiff_writer.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts/sdts_transfer.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string gdal_missing()
{
    return python_lacks("osgeo", "GDAL", "python3-gdal");
}

const char validator[] = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py";

// The samples a GeoTIFF must hold, little-endian, as a file for Python:
// Int16 or Float32 bits, every void (below -1000, not a number, infinite)
// as -32767.
std::string expected_samples(const sdts::FloatRows& rows, bool floats)
{
    std::string bytes;
    for (const auto& row : rows)
        for (float v : row) {
            const bool is_void = !(v >= -1000 && v < std::numeric_limits<float>::infinity());
            const std::uint32_t bits = floats ? std::bit_cast<std::uint32_t>(is_void ? -32767.0f : v)
                                              : static_cast<std::uint16_t>(is_void ? -32767 : static_cast<int>(v));
            for (std::size_t k = 0; k < (floats ? 4u : 2u); ++k)
                bytes += static_cast<char>(bits >> (8 * k));
        }
    return bytes;
}

// A transfer in `folder` of these samples, 16-bit (whole values) or float,
// in metres or feet; placed by XREF system/datum/zone and cells of `cell`
// with its first cell's centre at (x, y), unless `system` is empty.
struct TransferForm {
    bool floats;
    std::string unit, system, datum, zone;
    double cell, x, y;
    std::string title;
    std::string vertical_datum = ""; // XREF VATT's VDAT, "" for no VATT
};

void write_transfer_of(const fs::path& folder, const std::string& prefix, const sdts::FloatRows& rows, const TransferForm& s)
{
    fs::create_directories(folder);
    const int nrows = static_cast<int>(rows.size()), ncols = static_cast<int>(rows[0].size());
    write_file((folder / (prefix + "ldef.ddf")).string(), sdts::layer_definition(nrows, ncols));
    if (s.floats) {
        sdts::CellForm form;
        form.field_length_size = 5; // rows of thousands of floats
        write_file((folder / (prefix + "cel0.ddf")).string(), sdts::float_cell_values(rows, form));
    } else {
        sdts::Rows whole;
        for (const auto& row : rows) {
            whole.emplace_back();
            for (float v : row)
                whole.back().push_back(static_cast<int16_t>(v));
        }
        write_file((folder / (prefix + "cel0.ddf")).string(), sdts::cell_values(whole, sdts::Layout::leader_once, 5));
    }
    write_file((folder / (prefix + "ddsh.ddf")).string(), sdts::schema(s.floats ? "BFP32" : "BI16", s.unit));
    if (s.system.empty())
        return;
    write_file((folder / (prefix + "iref.ddf")).string(), sdts::internal_reference(s.cell));
    write_file((folder / (prefix + "xref.ddf")).string(), sdts::external_reference(s.system, s.datum, s.zone, s.vertical_datum));
    write_file((folder / (prefix + "rsdf.ddf")).string(), sdts::raster_definition(nrows, ncols, s.x, s.y));
    write_file((folder / (prefix + "iden.ddf")).string(), sdts::identification(s.title));
}

// Smooth ground with voids of every kind and the valid edge of -1000.
sdts::FloatRows ground(int nrows, int ncols, bool floats)
{
    sdts::FloatRows rows(nrows, std::vector<float>(ncols));
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j) {
            const double h = 1500 + 300 * std::sin(i / 23.0) * std::cos(j / 31.0) + 0.37 * j - 0.21 * i;
            rows[i][j] = floats ? static_cast<float>(h + 0.001 * ((i * 7 + j * 3) % 11)) : std::round(static_cast<float>(h));
        }
    rows[0][0] = -32767;
    rows[1][2] = -1000; // valid
    rows[2][1] = floats ? -1000.5f : -1001;
    if (floats) {
        rows[3][3] = std::numeric_limits<float>::quiet_NaN();
        rows[3][4] = -std::numeric_limits<float>::infinity();
        rows[3][5] = std::numeric_limits<float>::infinity();
        rows[4][4] = -0.0f;     // valid, its bits kept
        rows[4][5] = 1.0e-40f;  // a subnormal, valid
    }
    return rows;
}

} // namespace

// The real 1107 transfer's GeoTIFF against GDAL's reading of the transfer
// itself: size, geotransform, coordinate system, type, unit, every valid
// height equal and every void NoData; and GDAL's validation of its layout.
TEST(GeoTiff, TheRealTransferAsGdalReadsIt)
{
    const std::string catalogue = real_module("1107catd.ddf");
    if (catalogue.empty() || real_module("1107rsdf.ddf").empty() || real_module("1107cel0.ddf").empty())
        GTEST_SKIP() << "the whole real USGS transfer is not in " << QUORVEL_FIXTURES;
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir dir;
    Program p = run_program("", dir.path, {}, {"-f", "tif", "-o", "out", fs::path(catalogue).parent_path().string()});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, (fs::path("out") / "1107.tif").string() + "\n");
    const std::string printed = python(dir, std::string(R"(from osgeo import gdal, osr
import subprocess
gdal.UseExceptions()
sdts = gdal.Open(')") + catalogue + R"(')
tif = gdal.Open('out/1107.tif')
a, b = osr.SpatialReference(), osr.SpatialReference()
a.ImportFromWkt(sdts.GetProjection())
b.ImportFromWkt(tif.GetProjection())
band, theirs = tif.GetRasterBand(1), sdts.GetRasterBand(1)
got, want = band.ReadAsArray(), theirs.ReadAsArray()
valid = want >= -1000
print(tif.RasterXSize == sdts.RasterXSize, tif.RasterYSize == sdts.RasterYSize,
      tif.GetGeoTransform() == sdts.GetGeoTransform(), bool(a.IsSame(b)), b.GetAuthorityCode(None))
print(gdal.GetDataTypeName(band.DataType), band.GetNoDataValue(), band.GetUnitType(), theirs.GetUnitType(),
      tif.GetMetadataItem('AREA_OR_POINT'), tif.GetMetadataItem('TITLE'))
print(bool((got[valid] == want[valid]).all()), bool((got[~valid] == -32767).all()), int((~valid).sum()) > 0)
check = subprocess.run(['/usr/bin/python3', ')" + validator + R"(', '--full-check=yes', 'out/1107.tif'],
                       capture_output=True, text=True)
print(check.returncode, 'is a valid cloud optimized GeoTIFF' in check.stdout)
gdal.SetConfigOption('GTIFF_REPORT_COMPD_CS', 'YES')
whole = gdal.Open('out/1107.tif').GetSpatialRef()
print(whole.IsCompound(), whole.GetAuthorityCode('VERT_CS'))
)");
    // XREF's VATT names NGVD: the heights in metres are NGVD29 height (m).
    EXPECT_EQ(printed, "True True True True 26716\nInt16 -32767.0 m m Area ALANSON, MI-24000\nTrue True True\n0 True\n1 7968\n");
}

// The real transfer's GeoTIFF read back by TIFF's rules alone (here, on any
// platform, without GDAL): every sample the module's, every void NoData.
TEST(GeoTiff, TheRealTransferReadBackByTiffsRules)
{
    const std::string cel0 = real_module("1107cel0.ddf");
    if (cel0.empty() || real_module("1107catd.ddf").empty())
        GTEST_SKIP() << "the real USGS transfer is not in " << QUORVEL_FIXTURES;
    TempDir dir;
    Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "out", fs::path(cel0).parent_path().string()});
    ASSERT_EQ(p.status, 0) << p.err;
    const reference::TiffImage image = reference::read_tiff(read_file(dir / "out/1107.tif"));
    ASSERT_EQ(image.problem, "");
    const std::vector<std::vector<int32_t>> cells = decode_real_module(read_file(cel0));
    ASSERT_EQ(image.height, cells.size());
    ASSERT_EQ(image.width, cells[0].size());
    EXPECT_EQ(image.bits, 16u);
    EXPECT_EQ(image.sample_format, 2u);
    std::size_t voids = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (std::size_t j = 0; j < cells[i].size(); ++j) {
            const int32_t want = cells[i][j] < -1000 ? -32767 : cells[i][j];
            voids += want == -32767;
            ASSERT_EQ(static_cast<int16_t>(image.samples[i * image.width + j]), want) << "row " << i << ", column " << j;
        }
    EXPECT_GT(voids, 0u);
}

// Transfers of each kind, read back by GDAL: float samples bit for bit
// (negative zero, a subnormal, -1000 itself valid; NaN, infinities and
// below -1000 NoData), 16-bit ones exactly; the unit the transfer gives,
// the place its modules give, by the coordinate system's EPSG code, and the
// heights' vertical datum in their unit (none where VATT names none or one
// EPSG does not know), compound with the place as GDAL reports it.
TEST(GeoTiff, EachKindOfTransferKeepsItsSamplesAndPlace)
{
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    struct Case {
        const char* name;
        TransferForm form;
        const char *type, *unit, *epsg, *transform, *vertical;
    } cases[] = {
        {"10 m float metres, NAD83 UTM 13, NAVD 1988",
         {true, "METERS", "UTM", "NAX", "13", 10, 500005, 4200005, "TEN M", "NAVD 1988"},
         "Float32", "m", "26913", "(500000.0, 10.0, 0.0, 4200010.0, 0.0, -10.0)",
         "NAD83 / UTM zone 13N + NAVD88 height 5703"},
        {"30 m 16-bit feet, NAD27 UTM 16, NGVD",
         {false, "FEET", "UTM", "NAS", "16", 30, 666030, 5040720, "FEET & <MORE>", "NGVD"},
         "Int16", "ft", "26716", "(666015.0, 30.0, 0.0, 5040735.0, 0.0, -30.0)",
         "NAD27 / UTM zone 16N + NGVD29 height (ftUS) 5702"},
        {"float feet, WGS 84 UTM 10, NAVD",
         {true, "FEET", "UTM", "WGE", "10", 10, 400005, 5000005, "W", "NAVD"},
         "Float32", "ft", "32610", "(400000.0, 10.0, 0.0, 5000010.0, 0.0, -10.0)",
         "WGS 84 / UTM zone 10N + NAVD88 height (ftUS) 6360"},
        {"16-bit metres, WGS 72 UTM 60, local mean sea level",
         {false, "METERS", "UTM", "WGC", "60", 30, 300015, 4000015, "W72", "LMSL"},
         "Int16", "m", "32260", "(300000.0, 30.0, 0.0, 4000030.0, 0.0, -30.0)", "none"},
        {"16-bit metres, NAD83 geographic, NGVD 1929",
         {false, "METERS", "GEO", "NAX", "", 0.25, -105.125, 40.125, "GEO", "NGVD 1929"},
         "Int16", "m", "4269", "(-105.25, 0.25, 0.0, 40.25, 0.0, -0.25)", "NAD83 + NGVD29 height (m) 7968"},
        {"16-bit metres, NAD27 UTM 16, no VATT",
         {false, "METERS", "UTM", "NAS", "16", 30, 666030, 5040720, "NONE"},
         "Int16", "m", "26716", "(666015.0, 30.0, 0.0, 5040735.0, 0.0, -30.0)", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const sdts::FloatRows rows = ground(70, 90, c.form.floats);
        write_transfer_of(dir.path / "t", "0001", rows, c.form);
        write_file(dir / "want.bin", expected_samples(rows, c.form.floats));
        Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "out", "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        const std::string printed = python(dir, std::string(R"(from osgeo import gdal, osr
import numpy
gdal.UseExceptions()
tif = gdal.Open('out/0001.tif')
band = tif.GetRasterBand(1)
got = band.ReadAsArray()
want = numpy.fromfile('want.bin', dtype=')") + (c.form.floats ? "<f4" : "<i2") + R"(').reshape(got.shape)
same = bool((got.view(numpy.uint32 if got.dtype == numpy.float32 else numpy.uint16) ==
             want.view(numpy.uint32 if want.dtype == numpy.float32 else numpy.uint16)).all())
srs = osr.SpatialReference()
srs.ImportFromWkt(tif.GetProjection())
code = srs.GetAuthorityCode('GEOGCS' if srs.IsGeographic() else 'PROJCS')
print(gdal.GetDataTypeName(band.DataType), band.GetUnitType(), code, tif.GetGeoTransform(), same,
      band.GetNoDataValue(), tif.GetMetadataItem('TITLE'))
gdal.SetConfigOption('GTIFF_REPORT_COMPD_CS', 'YES')
whole = gdal.Open('out/0001.tif').GetSpatialRef()
print(whole.GetName() + ' ' + whole.GetAuthorityCode('VERT_CS') if whole.IsCompound() else 'none')
)");
        EXPECT_EQ(printed, std::string(c.type) + " " + c.unit + " " + c.epsg + " " + c.transform + " True -32767.0 " +
                               c.form.title + "\n" + c.vertical + "\n");
    }
}

// A grid over 1024 posts on a side has overviews, each half the one before
// until one fits a tile, each post the mean of the valid posts its footprint
// covers in the one before, by the share it covers (Int16 rounded half up),
// NoData where none is; GDAL validates the layout, smallest overview's tiles
// first.
TEST(GeoTiff, OverviewsAverageTheValidPosts)
{
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    for (const bool floats : {false, true}) {
        SCOPED_TRACE(floats ? "float" : "16-bit");
        TempDir dir;
        const int nrows = 1100, ncols = 301; // odd sizes: edge posts cover fewer
        sdts::FloatRows rows(nrows, std::vector<float>(ncols));
        for (int i = 0; i < nrows; ++i)
            for (int j = 0; j < ncols; ++j)
                rows[i][j] = static_cast<float>(floats ? 100 + 0.25 * i + 0.5 * j : 100 + i + 2 * j + (i % 2));
        for (int i = 0; i < 8; ++i) // a block of voids: the posts over it NoData, those beside it of the valid ones
            for (int j = 0; j < 5; ++j)
                rows[40 + i][20 + j] = -32767;
        write_transfer_of(dir.path / "t", "0001", rows, {floats, "METERS", "", "", "", 0, 0, 0, ""});
        // The reference: each level from the one before, by the rule. Post k
        // of m covers [k n / m, (k + 1) n / m) of the n before it; its
        // overlap with post c there, in posts.
        auto overlap = [](std::size_t k, std::size_t m, std::size_t c, std::size_t n) {
            const double low = std::max(static_cast<double>(k * n), static_cast<double>(c * m));
            const double high = std::min(static_cast<double>((k + 1) * n), static_cast<double>((c + 1) * m));
            return high > low ? (high - low) / static_cast<double>(m) : 0.0;
        };
        std::vector<std::vector<double>> level(nrows, std::vector<double>(ncols));
        for (int i = 0; i < nrows; ++i)
            for (int j = 0; j < ncols; ++j)
                level[i][j] = rows[i][j] < -1000 ? NAN : rows[i][j];
        // The levels' sizes, and their posts (NoData as -32767) as doubles,
        // little-endian, for Python to compare.
        std::string sizes, posts;
        while (std::max(level.size(), level[0].size()) > geotiff_tile) {
            const std::size_t h = (level.size() + 1) / 2, w = (level[0].size() + 1) / 2;
            std::vector<std::vector<double>> next(h, std::vector<double>(w));
            for (std::size_t i = 0; i < h; ++i)
                for (std::size_t j = 0; j < w; ++j) {
                    double sum = 0, weight = 0;
                    // Only the posts near its own: the overlap finds which count.
                    for (std::size_t a = 2 * i - std::min<std::size_t>(2 * i, 2); a < std::min(2 * i + 3, level.size()); ++a)
                        for (std::size_t b = 2 * j - std::min<std::size_t>(2 * j, 2); b < std::min(2 * j + 3, level[0].size()); ++b) {
                            const double share = overlap(i, h, a, level.size()) * overlap(j, w, b, level[0].size());
                            if (share > 0 && !std::isnan(level[a][b])) {
                                sum += share * level[a][b];
                                weight += share;
                            }
                        }
                    next[i][j] = weight == 0 ? NAN
                                 : floats    ? static_cast<double>(static_cast<float>(sum / weight))
                                             : std::floor(sum / weight + 0.5);
                }
            level = next;
            sizes += std::to_string(w) + "x" + std::to_string(h) + " ";
            for (const auto& row : level)
                for (double v : row) {
                    const auto bits = std::bit_cast<std::uint64_t>(std::isnan(v) ? -32767.0 : v);
                    for (int k = 0; k < 8; ++k)
                        posts += static_cast<char>(bits >> (8 * k));
                }
        }
        write_file(dir / "want.bin", posts);
        Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "out", "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        const std::string printed = python(dir, std::string(R"(from osgeo import gdal
import numpy, subprocess
gdal.UseExceptions()
tif = gdal.Open('out/0001.tif')  # kept: a band outlives no dataset
band = tif.GetRasterBand(1)
want = numpy.fromfile('want.bin', dtype='<f8')
at, sizes, same = 0, '', True
for k in range(band.GetOverviewCount()):
    o = band.GetOverview(k)
    got = o.ReadAsArray().astype(numpy.float64).flatten()
    sizes += '%dx%d ' % (o.XSize, o.YSize)
    same = same and bool((got == want[at:at + got.size]).all())
    at += got.size
print(sizes + str(same and at == want.size))
check = subprocess.run(['/usr/bin/python3', ')") + validator + R"(', '--full-check=yes', 'out/0001.tif'],
                       capture_output=True, text=True)
print(check.returncode, check.stdout.strip().splitlines()[0] if check.stdout.strip() else check.stderr)
)");
        EXPECT_EQ(printed, sizes + "True\n0 out/0001.tif is a valid cloud optimized GeoTIFF\n");
    }
}

// Every overview level held to GDAL's own average overviews of the same
// full resolution (NoData ignored): a grid of odd sizes over 1024 posts on a
// side (three levels, odd ones among them) on steep ground with voids, where
// an overview shifted by a fraction of a post is metres off. Within one
// height step at every post: 1 m for Int16 (both round), a millimetre for
// Float32 (GDAL sums in single precision); NoData at the same
// posts. The median and 99th percentile are printed.
TEST(GeoTiff, OverviewsAsGdalAveragesTheFullResolution)
{
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    for (const bool floats : {false, true}) {
        SCOPED_TRACE(floats ? "float" : "16-bit");
        TempDir dir;
        const int nrows = 1357, ncols = 1035; // 679 x 518, 340 x 259, 170 x 130
        sdts::FloatRows rows = ground(nrows, ncols, floats);
        for (int i = 0; i < nrows; ++i)
            for (int j = 0; j < ncols; ++j)
                if ((i - 700) * (i - 700) + (j - 300) * (j - 300) < 40 * 40 || (i * 31 + j * 17) % 97 == 0 || j < 3)
                    rows[i][j] = -32767; // a lake, scattered voids and a void collar
        write_transfer_of(dir.path / "t", "0001", rows, {floats, "METERS", "", "", "", 0, 0, 0, ""});
        Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "out", "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        const std::string printed = python(dir, std::string(R"(from osgeo import gdal
import numpy, sys
gdal.UseExceptions()
ours = gdal.Open('out/0001.tif')
gdal.Translate('theirs.tif', ours, creationOptions=['TILED=YES'])
theirs = gdal.Open('theirs.tif', gdal.GA_Update)
count = ours.GetRasterBand(1).GetOverviewCount()
theirs.BuildOverviews('AVERAGE', [2 ** (k + 1) for k in range(count)])
step = )") + (floats ? "0.001" : "1") + R"(
line = str(count)
for k in range(count):
    a = ours.GetRasterBand(1).GetOverview(k).ReadAsArray().astype(numpy.float64)
    b = theirs.GetRasterBand(1).GetOverview(k).ReadAsArray().astype(numpy.float64)
    if a.shape != b.shape:
        line += ' level %d: %s against %s' % (k + 1, a.shape, b.shape)
        continue
    void_a, void_b = a == -32767, b == -32767
    both = ~void_a & ~void_b
    d = numpy.abs(a - b)[both]
    sys.stderr.write('level %d: %dx%d, median %.4g, 99th percentile %.4g, largest %.4g\n' %
                     (k + 1, a.shape[1], a.shape[0], numpy.median(d), numpy.percentile(d, 99), d.max()))
    line += ' %s %s %s' % (bool((void_a == void_b).all()), bool(void_a.any()), bool(d.max() <= step))
print(line)
)");
        std::cout << read_file(dir / "errors.txt");
        EXPECT_EQ(printed, "3 True True True True True True True True True\n");
    }
}

// The writer's bytes are the same on any number of threads; past the size a
// classic TIFF holds (here forced small) the file is a BigTIFF that GDAL
// reads to the same samples.
TEST(GeoTiff, SameBytesOnAnyThreadsAndBigTiffPastTheLimit)
{
    TempDir dir;
    const sdts::FloatRows rows = ground(600, 1300, true);
    write_transfer_of(dir.path / "t", "0001", rows, {true, "METERS", "", "", "", 0, 0, 0, ""});
    // The modules outlive the grid, whose rows point into them.
    const NamedModule ldef{"ldef", ModuleBytes(read_file(dir / "t/0001ldef.ddf"))},
        ddsh{"ddsh", ModuleBytes(read_file(dir / "t/0001ddsh.ddf"))};
    NamedModule cel0{"cel0", ModuleBytes(read_file(dir / "t/0001cel0.ddf"))};
    const HeightGrid grid = read_elevation_grid(ldef, cel0, ddsh);
    auto written = [&](unsigned threads, std::uint64_t classic_at_most) {
        std::stringbuf out;
        EXPECT_TRUE(write_geotiff(grid, nullptr, threads, out, classic_at_most));
        return out.str();
    };
    const std::string one = written(1, 0xFFFFFFFFu);
    for (unsigned threads : {2u, 5u, 16u})
        EXPECT_TRUE(written(threads, 0xFFFFFFFFu) == one) << threads << " threads wrote other bytes";
    ASSERT_GE(one.size(), 8u);
    EXPECT_EQ(one.substr(0, 4), std::string("II*\0", 4));
    const std::string big = written(3, 1000);
    ASSERT_GE(big.size(), 16u);
    EXPECT_EQ(big.substr(0, 4), std::string("II+\0", 4));
    write_file(dir / "big.tif", big);
    write_file(dir / "classic.tif", one);
    for (const char* name : {"big.tif", "classic.tif"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(geotiff_is_whole(dir / name, grid.rows, grid.columns));
        EXPECT_FALSE(geotiff_is_whole(dir / name, grid.rows + 1, grid.columns));
        const std::string whole = read_file(dir / name);
        write_file(dir / "cut.tif", whole.substr(0, whole.size() - 1));
        EXPECT_FALSE(geotiff_is_whole(dir / "cut.tif", grid.rows, grid.columns));
    }
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << "the BigTIFF was not read back: " << missing;
    write_file(dir / "want.bin", expected_samples(rows, true));
    // Both laid out as a cloud-optimised GeoTIFF, by GDAL's validator.
    EXPECT_EQ(python(dir, std::string(R"(from osgeo import gdal
import numpy, subprocess
gdal.UseExceptions()
want = numpy.fromfile('want.bin', dtype='<f4').view(numpy.uint32)
for name in ('big.tif', 'classic.tif'):
    t = gdal.Open(name)
    b = t.GetRasterBand(1)
    check = subprocess.run(['/usr/bin/python3', ')") + validator + R"(', '--full-check=yes', name],
                           capture_output=True, text=True)
    print(name, b.GetOverviewCount(), bool((b.ReadAsArray().flatten().view(numpy.uint32) == want).all()),
          check.returncode, 'is a valid cloud optimized GeoTIFF' in check.stdout)
)"),
              "big.tif 3 True 0 True\nclassic.tif 3 True 0 True\n");
}

// A mosaic's GeoTIFF: Int16 where 16-bit posts were joined by copying and
// every height is still whole, Float32 where anything made a fraction or
// may have (a mean of posts an odd number apart, a float transfer, --size,
// a transfer resampled off the lattice); the heights' vertical datum where
// every transfer names the same one (NGVD and NGVD 1929 are one), none
// where one names none, and two refused naming both, nothing written. Two
// tiles of 8 x 7 posts side by side, sharing a column.
TEST(GeoTiff, MosaicsKeepTheirSamplesAndVerticalDatum)
{
    const int n = 8, m = 7;
    auto height = [](int i, int j) { return static_cast<float>(200 + 3 * i + 2 * j); };
    auto tile = [&](int c0, float raise_shared) {
        sdts::FloatRows rows(n, std::vector<float>(m));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j)
                rows[i][j] = height(i, c0 + j) + (c0 > 0 && j == 0 ? raise_shared : 0);
        return rows;
    };
    TempDir dir;
    const double west = 500015, east = west + 30.0 * (m - 1);
    struct Tile {
        const char* folder;
        bool floats;
        double x;
        float raise_shared;
        const char* vertical;
    } tiles[] = {
        {"a", false, west, 0, "NGVD"},          {"b", false, east, 0, "NGVD 1929"},
        {"odd", false, east, 1, "NGVD"},        {"float", true, east, 0, "NGVD"},
        {"off", false, east + 15, 0, "NGVD"},   {"none", false, east, 0, ""},
        {"navd", false, east, 0, "NAVD 1988"},
    };
    for (const Tile& t : tiles)
        write_transfer_of(dir.path / t.folder, t.folder == std::string("a") ? "0001" : "0002",
                          tile(t.x == west ? 0 : m - 1, t.raise_shared),
                          {t.floats, "METERS", "UTM", "NAS", "16", 30, t.x, 4000015, "", t.vertical});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        unsigned bits;  // 0: refused
        float shared;   // the shared column's raise in the mosaic
        const char* vertical;
        std::string err;
    } cases[] = {
        {"16-bit posts copied", {"a", "b"}, 16, 0, "7968", ""},
        {"a shared column one apart: its means are halves", {"a", "odd"}, 32, 0.5f, "7968", ""},
        {"a float transfer", {"a", "float"}, 32, 0, "7968", ""},
        {"resampled by --size", {"--size=13x8", "a", "b"}, 32, 0, "7968", ""},
        {"one no VATT names", {"a", "none"}, 16, 0, "none", ""},
        {"two vertical datums", {"a", "navd"}, 0, 0, "",
         "quorvel: m.tif was not written: its heights would be on two vertical datums, a on NGVD 1929 and navd on "
         "NAVD 1988\n"},
    };
    const bool gdal = gdal_missing().empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path / "m.tif");
        std::vector<std::string> args = {"-q", "-m", "m.tif"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.status, c.bits ? 0 : 1);
        if (!c.bits) {
            EXPECT_FALSE(fs::exists(dir.path / "m.tif"));
            continue;
        }
        const reference::TiffImage image = reference::read_tiff(read_file(dir / "m.tif"));
        ASSERT_EQ(image.problem, "");
        ASSERT_EQ(image.width, std::size_t(2 * m - 1));
        ASSERT_EQ(image.height, std::size_t(n));
        EXPECT_EQ(image.bits, c.bits);
        EXPECT_EQ(image.sample_format, c.bits == 16 ? 2u : 3u);
        for (std::size_t i = 0; i < image.height; ++i)
            for (std::size_t j = 0; j < image.width; ++j) {
                float got;
                if (image.bits == 16)
                    got = static_cast<int16_t>(image.samples[i * image.width + j]);
                else
                    std::memcpy(&got, &image.samples[i * image.width + j], 4);
                const float want = height(int(i), int(j)) + (j == std::size_t(m - 1) ? c.shared : 0);
                ASSERT_FLOAT_EQ(got, want) << "row " << i << ", column " << j;
            }
        if (!gdal)
            continue;
        EXPECT_EQ(python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
gdal.SetConfigOption('GTIFF_REPORT_COMPD_CS', 'YES')
s = gdal.Open('m.tif').GetSpatialRef()
print(s.GetAuthorityCode('PROJCS'), s.GetAuthorityCode('VERT_CS') if s.IsCompound() else 'none')
)"),
                  std::string("26716 ") + c.vertical + "\n");
    }
    // Resampled off the lattice: Float32 (its heights interpolated, here
    // whole by chance on a plane).
    Program off = run_program("", dir.path, {}, {"-q", "-m", "off.tif", "a", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(reference::read_tiff(read_file(dir / "off.tif")).bits, 32u);
    // The mosaic's sidecar carries the datum too.
    Program png = run_program("", dir.path, {}, {"-q", "-g", "-m", "m.png", "a", "b"});
    ASSERT_EQ(png.status, 0) << png.err;
    if (!gdal)
        GTEST_SKIP() << "the mosaics' vertical datum was not read back: " << gdal_missing();
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
s = gdal.Open('m.png').GetSpatialRef()
print(s.GetName(), s.GetAuthorityCode('VERT_CS'))
)"),
              "NAD27 / UTM zone 16N + NGVD29 height (m) 7968\n");
}

// A transfer without georeferencing modules still gets its GeoTIFF, with a
// line saying why it is not placed; GDAL then finds no place in it.
TEST(GeoTiff, UnplacedTransferSaysWhy)
{
    TempDir dir;
    write_transfer_of(dir.path / "t", "0001", ground(20, 30, false), {false, "METERS", "", "", "", 0, 0, 0, ""});
    Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "out", "t"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "quorvel: t: the image holds no georeference: the transfer has no IREF module\n");
    EXPECT_TRUE(geotiff_is_whole(dir / "out/0001.tif", 20, 30));
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << "the GeoTIFF was not read back: " << missing;
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
t = gdal.Open('out/0001.tif')
print(repr(t.GetProjection()), t.GetGeoTransform(can_return_null=True), t.GetRasterBand(1).GetNoDataValue())
)"),
              "'' None -32767.0\n");
}
