// The USGS ASCII DEM reader: real files held to GDAL's readings, files GDAL
// writes from the real transfer held to GDAL and to the transfer itself, in
// every layout of line ends; forged files of every header length and number
// form; damaged ones refused with their place; recognition by content; and
// throughout, the plain reference reader of the test helpers.
#include "platform/failure.h"
#include "run_helpers.h"
#include "sdts/georeference.h"
#include "raster/grid/height_grid.h"
#include "sdts/sdts_transfer.h"
#include "usgsdem/usgs_dem.h"
#include "usgsdem_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;
namespace forge = usgsdem_forge;

namespace {

// A real file of ../shared/data/usgsdem, or "" when it is not there.
std::string real_dem(const std::string& name)
{
    const fs::path path = fs::path(QUORVEL_USGSDEM) / name;
    std::error_code absent;
    return fs::is_regular_file(path, absent) ? path.string() : "";
}

constexpr double none = std::numeric_limits<double>::quiet_NaN();

// The grid's heights as doubles, NaN for a void.
std::vector<double> heights_of(const usgsdem::Dem& g)
{
    std::vector<double> h;
    for (std::size_t i = 0; i < g.grid.rows; ++i)
        for (std::size_t j = 0; j < g.grid.columns; ++j) {
            if (g.grid.floats) {
                const float v = g.grid.float_row(i)[j];
                h.push_back(is_void(v) ? none : v);
            } else {
                const std::int16_t v = g.grid.int16_row(i)[j];
                h.push_back(is_void(v) ? none : v);
            }
        }
    return h;
}

// Heights as a file gives them (the -32000 of old files among them) with
// the void rule every grid's maker applies: a sample below -1000 is void.
std::vector<double> settled_as_grid(std::vector<double> heights, bool floats)
{
    for (double& h : heights)
        if (floats ? is_void(settled(static_cast<float>(h))) : !(h >= lowest_height))
            h = none;
    return heights;
}

// Equal post for post, voids alike; the first difference said.
::testing::AssertionResult same_heights(const std::vector<double>& a, const std::vector<double>& b, std::size_t columns)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " posts against " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return ::testing::AssertionFailure() << "row " << i / columns << " column " << i % columns << ": " << a[i]
                                                 << " against " << b[i];
    return ::testing::AssertionSuccess();
}

// The header's outline of a file the reader reads: its grid's size, unit
// and place; float where the header says (its heights may make it so too).
void expect_outline_as_grid(const std::string& bytes, const usgsdem::Dem& g)
{
    const usgsdem::Outline o = usgsdem::read_usgs_dem_frame(bytes);
    EXPECT_EQ(o.rows, g.grid.rows);
    EXPECT_EQ(o.columns, g.grid.columns);
    EXPECT_EQ(o.feet, g.grid.feet);
    EXPECT_TRUE(!o.floats || g.grid.floats);
    EXPECT_EQ(o.place.transform(), g.place.transform());
    EXPECT_EQ(o.place.system, g.place.system);
    EXPECT_EQ(o.place.zone, g.place.zone);
    EXPECT_EQ(o.place.unit, g.place.unit);
    EXPECT_EQ(o.place.datum, g.place.datum);
    EXPECT_EQ(o.place.vertical_datum, g.place.vertical_datum);
}

// The reader's grid and the reference reader's reading of the same bytes
// agree in everything.
void expect_as_reference(const std::string& bytes, const usgsdem::Dem& g)
{
    const usgsdem_reference::Reading r = usgsdem_reference::read(bytes);
    ASSERT_TRUE(r.ok) << "the reference reader refuses what the reader reads";
    EXPECT_EQ(g.grid.rows, r.rows);
    EXPECT_EQ(g.grid.columns, r.columns);
    EXPECT_EQ(g.grid.floats, r.floats);
    EXPECT_EQ(g.grid.feet, r.feet);
    EXPECT_EQ(g.place.system, r.system);
    EXPECT_EQ(g.place.zone, r.zone);
    EXPECT_EQ(g.place.unit, r.unit);
    EXPECT_EQ(g.place.datum, r.datum);
    EXPECT_EQ(g.place.vertical_datum, r.vertical_datum);
    EXPECT_EQ(g.place.west, r.west);
    EXPECT_EQ(g.place.north, r.north);
    EXPECT_EQ(g.place.spacing_x, r.spacing_x);
    EXPECT_EQ(g.place.spacing_y, r.spacing_y);
    EXPECT_TRUE(same_heights(heights_of(g), settled_as_grid(r.heights, g.grid.floats), g.grid.columns));
    expect_outline_as_grid(bytes, g);
}

