// Heightmaps and their sidecars on the command line: 16-bit PNG and raw
// heights by the rule, one range for tiles that join, and sidecars that put
// the images where GDAL puts the transfers. The images are read back by
// independent readers: the raw bytes here, the PNGs by Pillow and GDAL
// (each test says so when they are missing).
#include "output/conversion.h"
#include "output/png_writer.h"
#include "owned_grid.h"
#include "png_reading.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <zlib.h>

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

namespace {

// The values the rule gives, by the plain reference.
std::vector<unsigned> heightmap_values(const sdts::Rows& rows, double unit, double low, double high)
{
    std::vector<std::vector<double>> samples;
    for (const auto& row : rows)
        samples.emplace_back(row.begin(), row.end());
    const reference::Range range{low, high};
    return reference::heightmap(samples, unit, &range);
}

std::vector<unsigned> raw_values(const std::string& bytes)
{
    std::vector<unsigned> values;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        values.push_back(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    return values;
}

std::string listed(const std::vector<unsigned>& values)
{
    std::ostringstream text;
    for (unsigned v : values)
        text << v << ' ';
    return text.str();
}

void write_transfer(const fs::path& folder, const std::string& prefix, const sdts::Rows& rows,
                    const std::string& unit = "METERS")
{
    fs::create_directories(folder);
    const int nrows = static_cast<int>(rows.size()), ncols = static_cast<int>(rows[0].size());
    write_file((folder / (prefix + "ldef.ddf")).string(), sdts::layer_definition(nrows, ncols));
    write_file((folder / (prefix + "cel0.ddf")).string(), sdts::cell_values(rows, Layout::leader_once));
    write_file((folder / (prefix + "ddsh.ddf")).string(), sdts::schema("BI16", unit));
}

// A 16-bit PNG's rows read back (inflated and unfiltered by the format's
// own rules) are `values`, row by row.
void expect_values_read_back(const std::string& png, const std::vector<std::vector<std::uint16_t>>& values)
{
    const std::size_t row_bytes = 2 * values[0].size();
    const auto read = png_rows(png, values.size(), row_bytes, 2);
    ASSERT_EQ(read.size(), values.size()) << "the IDAT data do not inflate to the rows";
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::vector<unsigned char> written(row_bytes);
        for (std::size_t j = 0; j < values[i].size(); ++j) {
            written[2 * j] = static_cast<unsigned char>(values[i][j] >> 8);
            written[2 * j + 1] = static_cast<unsigned char>(values[i][j]);
        }
        ASSERT_EQ(read[i], written) << "row " << i;
    }
}

// A PNG's IDAT data inflated: its filtered rows, each after its type byte;
// empty unless they are `size` bytes.
std::string filtered_rows(const std::string& png, std::size_t size)
{
    const std::string stream = idat_data(png);
    std::string inflated(size + 1, '\0');
    uLongf got = static_cast<uLongf>(inflated.size());
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &got, reinterpret_cast<const Bytef*>(stream.data()),
                   static_cast<uLong>(stream.size())) != Z_OK ||
        got != size)
        return {};
    inflated.resize(size);
    return inflated;
}

} // namespace

