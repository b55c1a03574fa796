// -f preview: shaded relief in the colours of height. The shading held to
// the plain reference (by angles) over planes, grids with voids and edges,
// and to GDAL's own multidirectional hillshade on the real transfer; the
// colours to the ramp's stops; the picture read back by Pillow; a mosaic's
// picture seamless.
#include "output/formats.h"
#include "output/preview_writer.h"
#include "owned_grid.h"
#include "png_reading.h"
#include "raster/hillshade.h"
#include "raster/hypsometric_tint.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "raster/grid/height_grid.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();
using Posts = std::vector<std::vector<double>>;

std::vector<std::vector<int>> shades_of(const HeightGrid& grid, const Relief& relief)
{
    std::vector<unsigned char> shades(grid.rows * grid.columns);
    shade_rows(grid, relief, 0, grid.rows, shades.data());
    std::vector<std::vector<int>> rows(grid.rows);
    for (std::size_t k = 0; k < grid.rows; ++k)
        rows[k].assign(shades.begin() + static_cast<std::ptrdiff_t>(k * grid.columns),
                       shades.begin() + static_cast<std::ptrdiff_t>((k + 1) * grid.columns));
    return rows;
}

// The heights in metres the shading sees: feet converted, floats as floats.
Posts as_read(const Posts& given, bool floats, bool feet)
{
    Posts seen = given;
    for (auto& row : seen)
        for (double& h : row) {
            if (!std::isnan(h))
                h = (floats ? static_cast<double>(static_cast<float>(h)) : h) * (feet ? metres_per_foot : 1.0);
        }
    return seen;
}

// Each shade the reference's, rounded (within its rounding error); 0 where
// the reference has no shade.
void expect_shades(const std::vector<std::vector<int>>& ours, const std::vector<std::vector<double>>& model)
{
    ASSERT_EQ(ours.size(), model.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        for (std::size_t j = 0; j < ours[i].size(); ++j) {
            if (std::isnan(model[i][j]))
                EXPECT_EQ(ours[i][j], 0) << "post " << i << ", " << j;
            else
                EXPECT_NEAR(ours[i][j], model[i][j], 0.5 + 1e-9) << "post " << i << ", " << j;
        }
}

} // namespace

// A plane facing each of eight ways at three slopes: inside the grid every
// post's shade is the model's value for that slope and facing (rounded),
// and the whole grid, edges included, is the plain reference's.
TEST(Shading, PlanesHaveTheirModelsShadeAndTheEdgesTheReferences)
{
    const double pi = std::acos(-1.0), degree = pi / 180, spacing = 10;
    for (double facing : {225.0, 270.0, 315.0, 360.0, 45.0, 90.0, 135.0, 180.0})
        for (double slope : {5.0, 30.0, 60.0}) {
            SCOPED_TRACE("facing " + std::to_string(facing) + ", slope " + std::to_string(slope));
            // Downhill towards `facing`: heights fall along it.
            const double fall = std::tan(slope * degree), east = -fall * std::sin(facing * degree),
                         north = -fall * std::cos(facing * degree);
            Posts heights(6, std::vector<double>(7));
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 7; ++j)
                    heights[i][j] = 1000 + east * j * spacing - north * i * spacing;
            const OwnedGrid owned(heights, true);
            const auto shades = shades_of(owned.grid, {spacing, spacing, 1});
            double model = 0;
            for (double light : {225.0, 270.0, 315.0, 360.0})
                model += std::pow(std::cos((facing - light) * degree), 2) *
                         std::max(0.0, std::sin(45 * degree) * std::cos(slope * degree) +
                                           std::cos(45 * degree) * std::sin(slope * degree) *
                                               std::cos((light - facing) * degree));
            model = 1 + 254 * model / 2;
            for (int i = 1; i < 5; ++i)
                for (int j = 0; j < 7; ++j)
                    EXPECT_NEAR(shades[i][j], model, 0.5 + 1e-3) << "post " << i << ", " << j;
            expect_shades(shades, reference::hillshade(as_read(heights, true, false), spacing, spacing, 1));
        }
}