// Why the reader refuses the bytes, or "" when it reads them.
std::string refusal(const std::string& bytes)
{
    try {
        usgsdem::read_usgs_dem(bytes);
    } catch (const Failure& f) {
        return f.what();
    }
    return "";
}

// Two grids read from two layouts of one file: the same in everything.
void expect_same_grid(const usgsdem::Dem& a, const usgsdem::Dem& b)
{
    EXPECT_EQ(a.grid.rows, b.grid.rows);
    EXPECT_EQ(a.grid.columns, b.grid.columns);
    EXPECT_EQ(a.grid.floats, b.grid.floats);
    EXPECT_EQ(a.place.transform(), b.place.transform());
    EXPECT_EQ(a.place.datum, b.place.datum);
    EXPECT_TRUE(same_heights(heights_of(a), heights_of(b), a.grid.columns));
}

// The layouts a block-laid file is also found in.
struct Layout {
    const char* name;
    const char* line_end;
    bool trim, cut;
};
const Layout layouts[] = {
    {"blocks", "", false, false},      {"blocks cut short", "", false, true},
    {"LF", "\n", false, false},        {"CRLF", "\r\n", false, false},
    {"trimmed LF", "\n", true, false}, {"trimmed CRLF", "\r\n", true, false},
    {"LF, cut short", "\n", false, true},
};

// The geographic system's EPSG code of each horizontal datum.
int geographic_epsg(int datum)
{
    switch (datum) {
    case usgsdem::nad27: return 4267;
    case usgsdem::wgs72: return 4322;
    case usgsdem::wgs84: return 4326;
    case usgsdem::nad83: return 4269;
    }
    return 0;
}

// GDAL's reading of a file: its size, type, system and heights.
struct GdalReading {
    std::size_t columns = 0, rows = 0;
    std::string type;
    bool geographic = false;
    int utm_zone = 0, geographic_epsg = 0;
    std::array<double, 6> transform = {};
    std::vector<double> heights; // NaN where GDAL says NoData
    std::string problem;
};

GdalReading gdal_reading(const TempDir& dir, const std::string& file)
{
    GdalReading r;
    const std::string printed = python(dir, R"(from osgeo import gdal, osr
gdal.UseExceptions()
d = gdal.Open(')" + file + R"(')
b = d.GetRasterBand(1)
a = b.ReadAsArray().astype('float64')
nodata = b.GetNoDataValue()
if nodata is not None:
    a[a == nodata] = float('nan')
a.astype('<f8').tofile('heights.f64')
s = osr.SpatialReference()
s.ImportFromWkt(d.GetProjection())
print(d.RasterXSize, d.RasterYSize, gdal.GetDataTypeName(b.DataType), int(s.IsGeographic()), s.GetUTMZone(),
      s.GetAuthorityCode('GEOGCS'), ' '.join('%.17g' % v for v in d.GetGeoTransform()))
)");
    std::istringstream in(printed);
    if (!(in >> r.columns >> r.rows >> r.type >> r.geographic >> r.utm_zone >> r.geographic_epsg))
        r.problem = "GDAL's reading is not what the test asked for: " + printed;
    for (double& v : r.transform)
        in >> v;
    const std::string bytes = read_file(dir / "heights.f64");
    r.heights.resize(bytes.size() / 8);
    std::memcpy(r.heights.data(), bytes.data(), r.heights.size() * 8);
    return r;
}

// The reader's grid as GDAL reads the same file: size, system, datum, the
// geotransform within a millionth of a post, the same heights exactly.
void expect_as_gdal(const usgsdem::Dem& g, const GdalReading& gdal)
{
    ASSERT_EQ(gdal.problem, "");
    EXPECT_EQ(g.grid.columns, gdal.columns);
    EXPECT_EQ(g.grid.rows, gdal.rows);
    EXPECT_EQ(g.grid.floats ? "Float32" : "Int16", gdal.type);
    EXPECT_EQ(g.place.system == usgsdem::geographic, gdal.geographic);
    EXPECT_EQ(g.place.system == usgsdem::utm ? g.place.zone : 0, gdal.utm_zone);
    EXPECT_EQ(geographic_epsg(g.place.datum), gdal.geographic_epsg);
    const std::array<double, 6> t = g.place.transform();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(t[i], gdal.transform[i], 1e-6 * std::fabs(t[1])) << "geotransform term " << i;
    EXPECT_TRUE(same_heights(heights_of(g), settled_as_grid(gdal.heights, g.grid.floats), g.grid.columns));
}