// Raw heights are the rule's values, little-endian, north row first; the
// PNG holds the same values (read by Pillow). Feet become metres first; a
// given range clamps, and the clamped samples are counted.
TEST(Heightmaps, Png16AndR16FollowTheRule)
{
    const sdts::Rows rows = sdts::make_rows(9, 7, [](int i, int j) { return j == 3 && i % 4 == 0 ? -32767 : 180 + 7 * i - 3 * j; });
    struct Case {
        std::string name, unit;
        std::string range; // "" for the transfer's own extremes
        double low, high;
    } cases[] = {
        {"own extremes", "METERS", "", 162, 236},
        {"own extremes in feet", "FEET", "", 162 * 0.3048, 236 * 0.3048},
        {"a range that clamps", "METERS", "170:200", 170, 200},
        {"a range in metres over feet", "FEET", "50:80", 50, 80},
    };
    const std::string no_pillow = python_lacks("PIL", "Pillow", "python3-pil");
    const bool pillow = no_pillow.empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_transfer(dir.path / "t", "0001", rows, c.unit);
        const double unit = c.unit == "FEET" ? 0.3048 : 1.0;
        const std::string expected = listed(heightmap_values(rows, unit, c.low, c.high));
        std::size_t outside = 0;
        for (const auto& row : rows)
            for (int16_t s : row)
                outside += s >= -1000 && (s * unit < c.low || s * unit > c.high);
        const std::string err = outside == 0 ? "" : "quorvel: t: " + std::to_string(outside) +
                                                        " samples outside the range " + c.range + " were clamped\n";
        EXPECT_EQ(outside > 0, !c.range.empty());
        for (const char* format : {"r16", "png16"}) {
            std::vector<std::string> args = {"-q", "-f", format, "-o", "out", "t"};
            if (!c.range.empty())
                args.insert(args.end(), {"-r", c.range});
            Program p = run_program("", dir.path, {}, args);
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_EQ(p.err, err);
        }
        EXPECT_EQ(listed(raw_values(read_file(dir / "out/0001.r16"))), expected);
        if (pillow) {
            // 16-bit grey with 0 transparent (Pillow calls the mode I or I;16).
            EXPECT_EQ(python(dir, "from PIL import Image\nim = Image.open('out/0001.png')\n"
                                  "print(im.size[0], im.size[1], im.mode in ('I', 'I;16'), im.info.get('transparency'))\n"
                                  "print(' '.join(str(v) for v in im.getdata()) + ' ', end='')\n"),
                      "7 9 True 0\n" + expected);
        }
    }
    if (!pillow)
        GTEST_SKIP() << "the PNGs were not read back: " << no_pillow;
}

// Four neighbouring transfers cut from one grid, sharing their edge posts,
// each placed by its own RSDF origin: with one range for all, the shared
// rows and columns are the same values, and GDAL's mosaic of the four PNGs,
// placed by their sidecars, is the whole grid.
TEST(Heightmaps, TilesJoinAndArePlaced)
{
    const int n = 6, m = 5; // each tile's rows and columns
    const sdts::Rows whole = sdts::make_rows(2 * n - 1, 2 * m - 1, [](int i, int j) {
        return 200 + 11 * i - 4 * j + (i * j) % 7;
    });
    TempDir dir;
    const double west = 500015, north = 4000015; // the centre of the whole grid's north-west cell
    std::vector<std::string> args = {"-q", "-g", "--range=all", "-o", "tiles"};
    for (int tr = 0; tr < 2; ++tr)
        for (int tc = 0; tc < 2; ++tc) {
            const int r0 = tr * (n - 1), c0 = tc * (m - 1);
            sdts::Rows tile;
            for (int i = 0; i < n; ++i)
                tile.emplace_back(whole[static_cast<std::size_t>(r0 + i)].begin() + c0,
                                  whole[static_cast<std::size_t>(r0 + i)].begin() + c0 + m);
            const std::string prefix = std::to_string(4001 + 2 * tr + tc);
            const fs::path folder = dir.path / prefix;
            write_transfer(folder, prefix, tile);
            write_file((folder / (prefix + "iref.ddf")).string(), sdts::internal_reference(30));
            write_file((folder / (prefix + "xref.ddf")).string(), sdts::external_reference("UTM", "NAX", "15"));
            write_file((folder / (prefix + "rsdf.ddf")).string(),
                       sdts::raster_definition(n, m, west + 30.0 * c0, north - 30.0 * r0));
            write_file((folder / (prefix + "iden.ddf")).string(), sdts::identification("TILE " + prefix));
            args.push_back(prefix);
        }
    for (const char* format : {"r16", "png16"}) {
        std::vector<std::string> with_format = args;
        with_format.insert(with_format.begin(), {"-f", format});
        Program p = run_program("", dir.path, {}, with_format);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
    }
    // The shared edges, from the raw heights: tile 4001's last column is
    // 4002's first, its last row 4003's first.
    std::vector<std::vector<unsigned>> tiles;
    for (int k = 0; k < 4; ++k)
        tiles.push_back(raw_values(read_file(dir / ("tiles/" + std::to_string(4001 + k) + ".r16"))));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(tiles[0][static_cast<std::size_t>(i * m + m - 1)], tiles[1][static_cast<std::size_t>(i * m)]);
        EXPECT_EQ(tiles[2][static_cast<std::size_t>(i * m + m - 1)], tiles[3][static_cast<std::size_t>(i * m)]);
    }
    for (int j = 0; j < m; ++j) {
        EXPECT_EQ(tiles[0][static_cast<std::size_t>((n - 1) * m + j)], tiles[2][static_cast<std::size_t>(j)]);
        EXPECT_EQ(tiles[1][static_cast<std::size_t>((n - 1) * m + j)], tiles[3][static_cast<std::size_t>(j)]);
    }
    if (const std::string no_gdal = python_lacks("osgeo", "GDAL", "python3-gdal"); !no_gdal.empty())
        GTEST_SKIP() << "the mosaic was not checked: " << no_gdal;
    // Every cell of the mosaic decodes to the grid's height within half a
    // step of the map; the four sidecars place the tiles edge to edge.
    std::string heights;
    for (const auto& row : whole)
        for (int16_t s : row)
            heights += std::to_string(s) + ",";
    const std::string printed = python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