// Grids with voids inside and on the edges, cones, a ridge, one row, one
// column, a single post, 16-bit and float samples, feet, a z factor and
// unequal spacings: every shade the plain reference's.
TEST(Shading, GridsWithVoidsAndEdgesAreShadedAsTheReference)
{
    auto cone = [](int n, int m, double top, double fall) {
        Posts h(n, std::vector<double>(m));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j)
                h[i][j] = std::round(top - fall * std::hypot(i - n / 2.0, j - m / 2.0));
        return h;
    };
    Posts holes = cone(9, 11, 900, 37);
    holes[0][0] = holes[4][5] = holes[4][6] = holes[8][10] = holes[2][0] = none;
    Posts ridge(7, std::vector<double>(5));
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 5; ++j)
            ridge[i][j] = 300 - 40.0 * std::abs(j - 2) + (i % 2) * 3;
    const struct Case {
        const char* what;
        Posts heights;
        bool floats, feet;
        Relief relief;
    } cases[] = {
        {"a cone, 16-bit", cone(12, 12, 1500, 60), false, false, {30, 30, 1}},
        {"a cone, float, raised 3 times", cone(12, 13, 1500.25, 17.5), true, false, {10, 10, 3}},
        {"voids inside and on the edges", holes, false, false, {30, 30, 1}},
        {"voids, float, in feet", holes, true, true, {30, 30, 1}},
        {"a ridge, unequal spacings", ridge, false, false, {28.5, 30.9, 1}},
        {"one row", Posts{{10, 40, 90, 30, none, 70}}, false, false, {30, 30, 1}},
        {"one column", Posts{{10}, {50}, {none}, {20}, {80}}, false, false, {30, 30, 1}},
        {"two by two", Posts{{10, 60}, {200, 0}}, true, false, {5, 5, 1}},
        {"one post", Posts{{123}}, false, false, {30, 30, 1}},
        {"all void", Posts{{none, none}, {none, none}}, true, false, {30, 30, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OwnedGrid owned(c.heights, c.floats, c.feet);
        expect_shades(shades_of(owned.grid, c.relief),
                      reference::hillshade(as_read(c.heights, c.floats, c.feet), c.relief.east_west, c.relief.north_south,
                                       c.relief.z_factor));
        // Shaded in bands of rows, the same shades.
        if (owned.grid.rows > 2) {
            std::vector<unsigned char> whole(owned.grid.rows * owned.grid.columns), bands(whole.size());
            shade_rows(owned.grid, c.relief, 0, owned.grid.rows, whole.data());
            const std::size_t half = owned.grid.rows / 2;
            shade_rows(owned.grid, c.relief, 0, half, bands.data());
            shade_rows(owned.grid, c.relief, half, owned.grid.rows - half, bands.data() + half * owned.grid.columns);
            EXPECT_EQ(whole, bands);
        }
    }
}

// The shading's loop of many posts at once and its second pass beside
// voids, over every width from one post to past a vector's lanes, rough
// ground with voids scattered: each shade the plain reference's.
TEST(Shading, EveryWidthAgreesWithTheReference)
{
    std::uint32_t seed = 99;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t width = 1; width <= 19; ++width)
        for (bool floats : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (floats ? " float posts" : " 16-bit posts"));
            Posts heights(5, std::vector<double>(width));
            for (auto& row : heights)
                for (double& h : row)
                    h = next() % 11 == 0 ? none : static_cast<double>(next() % 4000) / (floats ? 7.0 : 1.0);
            const OwnedGrid owned(heights, floats);
            const Relief relief{30, 25, 1.5};
            expect_shades(shades_of(owned.grid, relief),
                          reference::hillshade(as_read(heights, floats, false), 30, 25, 1.5));
        }
}