std::string gdal_missing()
{
    if (std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        return missing;
    if (std::system("gdal_translate --version >/dev/null 2>&1") != 0)
        return "GDAL's gdal_translate is not installed (gdal-bin)";
    return "";
}

} // namespace

// The two real files, as GDAL 3.6.2 read them (the figures of their
// folder's README), as the reference reader reads them, and, where GDAL is
// installed, post for post as it reads them now.
TEST(UsgsDem, RealFilesAsGdalReadsThem)
{
    struct Case {
        const char* file;
        std::size_t rows, columns;
        std::array<double, 6> transform;
        int system, zone, datum;
        long valid; // posts that are not void; -1: not checked
        double lowest, highest;
        double printed; // how closely the README gives the geotransform
    };
    const Case cases[] = {
        {"39079G6_truncated.dem", 470, 2, {606855, 30, 0, 4414605, 0, -30}, usgsdem::utm, 17, usgsdem::wgs72, 225,
         325, 385, 1e-6},
        {"4619old_truncated.dem",
         1201,
         2,
         {18.99958333, 0.000833333, 0, 47.00041667, 0, -0.000833333},
         usgsdem::geographic,
         0,
         usgsdem::nad27,
         -1,
         -32000,
         120,
         5e-9},
    };
    const bool with_gdal = gdal_missing().empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = real_dem(c.file);
        if (path.empty()) {
            GTEST_SKIP() << "the real DEM files are not in " << QUORVEL_USGSDEM << " (set -DQUORVEL_USGSDEM=DIR)";
        }
        const std::string bytes = read_file(path);
        EXPECT_TRUE(usgsdem::looks_like_usgs_dem(bytes));
        const usgsdem::Dem g = usgsdem::read_usgs_dem(bytes);
        EXPECT_EQ(g.grid.rows, c.rows);
        EXPECT_EQ(g.grid.columns, c.columns);
        EXPECT_FALSE(g.grid.floats);
        EXPECT_FALSE(g.grid.feet);
        EXPECT_EQ(g.place.system, c.system);
        EXPECT_EQ(g.place.zone, c.zone);
        EXPECT_EQ(g.place.datum, c.datum);
        const std::array<double, 6> t = g.place.transform();
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(t[i], c.transform[i], c.printed) << "geotransform term " << i;
        // The figures are the file's values (-32000 among them), which the
        // grid holds with the void rule applied (expect_as_reference).
        long valid = 0;
        double lowest = 1e300, highest = -1e300;
        for (double h : usgsdem_reference::read(bytes).heights)
            if (!std::isnan(h)) {
                ++valid;
                lowest = std::min(lowest, h);
                highest = std::max(highest, h);
            }
        if (c.valid >= 0) {
            EXPECT_EQ(valid, c.valid);
        }
        EXPECT_EQ(lowest, c.lowest);
        EXPECT_EQ(highest, c.highest);
        expect_as_reference(bytes, g);
        // Each real file in every layout of line ends is the same grid: an
        // old A record trimmed of its trailing blanks ends before its 864
        // bytes, inside its count of profiles' field.
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(layout.name);
            const std::string relaid = forge::relaid(bytes, layout.line_end, layout.trim, layout.cut);
            EXPECT_TRUE(usgsdem::looks_like_usgs_dem(relaid));
            EXPECT_EQ(refusal(relaid), "");
            if (refusal(relaid).empty()) {
                const usgsdem::Dem again = usgsdem::read_usgs_dem(relaid);
                expect_same_grid(again, g);
                expect_as_reference(relaid, again);
            }
        }
        if (with_gdal) {
            TempDir dir;
            write_file(dir / "x.dem", bytes);
            expect_as_gdal(g, gdal_reading(dir, "x.dem"));
        }
    }
    if (!with_gdal)
        GTEST_SKIP() << "held to the README's figures only: " << gdal_missing();
}