vrt = gdal.BuildVRT('all.vrt', ['tiles/4001.png', 'tiles/4002.png', 'tiles/4003.png', 'tiles/4004.png'])
first = gdal.Open('tiles/4001.png')  # kept: a band outlives no dataset
band = first.GetRasterBand(1)
offset, scale = band.GetOffset(), band.GetScale()
values = vrt.GetRasterBand(1).ReadAsArray()
want = [float(h) for h in ')" + heights + R"('.split(',') if h]
got = [offset + scale * float(v) for v in values.flatten()]
worst = max(abs(a - b) for a, b in zip(got, want))
print(vrt.RasterXSize, vrt.RasterYSize, vrt.GetGeoTransform(), worst <= scale / 2 + 1e-9)
print(gdal.Info('tiles/4004.png').count('TITLE=TILE 4004'))
)");
    EXPECT_EQ(printed, std::to_string(2 * m - 1) + " " + std::to_string(2 * n - 1) +
                           " (500000.0, 30.0, 0.0, 4000030.0, 0.0, -30.0) True\n1\n");
}

// The real 1107 transfer's sidecar, read by GDAL: the geotransform and the
// coordinate system GDAL reads from the transfer itself (with the heights'
// vertical datum, which GDAL's reading leaves out), and every valid
// cell within half a step of GDAL's own elevation.
TEST(Heightmaps, RealTransferIsPlacedWhereGdalPlacesIt)
{
    const std::string catalogue = real_module("1107catd.ddf");
    if (catalogue.empty() || real_module("1107rsdf.ddf").empty() || real_module("1107cel0.ddf").empty())
        GTEST_SKIP() << "the whole real USGS transfer is not in " << QUORVEL_FIXTURES;
    if (const std::string no_gdal = python_lacks("osgeo", "GDAL", "python3-gdal"); !no_gdal.empty())
        GTEST_SKIP() << no_gdal;
    TempDir dir;
    Program p = run_program("", dir.path, {}, {"-q", "-f", "png16", "-g", "-o", "out", fs::path(catalogue).parent_path().string()});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    const std::string printed = python(dir, R"(from osgeo import gdal, osr
gdal.UseExceptions()
sdts = gdal.Open(')" + catalogue + R"(')
png = gdal.Open('out/1107.png')
a, b = osr.SpatialReference(), osr.SpatialReference()
a.ImportFromWkt(sdts.GetProjection())
b.ImportFromWkt(png.GetProjection())
vertical = b.GetAuthorityCode('VERT_CS')
b.StripVertical()  # GDAL's reading of the transfer has no heights' datum
band = png.GetRasterBand(1)
offset, scale = band.GetOffset(), band.GetScale()
want = sdts.GetRasterBand(1).ReadAsArray().flatten()
got = band.ReadAsArray().flatten()
worst = max(abs(offset + scale * float(v) - float(h)) for v, h in zip(got, want) if h >= -1000)
voids = all(v == 0 for v, h in zip(got, want) if h < -1000)
print(png.GetGeoTransform() == sdts.GetGeoTransform(), bool(a.IsSame(b)), worst <= scale / 2 + 1e-9, voids,
      png.GetMetadataItem('TITLE'), vertical)
)");
    // Its XREF's VATT: NGVD 1929, the heights in metres.
    EXPECT_EQ(printed, "True True True True ALANSON, MI-24000 7968\n");
}