// The real transfer's shades against GDAL's multidirectional hillshade with
// computed edges, over the GeoTIFF of its heights: every post within 1, and
// the voids void in both.
TEST(Shading, TheRealTransferIsShadedAsGdalShadesIt)
{
    const std::string catalogue = real_module("1107catd.ddf");
    if (catalogue.empty())
        GTEST_SKIP() << "the real transfer is not in the fixtures";
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir dir;
    Program p = run_program("", dir.path, {}, {"-q", "-f", "tif", "-o", "1107.tif", fs::path(catalogue).parent_path().string()});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string printed = python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
heights = gdal.Open('1107.tif')
shade = gdal.DEMProcessing('shade.tif', heights, 'hillshade', multiDirectional=True, computeEdges=True)
open('heights.txt', 'w').write(' '.join('%.17g' % v for v in heights.GetRasterBand(1).ReadAsArray().ravel()))
open('shade.txt', 'w').write(' '.join(str(v) for v in shade.GetRasterBand(1).ReadAsArray().ravel()))
print(heights.RasterYSize, heights.RasterXSize, heights.GetGeoTransform()[1], -heights.GetGeoTransform()[5])
)");
    std::istringstream shape(printed);
    std::size_t rows = 0, columns = 0;
    double ew = 0, ns = 0;
    ASSERT_TRUE(shape >> rows >> columns >> ew >> ns) << printed;
    EXPECT_EQ(ew, 30);
    std::istringstream heights_text(read_file((fs::path(dir.path) / "heights.txt").string())),
        shade_text(read_file((fs::path(dir.path) / "shade.txt").string()));
    Posts heights(rows, std::vector<double>(columns));
    std::vector<std::vector<int>> theirs(rows, std::vector<int>(columns));
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            ASSERT_TRUE(heights_text >> heights[i][j] && shade_text >> theirs[i][j]);
            if (heights[i][j] == -32767)
                heights[i][j] = none;
        }
    const OwnedGrid owned(heights, false);
    const auto ours = shades_of(owned.grid, {ew, ns, 1});
    std::size_t off = 0, valid = 0;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            valid += ours[i][j] != 0;
            if (std::abs(ours[i][j] - theirs[i][j]) > 1 && off++ < 5)
                ADD_FAILURE() << "post " << i << ", " << j << ": " << ours[i][j] << " against GDAL's " << theirs[i][j];
        }
    EXPECT_EQ(off, 0u);
    EXPECT_GT(valid, rows * columns / 2);
}

// The ramp: each stop's own colour at its fraction, halfway between two
// stops the mean of theirs, the ends beyond; a shade darkens each channel
// in proportion, 255 not at all.
TEST(Tint, TheRampRunsThroughItsStops)
{
    const auto stops = tint_stops();
    ASSERT_GE(stops.size(), 8u);
    EXPECT_EQ(stops.front().at, 0);
    EXPECT_EQ(stops.back().at, 1);
    auto same = [](Rgb a, Rgb b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; };
    for (std::size_t s = 0; s < stops.size(); ++s) {
        SCOPED_TRACE("stop " + std::to_string(s));
        EXPECT_TRUE(same(tint_at(stops[s].at), stops[s].colour));
        if (s + 1 < stops.size()) {
            const Rgb mid = tint_at((stops[s].at + stops[s + 1].at) / 2), a = stops[s].colour, b = stops[s + 1].colour;
            EXPECT_LE(std::abs(2 * mid.red - a.red - b.red), 1);
            EXPECT_LE(std::abs(2 * mid.green - a.green - b.green), 1);
            EXPECT_LE(std::abs(2 * mid.blue - a.blue - b.blue), 1);
        }
    }
    EXPECT_TRUE(same(tint_at(-3), stops.front().colour));
    EXPECT_TRUE(same(tint_at(7), stops.back().colour));
    const Rgb c{200, 100, 51};
    EXPECT_TRUE(same(shaded(c, 255), c));
    const Rgb half = shaded(c, 128);
    EXPECT_EQ(half.red, 100); // 200 x 128 / 255 = 100.4
    EXPECT_EQ(half.green, 50);
    EXPECT_EQ(half.blue, 26); // 25.6
}

namespace {

// Hills and a valley in whole metres, a void wedge on the west edge and a
// void inside.
sdts::Rows hills(int n, int m)
{
    sdts::Rows rows = sdts::make_rows(n, m, [](int i, int j) {
        return 400 + 120 * std::sin(i / 6.0) * std::cos(j / 5.0) + 3 * i - 2 * j;
    });
    for (int i = 0; i < n / 3; ++i)
        rows[static_cast<std::size_t>(i)][0] = -32767;
    rows[static_cast<std::size_t>(n / 2)][static_cast<std::size_t>(m / 2)] = -32767;
    return rows;
}

const char pillow_pixels[] = R"(from PIL import Image
import sys
im = Image.open(sys.argv[1])
print(im.mode, im.size[0], im.size[1], im.info.get('transparency'))
print(' '.join('%d %d %d' % p for p in im.getdata()))
)";

} // namespace