// Files GDAL writes from the real transfer (UTM; CDED's geographic 1201 x
// 1201; geographic through a warp to NAD27), read as GDAL reads them, and
// alike in every layout of line ends; the UTM one is the transfer's own grid
// on the transfer's own posts.
TEST(UsgsDem, FilesWrittenFromTheTransferAsGdalReadsThem)
{
    const std::string cel0 = real_module("1107cel0.ddf"), catalogue = real_module("1107catd.ddf");
    if (cel0.empty() || catalogue.empty())
        GTEST_SKIP() << "the real transfer is not in " << QUORVEL_FIXTURES;
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir dir;
    struct Case {
        const char* name;
        std::string command;
        bool geographic;
    };
    const std::string quiet = " >/dev/null 2>&1";
    const Case cases[] = {
        {"utm.dem", "gdal_translate -q -of USGSDEM '" + catalogue + "' utm.dem", false},
        {"cded.dem", "gdal_translate -q -of USGSDEM -co PRODUCT=CDED50K -co TOPLEFT=85w,45.5n '" + catalogue + "' cded.dem",
         true},
        {"nad27.dem",
         "gdalwarp -q -t_srs EPSG:4267 -tr 0.000833333333333333 0.000833333333333333 -tap '" + catalogue +
             "' nad27.tif && gdal_translate -q -of USGSDEM nad27.tif nad27.dem",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = "cd '" + dir.path.string() + "' && " + c.command + quiet;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // GDAL leaves its own notes of the file beside it, which it would
        // read back instead of the file's header.
        fs::remove(dir / (std::string(c.name) + ".aux.xml"));
        const std::string bytes = read_file(dir / c.name);
        const usgsdem::Dem plain = usgsdem::read_usgs_dem(bytes);
        EXPECT_EQ(plain.place.system == usgsdem::geographic, c.geographic);
        expect_as_gdal(plain, gdal_reading(dir, c.name));
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(layout.name);
            const std::string relaid = forge::relaid(bytes, layout.line_end, layout.trim, layout.cut);
            const usgsdem::Dem g = usgsdem::read_usgs_dem(relaid);
            expect_same_grid(g, plain);
            expect_as_reference(relaid, g);
        }
        if (c.geographic)
            continue;
        // The transfer's own grid and place.
        auto module = [](const std::string& name) {
            const std::string path = real_module(name);
            return NamedModule{path, path.empty() ? ModuleBytes() : ModuleBytes(read_file(path))};
        };
        const NamedModule ldef = module("1107ldef.ddf"), ddsh = module("1107ddsh.ddf");
        NamedModule cells = module("1107cel0.ddf");
        const HeightGrid sdts = read_elevation_grid(ldef, cells, ddsh);
        ASSERT_EQ(plain.grid.rows, sdts.rows);
        ASSERT_EQ(plain.grid.columns, sdts.columns);
        ASSERT_FALSE(plain.grid.floats);
        std::vector<double> transfer;
        for (std::size_t i = 0; i < sdts.rows; ++i)
            for (std::size_t j = 0; j < sdts.columns; ++j) {
                // The transfer's fill (-32766) outside the outline and its
                // voids (-32767) are both void in the file GDAL writes.
                const std::int16_t v = sdts.int16_row(i)[j];
                transfer.push_back(is_void(v) ? none : v);
            }
        EXPECT_TRUE(same_heights(heights_of(plain), transfer, plain.grid.columns));
        const Placement placed = read_placement(ldef, module("1107iref.ddf"), module("1107xref.ddf"),
                                                module("1107rsdf.ddf"), module("1107iden.ddf"));
        ASSERT_TRUE(placed.where) << placed.why_not;
        const std::array<double, 6> t = plain.place.transform();
        EXPECT_NEAR(t[0], placed.where->west, 1e-6 * t[1]);
        EXPECT_NEAR(t[3], placed.where->north, 1e-6 * t[1]);
        EXPECT_EQ(t[1], placed.where->cell_width);
        EXPECT_EQ(-t[5], placed.where->cell_height);
        EXPECT_EQ(plain.place.zone, placed.where->utm_zone);
        EXPECT_STREQ(placed.where->datum->name, "NAD27");
        EXPECT_EQ(plain.place.datum, usgsdem::nad27);
    }
}