// A grid's extremes, the range every map of heights is drawn over, as a
// plain scan finds them: valid samples only (16-bit at or above -1000;
// floats at or above -1000 and finite), in metres; on grids small enough
// to be scanned in one band and large enough to be scanned in many, with
// the lowest and the highest post in the last row, in the middle, or in
// the first; and none found in a grid of voids.
TEST(Heightmaps, ExtremesAreThoseOfAPlainScan)
{
    const double none = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::size_t rows, columns;
        bool floats, feet;
        std::size_t low_row, high_row; // where the extremes are put
    };
    for (const Case& c : {Case{"16-bit, one band", 300, 200, false, false, 299, 150},
                          Case{"16-bit, many bands, extremes at the ends", 1100, 1000, false, false, 1099, 0},
                          Case{"16-bit feet, many bands", 1500, 800, false, true, 700, 1499},
                          Case{"float, many bands", 1100, 1000, true, false, 0, 1099},
                          Case{"float feet, one band", 90, 70, true, true, 45, 89},
                          Case{"16-bit, only voids", 1100, 1000, false, false, 0, 0},
                          Case{"float, only voids", 1100, 1000, true, false, 0, 0}}) {
        SCOPED_TRACE(c.what);
        const bool voids_only = std::string(c.what).find("only voids") != std::string::npos;
        std::vector<std::vector<double>> heights(c.rows, std::vector<double>(c.columns));
        std::uint32_t seed = 99;
        for (std::size_t i = 0; i < c.rows; ++i)
            for (std::size_t j = 0; j < c.columns; ++j) {
                seed = seed * 1664525u + 1013904223u;
                const int pick = static_cast<int>(seed >> 24) % 16;
                double h = voids_only ? (c.floats ? -1000.5 : -1001)
                           : pick == 0 ? (c.floats ? none : -32767)
                           : pick == 1 ? (c.floats ? -5000.0 : -1001)
                           : pick == 2 && c.floats ? std::numeric_limits<double>::infinity()
                                                   : 100 + static_cast<double>((seed >> 8) % 2000) / (c.floats ? 8.0 : 1.0);
                heights[i][j] = h;
            }
        if (!voids_only) {
            heights[c.low_row][c.columns / 3] = c.floats ? -999.75 : -1000; // valid, at the rule's edge
            heights[c.high_row][c.columns - 1] = c.floats ? 8848.5 : 8848;
        }
        const OwnedGrid owned(heights, c.floats, c.feet);
        double low = 0, high = 0;
        bool any = false;
        for (const auto& row : heights)
            for (double h : row) {
                const double stored = c.floats ? static_cast<double>(static_cast<float>(h)) : (std::isnan(h) ? -32767 : h);
                if (!(stored >= -1000 && std::isfinite(stored)))
                    continue;
                low = any ? std::min(low, stored) : stored;
                high = any ? std::max(high, stored) : stored;
                any = true;
            }
        const double unit = c.feet ? 0.3048 : 1.0;
        const Heights found = heights_of(owned.grid);
        ASSERT_EQ(found.found, any);
        if (any) {
            EXPECT_EQ(found.range.low, low * unit);
            EXPECT_EQ(found.range.high, high * unit);
        }
    }
}