// The picture of a placed transfer, read back by Pillow: an RGB PNG whose
// tRNS makes black transparent, each void post black, every other post the
// ramp's colour at its height times the reference's shade (within a step of
// rounding in either), none black; the same bytes alone at -j 1 and in a
// batch at -j 3; --range maps the ramp and says what it clamps; -o NAME.png
// with -f preview is the name as given; -g writes the sidecar that places it
// and keeps the heights its colours span (HEIGHT_RANGE, LOW:HIGH).
TEST(Preview, ThePictureIsEachPostsTintTimesItsShade)
{
    if (const std::string missing = python_lacks("PIL", "Pillow", "python3-pil"); !missing.empty())
        GTEST_SKIP() << missing;
    const int n = 36, m = 29;
    const sdts::Rows rows = hills(n, m);
    TempDir dir;
    write_placed(dir.path / "a", "0001", rows, 500015, 4000015);
    write_placed(dir.path / "b", "0002", hills(20, 25), 500015, 4000015);
    write_placed(dir.path / "c", "0003", hills(17, 40), 500015, 4000015);
    Program alone = run_program("", dir.path, {}, {"-q", "-j", "1", "-g", "-f", "preview", "-o", "one", "a"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    Program batch = run_program("", dir.path, {}, {"-q", "-j", "3", "-f", "preview", "-o", "all", "a", "b", "c"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(read_file((dir.path / "one/0001.preview.png").string()), read_file((dir.path / "all/0001.preview.png").string()));
    EXPECT_TRUE(fs::exists(dir.path / "one/0001.preview.png.aux.xml"));

    Posts heights(n, std::vector<double>(m));
    double low = 1e9, high = -1e9;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) {
            const int v = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            heights[i][j] = v == -32767 ? none : v;
            if (v != -32767) {
                low = std::min(low, double(v));
                high = std::max(high, double(v));
            }
        }
    const auto shades = reference::hillshade(heights, 30, 30, 1);
    // The picture over its own range, and over a range that clamps.
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string file;
        double low, high;
    } cases[] = {
        {"its own range", {}, "one/0001.preview.png", low, high},
        {"--range=450:500, as NAME.png", {"-r", "450:500", "-g", "-o", "ranged.png"}, "ranged.png", 450, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream span;
        span << "<MDI key=\"HEIGHT_RANGE\">" << c.low << ":" << c.high << "</MDI>";
        if (!c.args.empty()) {
            std::vector<std::string> args = {"-f", "preview"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("a");
            Program p = run_program("", dir.path, {}, args);
            ASSERT_EQ(p.status, 0) << p.err;
            EXPECT_NE(p.err.find("samples outside the range 450:500 were clamped"), std::string::npos) << p.err;
        }
        const std::string sidecar = read_file((dir.path / (c.file + ".aux.xml")).string());
        EXPECT_NE(sidecar.find(span.str()), std::string::npos) << sidecar;
        write_file((dir.path / "pixels.py").string(), pillow_pixels);
        std::istringstream read(python(dir, "import runpy, sys\nsys.argv = ['', '" + c.file +
                                                "']\nrunpy.run_path('pixels.py')\n"));
        std::string mode, transparency;
        int width = 0, height = 0;
        ASSERT_TRUE(read >> mode >> width >> height >> transparency) << read.str();
        EXPECT_EQ(mode, "RGB");
        EXPECT_EQ(transparency, "(0,");
        std::getline(read, transparency); // the rest of the key: " 0, 0)"
        EXPECT_EQ(transparency, " 0, 0)");
        ASSERT_EQ(width, m);
        ASSERT_EQ(height, n);
        std::size_t wrong = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j) {
                int r = 0, g = 0, b = 0;
                ASSERT_TRUE(read >> r >> g >> b);
                const double s = shades[i][j];
                if (std::isnan(s)) {
                    EXPECT_TRUE(r == 0 && g == 0 && b == 0) << "void post " << i << ", " << j;
                    continue;
                }
                EXPECT_GT(r + g + b, 0) << "post " << i << ", " << j << " is black";
                const Rgb tint = tint_at((heights[i][j] - c.low) / (c.high - c.low));
                auto near = [&](int got, unsigned char channel) { return std::abs(got - channel * s / 255) <= 1.0; };
                if (!(near(r, tint.red) && near(g, tint.green) && near(b, tint.blue)) && wrong++ < 5)
                    ADD_FAILURE() << "post " << i << ", " << j << ": " << r << " " << g << " " << b;
            }
    }
}

// The picture's colours by the plain rule, for every kind of sample: a
// height in metres (a foot 0.3048 m; void below -1000 or not finite, also
// -32768 and the infinities), its tint over the range (clamped, counted),
// times its shade; exactly, and the same bytes on 1 and 4 threads. The
// samples reach both ends of 16 bits and both sides of -1000.
TEST(Preview, EveryKindOfSampleIsTintedByThePlainRule)
{
    const double specials[] = {-32768, -32767, -1001, -1000, -999, 0, 1, 2499, 2500, 2501, 32767};
    const double float_specials[] = {none, -1000.5, -1000, -999.75, 0.125, 2500.5, 1e9,
                                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    const std::size_t columns = 37;
    struct Case {
        const char* what;
        bool floats, feet;
        HeightRange range;
        std::size_t rows = 9; // 2000: rows of more than 64 KiB, deflated in pieces
    };
    for (const Case& c : {Case{"16-bit metres", false, false, {-500, 2500}}, Case{"16-bit feet", false, true, {0, 700}},
                          Case{"float metres", true, false, {-800, 2400.25}}, Case{"float feet", true, true, {10, 11}},
                          Case{"16-bit, a range of one height", false, false, {100, 100}},
                          Case{"16-bit metres, in pieces", false, false, {-500, 2500}, 2000},
                          Case{"float metres, in pieces", true, false, {-800, 2400.25}, 2000}}) {
        SCOPED_TRACE(c.what);
        const std::size_t rows = c.rows;
        std::uint32_t seed = 77;
        Posts given(rows, std::vector<double>(columns));
        std::size_t k = 0;
        for (auto& row : given)
            for (double& h : row) {
                seed = seed * 1664525u + 1013904223u;
                const std::size_t specials_count = c.floats ? std::size(float_specials) : std::size(specials);
                h = k < 3 * specials_count ? (c.floats ? float_specials : specials)[k % specials_count]
                    : c.floats             ? static_cast<double>(static_cast<int>(seed >> 16) % 4000 - 1200) / 3.0
                                           : static_cast<double>(static_cast<int>(seed >> 16) % 4000 - 1200);
                ++k;
            }
        const OwnedGrid owned(given, c.floats, c.feet);
        const Relief relief{30, 25, 2};
        const std::vector<std::vector<int>> shades = shades_of(owned.grid, relief);
        std::size_t clamped_one = 0, clamped_four = 0;
        std::stringbuf one, four;
        ASSERT_TRUE(write_preview(owned.grid, relief, c.range, 1, one, clamped_one));
        ASSERT_TRUE(write_preview(owned.grid, relief, c.range, 4, four, clamped_four));
        EXPECT_TRUE(one.str() == four.str()) << "4 threads wrote other bytes";
        EXPECT_EQ(clamped_four, clamped_one);
        std::size_t clamped_many = 0;
        std::stringbuf many;
        ASSERT_TRUE(write_preview(owned.grid, relief, c.range, 15, many, clamped_many));
        EXPECT_TRUE(one.str() == many.str()) << "15 threads wrote other bytes";
        EXPECT_EQ(clamped_many, clamped_one);
        const auto read = png_rows(one.str(), rows, 3 * columns, 3);
        ASSERT_EQ(read.size(), rows) << "the picture's data do not inflate to its rows";
        std::size_t clamped = 0, wrong = 0;
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < columns; ++j) {
                // What the sample holds, as the transfer stores it.
                const double stored = c.floats ? static_cast<double>(static_cast<float>(given[i][j]))
                                      : std::isnan(given[i][j]) ? -32767
                                                                : static_cast<double>(static_cast<std::int16_t>(
                                                                      static_cast<int>(given[i][j])));
                const bool valid = stored >= -1000 && std::isfinite(stored);
                const double h = stored * (c.feet ? 0.3048 : 1.0);
                Rgb want{0, 0, 0};
                if (valid) {
                    clamped += h < c.range.low || h > c.range.high;
                    const double span = c.range.high - c.range.low;
                    want = shaded(tint_at(span > 0 ? (h - c.range.low) / span : 0.0),
                                  static_cast<unsigned char>(shades[i][j]));
                }
                const unsigned char* got = read[i].data() + 3 * j;
                if ((got[0] != want.red || got[1] != want.green || got[2] != want.blue) && wrong++ < 5)
                    ADD_FAILURE() << "post " << i << ", " << j << " (" << stored << "): " << int(got[0]) << " "
                                  << int(got[1]) << " " << int(got[2]) << ", not " << int(want.red) << " "
                                  << int(want.green) << " " << int(want.blue);
            }
        EXPECT_EQ(clamped_one, clamped);
        EXPECT_GT(clamped, 0u) << "no height outside the range: the count is not tried";
    }
}

// Options that go with a picture only, and a transfer that says nothing of
// its spacing: shaded at 30 m, and said so.
// Output that takes a number of bytes and then no more, as a full disk does.
class FullAfter : public std::streambuf {
public:
    explicit FullAfter(std::size_t room) : room(room) {}

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        if (static_cast<std::size_t>(n) > room)
            return room = 0;
        room -= static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

private:
    std::size_t room;
};

// A picture whose output fails at its start, in its pieces or at its end
// is reported as not written, on one thread and on many (under the
// sanitizers: no piece is made after its writer has given up).
TEST(Preview, OutputThatFailsFailsThePicture)
{
    Posts heights(2000, std::vector<double>(37));
    for (std::size_t i = 0; i < heights.size(); ++i)
        for (std::size_t j = 0; j < heights[i].size(); ++j)
            heights[i][j] = static_cast<double>((i * 7 + j * 13) % 900);
    const OwnedGrid owned(heights, false);
    const Relief relief{30, 30, 1};
    std::stringbuf whole;
    std::size_t clamped = 0;
    ASSERT_TRUE(write_preview(owned.grid, relief, {0, 900}, 4, whole, clamped));
    const std::size_t size = whole.str().size();
    for (std::size_t room : {std::size_t{0}, std::size_t{40}, size / 3, size - 13, size - 1})
        for (unsigned threads : {1u, 15u}) {
            SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(size) + " bytes, " +
                         std::to_string(threads) + " threads");
            FullAfter full(room);
            EXPECT_FALSE(write_preview(owned.grid, relief, {0, 900}, threads, full, clamped));
        }
}

TEST(Preview, ZFactorAndAnUnplacedTransfer)
{
    TempDir dir;
    write_placed(dir.path / "a", "0001", hills(12, 10), 500015, 4000015);
    fs::create_directories(dir.path / "bare");
    write_file((dir.path / "bare/0009ldef.ddf").string(), sdts::layer_definition(12, 10));
    write_file((dir.path / "bare/0009cel0.ddf").string(), sdts::cell_values(hills(12, 10), sdts::Layout::leader_once));
    const struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {{"--zfactor=2", "-o", "out", "a"}, 2, "--zfactor raises the relief a preview is shaded by: it goes with -f preview"},
        {{"-f", "preview", "--zfactor=0", "a"}, 2, "--zfactor takes a factor above 0"},
        {{"-f", "preview", "--zfactor=x", "a"}, 2, "--zfactor takes a factor above 0"},
        {{"-f", "preview", "--zfactor=3", "-o", "z3", "a"}, 0, ""},
        {{"-f", "preview", "-o", "z1", "a"}, 0, ""},
        {{"-f", "preview", "-o", "bare.png", "bare"}, 0, "shaded as if its posts were 30 m apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        Program p = run_program("", dir.path, {}, c.args);
        EXPECT_EQ(p.status, c.status) << p.err;
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
    }
    // Raised relief is another picture.
    EXPECT_NE(read_file((dir.path / "z3/0001.preview.png").string()), read_file((dir.path / "z1/0001.preview.png").string()));
    EXPECT_TRUE(fs::exists(dir.path / "bare.png"));
}

// Two transfers cut from one grid, sharing their edge posts: the mosaic's
// picture is the picture of the grid they were cut from, pixel for pixel,
// so that no seam shows where they join; over its own range and over one
// given.
TEST(Preview, AMosaicsPictureHasNoSeam)
{
    if (const std::string missing = python_lacks("PIL", "Pillow", "python3-pil"); !missing.empty())
        GTEST_SKIP() << missing;
    const int n = 30, m = 21;
    const sdts::Rows whole = hills(2 * n - 1, m);
    TempDir dir;
    write_placed(dir.path / "whole", "0001", whole, 500015, 4000015);
    for (int t = 0; t < 2; ++t) {
        sdts::Rows tile(whole.begin() + t * (n - 1), whole.begin() + t * (n - 1) + n);
        write_placed(dir.path / ("tile" + std::to_string(t)), "000" + std::to_string(t + 2), tile, 500015,
                       4000015 - 30.0 * t * (n - 1));
    }
    Program one = run_program("", dir.path, {}, {"-q", "-f", "preview", "-o", "whole.png", "whole"});
    ASSERT_EQ(one.status, 0) << one.err;
    Program joined = run_program("", dir.path, {}, {"-q", "-f", "preview", "-m", "joined.png", "tile0", "tile1"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    // And over a range given: the mosaic's picture maps it as one
    // transfer's does.
    Program one_ranged = run_program("", dir.path, {}, {"-q", "-r", "350:450", "-f", "preview", "-o", "whole-r.png", "whole"});
    ASSERT_EQ(one_ranged.status, 0) << one_ranged.err;
    Program joined_ranged =
        run_program("", dir.path, {}, {"-q", "-r", "350:450", "-f", "preview", "-m", "joined-r.png", "tile0", "tile1"});
    ASSERT_EQ(joined_ranged.status, 0) << joined_ranged.err;
    const std::string printed = python(dir, R"(from PIL import Image
for x, y in (('whole.png', 'joined.png'), ('whole-r.png', 'joined-r.png')):
    a, b = Image.open(x), Image.open(y)
    print(a.size == b.size, a.mode, b.mode, list(a.getdata()) == list(b.getdata()))
print(list(Image.open('whole.png').getdata()) != list(Image.open('whole-r.png').getdata()))
)");
    EXPECT_EQ(printed, "True RGB RGB True\nTrue RGB RGB True\nTrue\n");
}

// The spacing a picture is shaded at: UTM cells as they are; cells in
// degrees measured on the datum's ellipsoid at the grid's middle latitude,
// as geodesy's tables give a second of arc at 45 degrees north on WGS 84
// (30.870 m of latitude, 21.902 m of longitude); unplaced, 30 m.
TEST(Shading, TheSpacingInMetres)
{
    HeightGrid grid;
    grid.rows = 3600; // a degree of one-second rows, centred on 45 N
    grid.columns = 10;
    Georeference utm;
    utm.datum = datum_coded("NAS");
    utm.utm_zone = 16;
    utm.cell_width = utm.cell_height = 10;
    const Relief in_utm = relief_of(&utm, grid, 2);
    EXPECT_EQ(in_utm.east_west, 10);
    EXPECT_EQ(in_utm.north_south, 10);
    EXPECT_EQ(in_utm.z_factor, 2);
    Georeference geographic;
    geographic.datum = datum_coded("WGE");
    geographic.utm_zone = 0;
    geographic.north = 45.5;
    geographic.cell_width = geographic.cell_height = 1.0 / 3600;
    const Relief in_degrees = relief_of(&geographic, grid, 1);
    EXPECT_NEAR(in_degrees.north_south, 30.870, 0.001);
    EXPECT_NEAR(in_degrees.east_west, 21.902, 0.001);
    const Relief unplaced = relief_of(nullptr, grid, 1);
    EXPECT_EQ(unplaced.east_west, 30);
    EXPECT_EQ(unplaced.north_south, 30);
}