namespace {

// A 7 x 5 quadrangle whose profiles start and end on staggered rows, as a
// 7.5-minute quadrangle's outline cuts them, with a void inside; its corners
// within the outline's posts, as a quadrangle's are.
struct Staggered {
    std::vector<std::vector<int>> rows; // north first, as the grid reads
    forge::Dem dem;
    std::vector<double> expected; // the heights the grid must hold, NaN for a void
};

Staggered staggered(double west = 500010, double south = 4000020, double spacing = 30)
{
    Staggered s;
    const int n = 7, m = 5;
    for (int i = 0; i < n; ++i) {
        s.rows.emplace_back();
        for (int j = 0; j < m; ++j)
            s.rows.back().push_back(100 + 13 * i - 7 * j + (i * j) % 5);
    }
    s.dem = forge::regular(s.rows, west, south, spacing);
    // Column j covers the rows from south index lo[j] to hi[j].
    const int lo[m] = {2, 1, 0, 0, 1}, hi[m] = {6, 6, 5, 4, 6};
    s.expected.assign(n * m, none);
    for (int j = 0; j < m; ++j) {
        forge::Profile& p = s.dem.profiles[static_cast<std::size_t>(j)];
        p.values = std::vector<int>(p.values.begin() + lo[j], p.values.begin() + hi[j] + 1);
        p.y = south + spacing * lo[j];
        for (int k = lo[j]; k <= hi[j]; ++k)
            s.expected[static_cast<std::size_t>((n - 1 - k) * m + j)] = s.rows[static_cast<std::size_t>(n - 1 - k)][static_cast<std::size_t>(j)];
    }
    s.dem.profiles[3].values[2] = usgsdem::void_height;
    s.expected[static_cast<std::size_t>((n - 1 - 2) * m + 3)] = none;
    // The corners a little inside the outermost posts.
    const double east = west + spacing * (m - 1), north = south + spacing * (n - 1);
    s.dem.corners = {west + 3, south + 11, west + 1, north - 7, east - 2, north - 0.5, east - 4, south + 2};
    return s;
}

} // namespace