// A PNG's bytes are its image's alone: deflated on 1 to 7 threads (as a
// batch's jobs leave them, on any machine), a large heightmap is the same
// file, and its IDAT data inflate back to exactly the rows written.
TEST(Heightmaps, PngBytesAreTheSameOnAnyNumberOfThreads)
{
    struct Case {
        const char* name;
        std::uint32_t rows, columns;
    };
    for (const Case& c : {Case{"smaller than a piece", 40, 30}, Case{"some pieces", 3000, 700},
                          Case{"rows longer than a piece", 2, (1u << 19) + 7}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> row(c.columns);
        std::string raw; // the filtered rows, as the decoder must give them back
        auto png_on = [&](unsigned threads) {
            std::stringbuf out;
            PngWriter png(out, c.rows, c.columns, threads);
            raw.clear();
            for (std::uint32_t i = 0; i < c.rows; ++i) {
                for (std::uint32_t j = 0; j < c.columns; ++j)
                    row[j] = static_cast<std::uint16_t>((i * 7 + j / 5) % 900 + (j % 97 == 0 ? 20000 : 0));
                EXPECT_TRUE(png.row(row.data()));
                raw += '\0';
                for (std::uint16_t v : row)
                    raw += {static_cast<char>(v >> 8), static_cast<char>(v)};
            }
            EXPECT_TRUE(png.finish());
            return out.str();
        };
        const std::string one = png_on(1);
        for (unsigned threads : {2u, 3u, 7u})
            EXPECT_TRUE(png_on(threads) == one) << threads << " threads wrote other bytes";
        const std::string stream = idat_data(one);
        std::string inflated(raw.size() + 1, '\x55');
        uLongf size = static_cast<uLongf>(inflated.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                             reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size())),
                  Z_OK);
        inflated.resize(size);
        EXPECT_TRUE(inflated == raw) << "the IDAT data are not the rows written";
    }
}

// Each filter, and the per-row choice, undone by the format's rules gives
// the row back, over rows of every length from one sample to past a vector
// register's lanes, of bytes that reach every wrap of the byte arithmetic;
// the per-row choice is the type whose bytes, read as signed, sum smallest.
TEST(Heightmaps, EachFilterUndoesByTheFormatsRules)
{
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // 16-bit grey heightmaps and 8-bit RGB pictures: a pixel of 2 or 3 bytes.
    for (std::size_t pixel : {2u, 3u})
    for (PngFilter f : {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth,
                        PngFilter::adaptive}) {
        for (std::size_t bytes = pixel; bytes <= 162; bytes += pixel) {
            SCOPED_TRACE("filter " + std::to_string(static_cast<int>(f)) + ", " + std::to_string(bytes) + " bytes of " +
                         std::to_string(pixel) + "-byte pixels");
            std::vector<unsigned char> above(bytes), row(bytes), into(bytes + 1), trial;
            for (std::size_t b = 0; b < bytes; ++b) {
                // smooth ground for the first half, noise of every byte after
                above[b] = static_cast<unsigned char>(b < bytes / 2 ? 100 + b : next() >> 24);
                row[b] = static_cast<unsigned char>(b < bytes / 2 ? 101 + b + b % 3 : next() >> 24);
            }
            filter_row(f, row.data(), above.data(), bytes, into.data(), trial, pixel);
            int expected_type = static_cast<int>(f);
            if (f == PngFilter::adaptive) {
                std::uint64_t best = ~std::uint64_t{0};
                for (int type = 0; type <= 4; ++type) {
                    std::uint64_t sum = 0;
                    for (std::size_t b = 0; b < bytes; ++b) {
                        const auto v = static_cast<unsigned char>(
                            row[b] - predicted(type, b >= pixel ? row[b - pixel] : 0, above[b],
                                               b >= pixel ? above[b - pixel] : 0));
                        sum += v < 128 ? v : 256 - v;
                    }
                    if (sum < best) {
                        best = sum;
                        expected_type = type;
                    }
                }
            }
            EXPECT_EQ(into[0], expected_type);
            EXPECT_EQ(unfiltered(into.data(), above, pixel), row);
        }
    }
}