// One staggered quadrangle in every header length, number form and layout a
// file comes in: the same grid on the same posts, as the reference reads it.
TEST(UsgsDem, HeaderLengthsNumberFormsAndLayoutsReadAlike)
{
    struct Case {
        const char* name;
        std::function<void(forge::Dem&)> change;
        std::function<std::string(const std::string&)> lay; // the block-laid file laid out again
    };
    auto as_is = [](const std::string& b) { return b; };
    const Case cases[] = {
        {"1024-byte header", [](forge::Dem&) {}, as_is},
        {"old 864-byte header", [](forge::Dem& d) { d.header_size = 864; }, as_is},
        {"893-byte header", [](forge::Dem& d) { d.header_size = 893; }, as_is},
        {"918: a 916-character header line", [](forge::Dem&) {},
         [](const std::string& b) { return b.substr(0, 916) + "\n" + b.substr(1024); }},
        {"918: with CRLF", [](forge::Dem&) {},
         [](const std::string& b) { return b.substr(0, 916) + "\r\n" + b.substr(1024); }},
        {"old header, each block then LF", [](forge::Dem& d) { d.header_size = 864; },
         [](const std::string& b) { return b.substr(0, 864) + forge::relaid(b.substr(864), "\n", false, false); }},
        {"E exponents", [](forge::Dem& d) { d.exponent = 'E'; }, as_is},
        {"e exponents of 3 digits", [](forge::Dem& d) { d.exponent = 'e'; d.exponent_digits = 3; }, as_is},
        {"D exponents of 3 digits, trimmed CRLF",
         [](forge::Dem& d) { d.exponent_digits = 3; },
         [](const std::string& b) { return forge::relaid(b, "\r\n", true, false); }},
        {"values past the declared count",
         [](forge::Dem& d) {
             d.profiles[0].extra = {9999, 8888};
             d.profiles[2].extra = std::vector<int>(400, 7777); // two blocks more
         },
         as_is},
        {"a C record after the last profile", [](forge::Dem&) {},
         [](const std::string& b) { return b + "     1     0     0     0     1     0     0     0" + std::string(976, ' '); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Staggered s = staggered();
        c.change(s.dem);
        const std::string bytes = c.lay(forge::write(s.dem));
        EXPECT_TRUE(usgsdem::looks_like_usgs_dem(bytes));
        const usgsdem::Dem g = usgsdem::read_usgs_dem(bytes);
        ASSERT_EQ(g.grid.rows, 7u);
        ASSERT_EQ(g.grid.columns, 5u);
        EXPECT_FALSE(g.grid.floats);
        EXPECT_TRUE(same_heights(heights_of(g), s.expected, 5));
        // The north-west post: the first profile's x, the outline's north row.
        EXPECT_EQ(g.place.west, 500010);
        EXPECT_EQ(g.place.north, 4000020 + 6 * 30);
        EXPECT_EQ(g.place.transform()[0], 500010 - 15);
        EXPECT_EQ(g.place.transform()[3], 4000020 + 6 * 30 + 15);
        EXPECT_EQ(g.place.datum, usgsdem::nad27);
        expect_as_reference(bytes, g);
    }
}

// Profiles of many blocks (146 values in the first, 170 in each after it)
// in every layout of line ends: the grid they were written from.
TEST(UsgsDem, LongProfilesInEveryLayout)
{
    std::vector<std::vector<int>> rows;
    for (int i = 0; i < 400; ++i)
        rows.push_back({-i, 3 * i - 500, (i * 37) % 1000});
    const std::string bytes = forge::write(forge::regular(rows, 300000, 4000000, 10));
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string relaid = forge::relaid(bytes, layout.line_end, layout.trim, layout.cut);
        const usgsdem::Dem g = usgsdem::read_usgs_dem(relaid);
        ASSERT_EQ(g.grid.rows, 400u);
        ASSERT_EQ(g.grid.columns, 3u);
        ASSERT_FALSE(g.grid.floats);
        for (std::size_t i = 0; i < 400; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                ASSERT_EQ(g.grid.int16_row(i)[j], rows[i][j]) << "row " << i << " column " << j;
        EXPECT_EQ(g.place.north, 4000000 + 399 * 10);
        expect_as_reference(relaid, g);
    }
}

// The grid's form and place from the header: 16-bit or float, the unit,
// the datums, geographic posts placed from the corners.
TEST(UsgsDem, HeightsFormAndPlaceFromTheHeader)
{
    struct Case {
        const char* name;
        std::function<void(forge::Dem&)> change;
        bool floats;
    };
    const Case cases[] = {
        {"whole datum elevations", [](forge::Dem& d) { d.profiles[1].datum = 12; d.profiles[4].datum = -3; }, false},
        {"a datum elevation with a fraction", [](forge::Dem& d) { d.profiles[2].datum = 0.5; }, true},
        {"z resolution 0.1", [](forge::Dem& d) { d.spacing_z = 0.1; }, true},
        {"z resolution 0.25, datum elevations",
         [](forge::Dem& d) {
             d.spacing_z = 0.25;
             d.profiles[0].datum = 1000.125;
         },
         true},
        {"heights past 16 bits", [](forge::Dem& d) { d.profiles[3].datum = 32700; }, true},
        {"-32000 of old files read as a value, void by the rule", [](forge::Dem& d) { d.profiles[1].values[0] = -32000; }, false},
        {"feet, NAD83, NAVD 88",
         [](forge::Dem& d) {
             d.elevation_unit = 1;
             d.datum = 4;
             d.vertical_datum = 3;
         },
         false},
        {"State Plane in feet",
         [](forge::Dem& d) {
             d.system = 2;
             d.zone = 3101;
             d.unit = 1;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Staggered s = staggered();
        c.change(s.dem);
        const std::string bytes = forge::write(s.dem);
        const usgsdem::Dem g = usgsdem::read_usgs_dem(bytes);
        EXPECT_EQ(g.grid.floats, c.floats);
        EXPECT_EQ(g.grid.feet, s.dem.elevation_unit == 1);
        EXPECT_EQ(g.place.system, s.dem.system);
        EXPECT_EQ(g.place.zone, s.dem.zone);
        EXPECT_EQ(g.place.unit, s.dem.unit);
        EXPECT_EQ(g.place.datum, s.dem.datum == 0 ? usgsdem::nad27 : s.dem.datum);
        EXPECT_EQ(g.place.vertical_datum, s.dem.vertical_datum);
        // Each post: value x z + its profile's datum elevation, where a
        // profile covers it and its value is not -32767, and not below
        // -1000 (the -32000 of old files).
        std::vector<double> expected(7 * 5, none);
        const int lo[5] = {2, 1, 0, 0, 1};
        for (std::size_t j = 0; j < 5; ++j) {
            const forge::Profile& p = s.dem.profiles[j];
            for (std::size_t k = 0; k < p.values.size(); ++k)
                if (p.values[k] != usgsdem::void_height) {
                    const double h = p.values[k] * s.dem.spacing_z + p.datum;
                    expected[(6 - (static_cast<std::size_t>(lo[j]) + k)) * 5 + j] = c.floats ? static_cast<float>(h) : h;
                }
        }
        expected = settled_as_grid(expected, c.floats);
        EXPECT_TRUE(same_heights(heights_of(g), expected, 5));
        expect_as_reference(bytes, g);
    }

    // Geographic, 1 x 2 arc-seconds as in Alaska, the profiles' x's all
    // wrong as some 1-degree files write them: the west post is the corners'.
    Staggered s = staggered(-540000, 216000, 1);
    s.dem.system = 0;
    s.dem.zone = 0;
    s.dem.unit = 3;
    s.dem.spacing_y = 2;
    const double west = -540000, south = 216000;
    for (std::size_t j = 0; j < 5; ++j) {
        s.dem.profiles[j].x = west + 5;
        s.dem.profiles[j].y = south + 2 * (s.dem.profiles[j].y - south);
    }
    s.dem.corners = {west, south, west, south + 12, west + 4, south + 12, west + 4, south};
    const std::string bytes = forge::write(s.dem);
    const usgsdem::Dem g = usgsdem::read_usgs_dem(bytes);
    EXPECT_EQ(g.grid.rows, 7u);
    EXPECT_TRUE(same_heights(heights_of(g), s.expected, 5));
    const std::array<double, 6> t = g.place.transform();
    EXPECT_NEAR(t[0], (west - 0.5) / 3600, 1e-12);
    EXPECT_NEAR(t[1], 1.0 / 3600, 1e-15);
    EXPECT_NEAR(t[3], (south + 12 + 1) / 3600, 1e-12);
    EXPECT_NEAR(t[5], -2.0 / 3600, 1e-15);
    expect_as_reference(bytes, g);
}

// Damaged headers and profiles: each refused with what is wrong and where,
// and by the reference reader too.
TEST(UsgsDem, DamagedFilesRefusedWithTheirPlace)
{
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        std::string message;
    };
    auto file = [](std::function<void(forge::Dem&)> change) {
        return [change] {
            Staggered s = staggered();
            change(s.dem);
            return forge::write(s.dem);
        };
    };
    auto edited = [](std::size_t at, std::string text) {
        return [at, text] {
            std::string b = forge::write(staggered().dem);
            return b.replace(at, text.size(), text);
        };
    };
    const std::size_t profile2 = 2048; // each profile here one block
    const Case cases[] = {
        {"more profiles said than held", file([](forge::Dem& d) { d.declared_profiles = 999999; }),
         "the header says 999999 profiles, the file holds 5"},
        {"cut inside a profile", [] { return forge::write(staggered().dem).substr(0, 2048 + 144 + 6 * 3); },
         "profile 2 ends before its 6 values"},
        {"a count no file of this size holds", edited(1024 + 12, "999999"), "profile 1 ends before its 999999 values"},
        {"a profile's last values blank", edited(profile2 + 144 + 6 * 4, "            "),
         "profile 2 ends before its 6 values"},
        {"a value not a number", edited(profile2 + 144 + 6 * 2, "  12x4"), "profile 2: value 3 '  12x4' is not a number"},
        {"a count not a number", edited(profile2 + 12, "   1x6"),
         "profile 2 (byte 2049): its number of values '   1x6' is not a number"},
        {"a profile of two columns", edited(1024 + 18, "     2"), "profile 1 (byte 1025): it says 2 columns, not 1"},
        {"a profile's y not a number", edited(1024 + 48, "  4.0000200000000000Q+06"),
         "profile 1 (byte 1025): its y '  4.0000200000000000Q+06' is not a number"},
        {"the zone not a number", edited(162, "   1a6"), "the header's zone (bytes 163-168) is not a number: '   1a6'"},
        {"a corner not a number", edited(546 + 24 * 3, "   4.000193000000000D+0x"),
         "the header's north-west y (bytes 619-642) is not a number: '   4.000193000000000D+0x'"},
        {"elevation unit 7", file([](forge::Dem& d) { d.elevation_unit = 7; }),
         "elevation unit code 7 is neither feet (1) nor metres (2)"},
        {"horizontal unit 9", file([](forge::Dem& d) { d.unit = 9; }),
         "horizontal unit code 9 is not radians (0), feet (1), metres (2) or arc-seconds (3)"},
        {"planimetric system 42", file([](forge::Dem& d) { d.system = 42; }),
         "planimetric system 42 is not one the format defines (0 to 20)"},
        {"z resolution 0", file([](forge::Dem& d) { d.spacing_z = 0; }),
         "the z resolution '0.000000D+00' is not a positive number"},
        {"no profiles said", file([](forge::Dem& d) { d.declared_profiles = 0; }), "the header says 0 profiles"},
        {"a short header", [] { return forge::write(staggered().dem).substr(0, 500); },
         "the header ends after 500 bytes, before its 864"},
        {"a header line of 700 characters",
         [] {
             const std::string b = forge::write(staggered().dem);
             return b.substr(0, 700) + "\n" + b.substr(1024);
         },
         "the header ends after 700 bytes, before its 864"},
        {"corners a million rows apart", file([](forge::Dem& d) { d.corners[3] = 4000020 + 30e6; }),
         "the corners span 1000001 rows of 5 profiles, more posts than their 28 values can fill"},
        {"corners beyond a billion rows", file([](forge::Dem& d) { d.corners[3] = 1e14; }),
         "the corners (y 4000022 to 1e+14) lie more than a billion posts from the profiles'"},
        {"a block of text between profiles",
         [] {
             const std::string b = forge::write(staggered().dem);
             return b.substr(0, 2048) + "SOMETHING ELSE" + std::string(1010, ' ') + b.substr(2048);
         },
         "profile 2 (byte 2049): its row number 'SOMETH' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        EXPECT_EQ(refusal(bytes), c.message);
        EXPECT_FALSE(usgsdem_reference::read(bytes).ok) << "the reference reader reads it";
    }
}

// Recognised by what the bytes hold, whatever the file is called.
TEST(UsgsDem, RecognisedByContent)
{
    const std::string dem = forge::write(staggered().dem);
    forge::Dem old = staggered().dem;
    old.header_size = 864;
    struct Case {
        const char* name;
        std::string bytes;
        bool dem;
    };
    std::vector<Case> cases = {
        {"a DEM", dem, true},
        {"its first 1100 bytes", dem.substr(0, 1100), true},
        {"its header alone", dem.substr(0, 1024), true},
        {"with an old header", forge::write(old), true},
        {"trimmed lines", forge::relaid(dem, "\n", true, false), true},
        {"nothing", "", false},
        {"a line of text", "hello\n", false},
        {"text the length of a header", std::string(1024, 'x'), false},
        {"a header with a NUL", std::string(dem).replace(40, 1, 1, '\0'), false},
        {"a header whose system is a word", std::string(dem).replace(156, 6, "   UTM"), false},
        {"gzip's bytes", std::string("\x1f\x8b\x08\x00", 4) + std::string(2000, ' '), false},
    };
    if (const std::string cel0 = real_module("1107cel0.ddf"); !cel0.empty())
        cases.push_back({"an SDTS module", read_file(cel0), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usgsdem::looks_like_usgs_dem(c.bytes), c.dem);
    }
}

// Forged files as GDAL reads them: staggered profiles, the old and the
// variant's header, float heights from the z resolution and the datum
// elevations, geographic posts.
TEST(UsgsDem, ForgedFilesAsGdalReadsThem)
{
    if (const std::string missing = gdal_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    struct Case {
        const char* name;
        std::function<void(forge::Dem&)> change;
    };
    const Case cases[] = {
        {"staggered, 1024-byte header", [](forge::Dem&) {}},
        {"old 864-byte header", [](forge::Dem& d) { d.header_size = 864; }},
        {"893-byte header", [](forge::Dem& d) { d.header_size = 893; }},
        {"3-digit exponents, WGS 84", [](forge::Dem& d) { d.exponent_digits = 3; d.datum = 3; }},
        {"whole datum elevations", [](forge::Dem& d) { d.profiles[1].datum = 12; d.profiles[4].datum = -3; }},
        {"z resolution 0.1 and datum elevations",
         [](forge::Dem& d) {
             d.spacing_z = 0.1;
             d.profiles[0].datum = 1000.125;
             d.profiles[3].datum = -2.5;
         }},
        {"geographic, 1 x 2 arc-seconds",
         [](forge::Dem& d) {
             d.system = 0;
             d.zone = 0;
             d.unit = 3;
             d.spacing_x = 1;
             d.spacing_y = 2;
             const double west = -540000, south = 216000;
             const int lo[5] = {2, 1, 0, 0, 1};
             for (std::size_t j = 0; j < 5; ++j) {
                 d.profiles[j].x = west + static_cast<double>(j);
                 d.profiles[j].y = south + 2 * lo[j];
             }
             d.corners = {west, south, west, south + 12, west + 4, south + 12, west + 4, south};
         }},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Staggered s = staggered();
        c.change(s.dem);
        const std::string bytes = forge::write(s.dem);
        write_file(dir / "forged.dem", bytes);
        expect_as_gdal(usgsdem::read_usgs_dem(bytes), gdal_reading(dir, "forged.dem"));
    }
}