// Each row's filter chosen by its bytes (the per-row choice) changes no
// pixel: a heightmap of bands of rows that each filter suits best (sparse
// spikes for none, rows shifted as a whole for Sub, columns for Up, rows
// that average their neighbours for Average, steps both ways for Paeth),
// several pieces of rows long, reads back as the values written, every
// filter type among its rows, and its bytes the same on any number of
// threads.
TEST(Heightmaps, EachRowsOwnFilterKeepsThePixels)
{
    constexpr std::uint32_t columns = 700, band = 500, rows = 5 * band;
    std::uint32_t seed = 2027;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    std::vector<std::vector<std::uint16_t>> values(rows, std::vector<std::uint16_t>(columns));
    std::vector<int> column_step(columns);
    for (std::uint32_t j = 0; j < columns; ++j)
        column_step[j] = j == 0 ? 0 : column_step[j - 1] + (j % 8 == 0 ? (next() % 2 ? 50 : -50) : 0);
    int row_step = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint32_t kind = i / band;
        const int shift = static_cast<int>(next() % 20000);
        row_step += next() % 2 ? 50 : -50;
        for (std::uint32_t j = 0; j < columns; ++j) {
            int v = 0;
            if (kind == 0) // none: zeros with sparse spikes
                v = next() % 20 == 0 ? 5 : 0;
            else if (kind == 1) // Sub: a ramp along the row, each row shifted
                v = 1000 + shift + 3 * static_cast<int>(j);
            else if (kind == 2) // Up: the same noise down every column
                v = 30000 + static_cast<int>((j * 2654435761u) % 9000) + 2 * static_cast<int>(i);
            else if (kind == 3) { // Average: each value its neighbours' mean, give or take one
                const int left = j > 0 ? values[i][j - 1] : static_cast<int>(next() % 256);
                const int up = i % band > 0 ? values[i - 1][j] : static_cast<int>(next() % 256);
                v = std::clamp((left + up) / 2 + static_cast<int>(next() % 3) - 1, 0, 255);
            } else // Paeth: steps down the columns and along the rows
                v = 5000 + row_step + column_step[j];
            values[i][j] = static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
        }
    }
    auto png_on = [&](unsigned threads) {
        std::stringbuf out;
        PngWriter png(out, rows, columns, threads, PngFilter::adaptive);
        for (const auto& row : values)
            EXPECT_TRUE(png.row(row.data()));
        EXPECT_TRUE(png.finish());
        return out.str();
    };
    const std::string one = png_on(1);
    for (unsigned threads : {2u, 3u, 8u, 15u})
        EXPECT_TRUE(png_on(threads) == one) << threads << " threads wrote other bytes";

    const std::size_t row_bytes = 2 * columns;
    expect_values_read_back(one, values);
    // Every type chosen in its own band, and the bands' types as they suit.
    const std::string inflated = filtered_rows(one, rows * (row_bytes + 1));
    ASSERT_EQ(inflated.size(), rows * (row_bytes + 1));
    for (int kind = 0; kind <= 4; ++kind) {
        std::size_t chosen = 0;
        for (std::uint32_t i = kind * band; i < (kind + 1) * band; ++i)
            chosen += inflated[i * (row_bytes + 1)] == kind;
        EXPECT_GT(chosen, band / 2) << "filter type " << kind << " chosen for " << chosen << " of its band's rows";
    }
}

// Noisy ground is deflated by a quicker search than ground whose rows
// repeat, piece by piece: heightmaps of noise (a ramp with noise and voids,
// as rough ground leaves the filters), of rows that repeat, and of bands of
// both (pieces of each kind in one stream), several pieces long, read back
// as the values written, the same bytes on any number of threads and
// whether the rows come one by one or are made piece by piece, and each
// at most 1.1 times as large as zlib's level 6 makes the same filtered rows
// in one stream (1.03 to 1.06 here, where each piece of 64 KiB starts
// without the window before it; the quick search on the rows that repeat
// left them 1.19).
TEST(Heightmaps, NoisyAndRepeatingPiecesKeepThePixelsAndTheSize)
{
    constexpr std::uint32_t columns = 499, rows = 1500;
    std::uint32_t seed = 38;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    auto noisy = [&](std::uint32_t i, std::uint32_t j) {
        const std::uint32_t u = next() % 5;
        return next() % 100 == 0 ? 0u : 17 * (150 + (7 * i + 3 * j + u) % 3751);
    };
    auto repeating = [](std::uint32_t i, std::uint32_t j) {
        return (i * 7 + j) % 97 == 0 ? 0u : static_cast<unsigned>(((i * 3 + j * 5) % 1400) * 65535.0 / 1399 + 0.5);
    };
    struct Case {
        const char* name;
        std::function<unsigned(std::uint32_t, std::uint32_t)> value;
    };
    for (const Case& c : {Case{"noise", noisy}, Case{"rows that repeat", repeating},
                          Case{"bands of both", [&](std::uint32_t i, std::uint32_t j) {
                               return i / 200 % 2 == 0 ? noisy(i, j) : repeating(i, j);
                           }}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint16_t>> values(rows, std::vector<std::uint16_t>(columns));
        for (std::uint32_t i = 0; i < rows; ++i)
            for (std::uint32_t j = 0; j < columns; ++j)
                values[i][j] = static_cast<std::uint16_t>(c.value(i, j));
        // The rows given one by one, or their values made piece by piece
        // on the threads (as the command line makes them).
        auto png_on = [&](unsigned threads, bool by_pieces) {
            std::stringbuf out;
            PngWriter png(out, rows, columns, threads, PngFilter::adaptive);
            if (by_pieces) {
                EXPECT_TRUE(png.made_values([&](std::size_t first, std::size_t count, std::uint16_t* into) {
                    for (std::size_t r = first; r < first + count; ++r)
                        std::copy(values[r].begin(), values[r].end(), into + (r - first) * columns);
                    return true;
                }));
            } else {
                for (const auto& row : values)
                    EXPECT_TRUE(png.row(row.data()));
            }
            EXPECT_TRUE(png.finish());
            return out.str();
        };
        const std::string one = png_on(1, false);
        for (unsigned threads : {1u, 2u, 3u, 8u, 15u}) {
            if (threads > 1) {
                EXPECT_TRUE(png_on(threads, false) == one) << threads << " threads wrote other bytes";
            }
            EXPECT_TRUE(png_on(threads, true) == one) << "values made in pieces on " << threads
                                                      << " threads wrote other bytes";
        }
        {
            std::stringbuf out;
            PngWriter png(out, rows, columns, 4, PngFilter::adaptive);
            EXPECT_FALSE(png.made_values([&](std::size_t first, std::size_t, std::uint16_t*) { return first == 0; }))
                << "a piece whose values could not be made did not fail the image";
        }

        expect_values_read_back(one, values);
        // The filtered rows as the PNG holds them, deflated by zlib alone.
        const std::string stream = idat_data(one);
        const std::string filtered = filtered_rows(one, rows * (2 * columns + 1));
        ASSERT_EQ(filtered.size(), rows * (2 * columns + 1));
        std::vector<Bytef> level_six(compressBound(static_cast<uLong>(filtered.size())));
        uLongf six = static_cast<uLongf>(level_six.size());
        ASSERT_EQ(compress2(level_six.data(), &six, reinterpret_cast<const Bytef*>(filtered.data()),
                            static_cast<uLong>(filtered.size()), 6),
                  Z_OK);
        EXPECT_LE(static_cast<double>(stream.size()), 1.1 * static_cast<double>(six))
            << stream.size() << " bytes of IDAT data where level 6 makes " << six;
    }
}

// Smooth ground of float samples is filtered before it is deflated, each
// row with the filter its own bytes choose: the PNG reads back
// (through Pillow, and through zlib and PNG's own unfiltering here) as the
// raw heights of the same transfer, and is smaller than unfiltered rows.
TEST(Heightmaps, FloatGroundIsFilteredAndReadsBack)
{
    const int nrows = 120, ncols = 150;
    sdts::FloatRows rows(nrows, std::vector<float>(ncols));
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j)
            rows[i][j] = static_cast<float>(400 + 30 * std::sin(i / 17.0) + 0.37 * j + 0.013 * i * j);
    rows[5][7] = -32767; // a void
    TempDir dir;
    fs::create_directories(dir.path / "t");
    write_file(dir / "t/0001ldef.ddf", sdts::layer_definition(nrows, ncols));
    write_file(dir / "t/0001cel0.ddf", sdts::float_cell_values(rows, {}));
    write_file(dir / "t/0001ddsh.ddf", sdts::schema("BFP32", "METERS"));
    for (const char* format : {"r16", "png16"})
        ASSERT_EQ(run_program("", dir.path, {}, {"-q", "-f", format, "-o", "out", "t"}).status, 0);
    const std::string png = read_file(dir / "out/0001.png"), raw = read_file(dir / "out/0001.r16");
    const std::string stream = idat_data(png);
    const std::size_t row_bytes = 2 * ncols;
    std::string inflated(nrows * (row_bytes + 1), '\0');
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size())),
              Z_OK);
    std::vector<unsigned char> above(row_bytes, 0), row;
    std::set<int> types;
    std::string values; // big-endian, as the PNG holds them
    for (int i = 0; i < nrows; ++i) {
        const unsigned char* line = reinterpret_cast<const unsigned char*>(inflated.data()) + i * (row_bytes + 1);
        types.insert(line[0]);
        row = unfiltered(line, above);
        values.append(reinterpret_cast<const char*>(row.data()), row_bytes);
        above = row;
    }
    EXPECT_NE(types, std::set<int>{0}) << "every row unfiltered";
    ASSERT_EQ(values.size(), raw.size());
    for (std::size_t k = 0; k < raw.size(); k += 2)
        ASSERT_TRUE(values[k] == raw[k + 1] && values[k + 1] == raw[k]) << "sample " << k / 2 << " differs";
    if (python_lacks("PIL", "Pillow", "python3-pil").empty()) {
        EXPECT_EQ(python(dir, "from PIL import Image\nimport struct\nim = Image.open('out/0001.png')\n"
                              "raw = open('out/0001.r16', 'rb').read()\n"
                              "print(list(im.getdata()) == list(struct.unpack('<%dH' % (len(raw) // 2), raw)))\n"),
                  "True\n");
    }
    // Unfiltered, the same rows deflate larger.
    std::string unfiltered;
    for (int i = 0; i < nrows; ++i)
        unfiltered += '\0' + values.substr(i * row_bytes, row_bytes);
    uLongf bound = compressBound(static_cast<uLong>(unfiltered.size()));
    std::string deflated(bound, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &bound,
                        reinterpret_cast<const Bytef*>(unfiltered.data()), static_cast<uLong>(unfiltered.size()), 6),
              Z_OK);
    EXPECT_LT(stream.size(), bound);
}
