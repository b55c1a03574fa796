// --within: a mosaic cut to a box, reading only the transfers that reach it;
// --tile: an engine's mosaic written as tiles that share their edge posts.
#include "raster/void_fill.h"
#include "png_reading.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"
#include "usgsdem_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A transfer of these rows in `folder`, in NAD83 / UTM zone 16 with 30 m
// cells, its north-west cell's centre at (x, y).
void write_transfer(const fs::path& folder, const std::string& prefix, const sdts::Rows& rows, double x, double y)
{
    write_placed(folder, prefix, rows, x, y, "16", 30, "NAX");
}

// The same rows as a USGS ASCII DEM in NAD83 / UTM zone 16, its north-west
// post at (x, y).
std::string dem_of(const sdts::Rows& rows, double x, double y)
{
    std::vector<std::vector<int>> values;
    for (const auto& row : rows)
        values.emplace_back(row.begin(), row.end());
    usgsdem_forge::Dem dem = usgsdem_forge::regular(values, x, y - 30.0 * static_cast<double>(rows.size() - 1), 30);
    dem.datum = 4;
    return usgsdem_forge::write(dem);
}

// A GeoTIFF's samples as floats (Int16 widened), its size, and its
// north-west corner.
struct Tif {
    std::size_t rows = 0, columns = 0;
    std::vector<float> values;
    double west = 0, north = 0;
};
Tif read_tif(const std::string& file)
{
    const reference::TiffImage image = reference::read_tiff(read_file(file));
    EXPECT_EQ(image.problem, "") << file;
    Tif t;
    t.rows = image.height;
    t.columns = image.width;
    for (std::uint32_t s : image.samples) {
        float v;
        if (image.bits == 16)
            v = static_cast<std::int16_t>(s);
        else
            std::memcpy(&v, &s, 4);
        t.values.push_back(v);
    }
    if (image.tiepoint.size() >= 5) {
        t.west = image.tiepoint[3];
        t.north = image.tiepoint[4];
    }
    return t;
}

// A letter and a number: q4 (GCC 12 takes "q" + std::to_string(4) for an
// overlapping copy).
std::string numbered(char letter, int k)
{
    std::string name(1, letter);
    name += std::to_string(k);
    return name;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A block of 3 x 3 quadrangles of 21 rows by 17 columns cut from one
// ground, sharing their edge posts, each with a ragged void collar toward
// its neighbours, the middle one a USGS DEM; and east of the middle row one
// more whose posts lie half a post off the others' (resampled, with
// slivers between it and the block). NAD83 / UTM 16, the block's
// north-west post at (500015, 4000015).
constexpr int quad_rows = 21, quad_columns = 17;
constexpr double block_west = 500015, block_north = 4000015;
std::vector<std::string> forge_block(const TempDir& dir)
{
    const sdts::Rows ground = sdts::make_rows(3 * (quad_rows - 1) + 1, 3 * (quad_columns - 1) + 1, [](int i, int j) {
        return 300 + 7 * i - 3 * j + (i * j) % 11;
    });
    std::vector<std::string> names;
    for (int tr = 0; tr < 3; ++tr)
        for (int tc = 0; tc < 3; ++tc) {
            const int r0 = tr * (quad_rows - 1), c0 = tc * (quad_columns - 1);
            sdts::Rows quad;
            for (int i = 0; i < quad_rows; ++i)
                quad.emplace_back(ground[static_cast<std::size_t>(r0 + i)].begin() + c0,
                                  ground[static_cast<std::size_t>(r0 + i)].begin() + c0 + quad_columns);
            for (int i = 0; i < quad_rows; ++i)
                if ((i + tc) % 3 == 0)
                    quad[static_cast<std::size_t>(i)][tc == 2 ? 0 : quad_columns - 1] = -32767;
            std::string name = numbered('q', 3 * tr + tc);
            const double x = block_west + 30.0 * c0, y = block_north - 30.0 * r0;
            if (tr == 1 && tc == 1) {
                name += ".dem";
                write_file(dir / name, dem_of(quad, x, y));
            } else {
                write_transfer(dir.path / name, name, quad, x, y);
            }
            names.push_back(name);
        }
    const sdts::Rows east = sdts::make_rows(quad_rows, quad_columns, [](int i, int j) { return 250 + 5 * i + 2 * j; });
    write_transfer(dir.path / "east", "east", east, block_west + 30.0 * 48 + 15 + 60, block_north - 30.0 * 20 + 15);
    names.push_back("east");
    return names;
}

} // namespace

// --within's posts are the whole mosaic's posts in its box, bit for bit
// (the mean at the seams, the slivers beside the resampled quadrangle
// filled as the whole mosaic fills them), on the same lattice; void where
// the box reaches past every transfer; a box in degrees on NAD83 or in
// metres of another EPSG system; -v says how many transfers reach it.
TEST(Within, PostsAreTheWholeMosaicsPostsInTheBox)
{
    TempDir dir;
    std::vector<std::string> names = forge_block(dir);
    std::vector<std::string> args = {"-m", "whole.tif"};
    args.insert(args.end(), names.begin(), names.end());
    Program whole_run = run_program("", dir.path, {}, args);
    ASSERT_EQ(whole_run.status, 0) << whole_run.err;
    const Tif whole = read_tif(dir / "whole.tif");
    ASSERT_GT(whole.rows, 0u);
    auto x = [](double column) { return std::to_string(block_west + 30 * column); };
    auto y = [](double row) { return std::to_string(block_north - 30 * row); };
    struct Case {
        const char* what;
        std::string box;
        std::size_t reach; // transfers read
    } cases[] = {
        {"across the seams of four quadrangles", "EPSG:26916:" + x(10) + "," + y(35) + "," + x(27) + "," + y(12), 4},
        {"over the resampled quadrangle and its slivers", "EPSG:26916:" + x(40) + "," + y(45) + "," + x(56) + "," + y(15),
         4},
        {"ending in the slivers before the resampled quadrangle",
         "EPSG:26916:" + x(40) + "," + y(38) + "," + x(49.2) + "," + y(22), 4},
        {"past the block's north-west corner",
         "EPSG:26916:" + x(-20.3) + "," + y(6.5) + "," + x(4.2) + "," + y(-11), 1},
        {"in degrees on NAD83", "-86.9965,36.1403,-86.989,36.1447", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir.path / "cut.tif");
        std::vector<std::string> cut_args = {"-v", "-m", "cut.tif", "--within=" + c.box};
        cut_args.insert(cut_args.end(), names.begin(), names.end());
        Program p = run_program("", dir.path, {}, cut_args);
        ASSERT_EQ(p.status, 0) << p.err;
        if (c.reach > 0) {
            EXPECT_NE(p.err.find("cut.tif: " + std::to_string(c.reach) + " of 10 transfers reach --within's box"),
                      std::string::npos)
                << p.err;
        }
        const Tif cut = read_tif(dir / "cut.tif");
        ASSERT_GT(cut.rows * cut.columns, 0u);
        // On the whole mosaic's lattice: the corners a whole number of posts
        // apart.
        const double dc = (cut.west - whole.west) / 30, dr = (whole.north - cut.north) / 30;
        ASSERT_EQ(dc, std::round(dc));
        ASSERT_EQ(dr, std::round(dr));
        std::size_t compared = 0;
        for (std::size_t i = 0; i < cut.rows; ++i)
            for (std::size_t j = 0; j < cut.columns; ++j) {
                const long long wr = static_cast<long long>(i) + static_cast<long long>(dr),
                                wc = static_cast<long long>(j) + static_cast<long long>(dc);
                const float v = cut.values[i * cut.columns + j];
                if (wr < 0 || wc < 0 || wr >= static_cast<long long>(whole.rows) ||
                    wc >= static_cast<long long>(whole.columns)) {
                    EXPECT_EQ(v, reference::no_data_float) << "row " << i << " column " << j;
                    continue;
                }
                const float w = whole.values[static_cast<std::size_t>(wr) * whole.columns + static_cast<std::size_t>(wc)];
                EXPECT_EQ(std::memcmp(&v, &w, 4), 0) << "row " << i << " column " << j << ": " << v << " against " << w;
                ++compared;
            }
        EXPECT_GT(compared, 0u);
    }
}

// Only the transfers that reach the box are read past their placement: an
// outside transfer whose cell values are damaged, and an outside DEM whose
// profiles are, leave the cut mosaic as it is, where the whole mosaic fails
// on them.
TEST(Within, OutsideTransfersAreReadOnlyForTheirPlacement)
{
    TempDir dir;
    const sdts::Rows rows = sdts::make_rows(quad_rows, quad_columns, [](int i, int j) { return 100 + i + j; });
    write_transfer(dir.path / "near", "near", rows, block_west, block_north);
    write_transfer(dir.path / "far", "far", rows, block_west + 30000, block_north);
    std::string cel0 = read_file((dir.path / "far" / "farcel0.ddf").string());
    cel0.replace(cel0.size() / 2, 64, std::string(64, '\xff'));
    cel0.resize(cel0.size() - 100);
    write_file((dir.path / "far" / "farcel0.ddf").string(), cel0);
    std::string dem = dem_of(rows, block_west, block_north - 30000);
    dem.replace(3000, 200, std::string(200, 'x')); // the profiles, past the header and the first profile's start
    write_file(dir / "far.dem", dem);
    const std::vector<std::string> inputs = {"near", "far", "far.dem"};

    std::vector<std::string> args = {"-m", "whole.tif"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Program whole_run = run_program("", dir.path, {}, args);
    EXPECT_EQ(whole_run.status, 1) << "the damaged transfers are read in a whole mosaic: " << whole_run.err;

    args = {"-v", "-m", "cut.tif", "--within=EPSG:26916:500000,3999800,500300,4000020"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Program p = run_program("", dir.path, {}, args);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("cut.tif: 1 of 3 transfers reach --within's box"), std::string::npos) << p.err;
    const Tif cut = read_tif(dir / "cut.tif");
    ASSERT_EQ(cut.rows, 8u);
    ASSERT_EQ(cut.columns, 10u);
    for (std::size_t i = 0; i < cut.rows; ++i)
        for (std::size_t j = 0; j < cut.columns; ++j)
            EXPECT_EQ(cut.values[i * cut.columns + j], rows[i][j]) << i << " " << j;
}

#if !defined(_WIN32)
// Over a folder of many transfers the choosing costs one small read each:
// counted by strace, no cell-values module of a transfer outside the box is
// opened, and for the placement of each outside USGS DEM (far larger) no
// more than its first 4 KiB (the stream's buffer of 8 KiB), its A record
// and first profile's start, is read.
TEST(Within, ChoosingReadsOnlyThePlacementOfThoseOutside)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, which counts the bytes read, is not installed (Debian package strace)";
    TempDir dir;
    const sdts::Rows rows = sdts::make_rows(60, 50, [](int i, int j) { return 100 + i + j; });
    // One job: strace then logs each call whole, not split between threads.
    std::vector<std::string> args = {"-q", "-j", "1", "-m", "cut.tif", "--within=EPSG:26916:500000,3999800,500300,4000020"};
    std::vector<std::string> traced; // strace's -P: only the calls on these files logged
    for (int k = 0; k < 12; ++k) {
        const std::string name = numbered('t', k);
        write_transfer(dir.path / name, name, rows, block_west + 3000.0 * k, block_north);
        args.push_back(name);
        if (k > 0)
            traced.push_back(name + "/" + name + "cel0.ddf");
    }
    for (int k = 0; k < 6; ++k) {
        const std::string name = numbered('d', k) + ".dem";
        write_file(dir / name, dem_of(rows, block_west + 3000.0 * k, block_north - 20000));
        args.push_back(name);
        traced.push_back(name);
    }
    std::string calls = "openat,read,pread64";
    for (const std::string& t : traced)
        calls += " -P '" + t + "'";
    const std::string command = traced_program(calls, "calls.txt", args);
    ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && " + command + " 2>err.txt").c_str()), 0)
        << read_file(dir / "err.txt");
    // The bytes read from each file, an entry an opening.
    std::map<std::string, std::vector<std::size_t>> read_from;
    std::map<std::string, std::string> on; // descriptor to file
    std::istringstream log(read_file(dir / "calls.txt"));
    for (std::string line; std::getline(log, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos || line.find("resumed>") != std::string::npos)
            continue;
        const long value = std::strtol(line.c_str() + result + 3, nullptr, 10);
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (line.compare(call, 7, "openat(") == 0 && value >= 0) {
            const std::size_t quote = line.find('"') + 1;
            const std::string file = line.substr(quote, line.find('"', quote) - quote);
            EXPECT_EQ(file.find("cel0"), std::string::npos) << "an outside transfer's cell values opened: " << line;
            on[std::to_string(value)] = file;
            read_from[file].push_back(0);
        } else if ((line.compare(call, 5, "read(") == 0 || line.compare(call, 8, "pread64(") == 0) && value > 0) {
            const std::size_t open = line.find('(', call) + 1;
            read_from[on[line.substr(open, line.find(',', open) - open)]].back() += static_cast<std::size_t>(value);
        }
    }
    // Each DEM opened twice: by the finder, which tells a DEM by its start,
    // and for its placement, which reads a few kilobytes of its 52.
    std::size_t dems = 0;
    for (const auto& [file, opened] : read_from) {
        if (file.find(".dem") == std::string::npos)
            continue;
        ++dems;
        ASSERT_EQ(opened.size(), 2u) << file;
        EXPECT_GT(opened[1], 0u) << file;
        EXPECT_LE(opened[1], 8192u) << file << " of " << fs::file_size(dir.path / file) << " bytes";
    }
    EXPECT_EQ(dems, 6u) << read_file(dir / "calls.txt");
}
#endif

// Boxes refused before anything is read, as usage errors naming the
// option; a box no transfer reaches leaves nothing written (status 1).
TEST(Within, BoxesRefused)
{
    TempDir dir;
    const sdts::Rows rows = sdts::make_rows(quad_rows, quad_columns, [](int i, int j) { return 100 + i + j; });
    write_transfer(dir.path / "t", "t", rows, block_west, block_north);
    const std::string usage = " (see quorvel --help)\n";
    const std::string form = "quorvel: --within takes WEST,SOUTH,EAST,NORTH in degrees on NAD83, or "
                             "EPSG:N:XMIN,YMIN,XMAX,YMAX in a system --crs takes, not ";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"west not west of east", {"--within=-86,36,-87,37"}, 2,
         "quorvel: --within's box is empty: its west must be less than its east and its south less than its north, "
         "not '-86,36,-87,37'" + usage},
        {"south on north", {"--within=-87,36,-86,36"}, 2,
         "quorvel: --within's box is empty: its west must be less than its east and its south less than its north, "
         "not '-87,36,-86,36'" + usage},
        {"a latitude past the pole", {"--within=-87,36,-86,91"}, 2,
         "quorvel: --within's latitudes lie from -90 to 90 degrees and its longitudes from -180 to 180, not "
         "'-87,36,-86,91'" + usage},
        {"a longitude past the antimeridian", {"--within=EPSG:4267:-190,36,-86,37"}, 2,
         "quorvel: --within's latitudes lie from -90 to 90 degrees and its longitudes from -180 to 180, not "
         "'EPSG:4267:-190,36,-86,37'" + usage},
        {"three numbers", {"--within=-87,36,-86"}, 2, form + "'-87,36,-86'" + usage},
        {"five numbers", {"--within=-87,36,-86,37,1"}, 2, form + "'-87,36,-86,37,1'" + usage},
        {"hexadecimal", {"--within=0x10,36,-86,37"}, 2, form + "'0x10,36,-86,37'" + usage},
        {"a space", {"--within=-87, 36,-86,37"}, 2, form + "'-87, 36,-86,37'" + usage},
        {"a system this program does not know", {"--within=EPSG:2000:1,2,3,4"}, 2, form + "'EPSG:2000:1,2,3,4'" + usage},
        {"without --mosaic", {"--within=-87,36,-86,37", "-o", "out"}, 2,
         "quorvel: --within cuts a mosaic to a box: it goes with --mosaic" + usage},
        {"a box no transfer reaches", {"--within=-80,36,-79.9,36.1", "-m", "m.tif"}, 1,
         "quorvel: m.tif was not written: no transfer reaches --within's box\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-m") == args.end() && std::find(args.begin(), args.end(), "-o") == args.end()) {
            args.push_back("-m");
            args.push_back("m.tif");
        }
        args.push_back("t");
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, "");
        EXPECT_FALSE(fs::exists(dir.path / "m.tif"));
    }
}

namespace {

// A heightmap's 16-bit values, row by row: a png16's through its rows, an
// r16's little-endian numbers.
std::vector<unsigned> heightmap_values(const std::string& bytes, std::size_t side)
{
    std::vector<unsigned> values;
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        for (const auto& row : png_rows(bytes, side, 2 * side, 2))
            for (std::size_t j = 0; j < side; ++j)
                values.push_back(unsigned{row[2 * j]} << 8 | row[2 * j + 1]);
    } else if (bytes.size() == 2 * side * side) {
        for (std::size_t k = 0; k < side * side; ++k)
            values.push_back(static_cast<unsigned char>(bytes[2 * k]) |
                             unsigned{static_cast<unsigned char>(bytes[2 * k + 1])} << 8);
    }
    EXPECT_EQ(values.size(), side * side) << "not a heightmap of " << side << " by " << side;
    return values;
}

} // namespace

// --tile: a transfer of 2 x 3 tiles' posts (each 33 or 127 a side, sharing
// edges) written as tiles named as the engine's tiled import reads them:
// Unreal NAME_x{i}_y{j} (j south from 0, rows north first), Unity
// NAME_x{i}_z{j} (z north from 0, rows south first). Each tile's last
// column is its east neighbour's first and its last row its south (Unity:
// north) neighbour's first; every value, decoded with the one line of
// settings printed, stands within a step of the transfer's height there;
// and the tiles put together are the single heightmap of the same posts.
TEST(Tiles, SharedEdgesAndHeightsByTheOneSetting)
{
    struct Case {
        const char* engine;
        std::size_t side;
        const char* mosaic;
        const char* tile_name; // with %zu for i and j
    } cases[] = {{"unreal", 127, "land.png", "land_x%zu_y%zu.png"},
                 {"unreal", 127, "land.r16", "land_x%zu_y%zu.r16"},
                 {"unity", 33, "land.r16", "land_x%zu_z%zu.r16"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.mosaic);
        TempDir dir;
        const std::size_t step = c.side - 1, across = 3, down = 2;
        const int rows = static_cast<int>(down * step + 1), columns = static_cast<int>(across * step + 1);
        // Rising south and falling east, unlike any of its mirror images.
        const sdts::Rows ground = sdts::make_rows(rows, columns, [](int i, int j) { return 150 + 3 * i - 2 * j + (i * j) % 5; });
        write_transfer(dir.path / "t", "t", ground, block_west, block_north);
        Program p = run_program("", dir.path, {}, {"--engine=" + std::string(c.engine), "--tile=" + std::to_string(c.side),
                                                   "-m", c.mosaic, "t"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        const std::vector<std::string> lines = lines_of(p.out);
        ASSERT_EQ(lines.size(), across * down + 1) << p.out;
        const std::string& line = lines.back();
        const bool unity = std::string(c.engine) == "unity";
        EXPECT_NE(line.find("6 tiles (3 east by 2 " + std::string(unity ? "north" : "south") + ") of " +
                            std::to_string(c.side) + " by " + std::to_string(c.side) + " posts"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("a landscape of " + std::to_string(columns) + " by " + std::to_string(rows) + " posts"),
                  std::string::npos)
            << line;
        double lowest = 1e9, highest = -1e9;
        for (const auto& row : ground)
            for (int16_t h : row) {
                lowest = std::min<double>(lowest, h);
                highest = std::max<double>(highest, h);
            }
        std::function<double(double)> height;
        if (unity) {
            EXPECT_NE(line.find("Flip Vertically off"), std::string::npos) << line;
            EXPECT_EQ(number_after(line, "Resolution "), c.side);
            EXPECT_EQ(number_after(line, "terrain width "), 30.0 * step);
            const double span = number_after(line, " height "), base = number_after(line, "Y position ");
            height = [=](double v) { return base + v / 65535 * span; };
        } else {
            EXPECT_EQ(number_after(line, "X scale "), 3000);
            EXPECT_EQ(number_after(line, "Y scale "), 3000);
            const double z_scale = number_after(line, "Z scale "), z = number_after(line, "at Z ");
            height = [=](double v) { return (z + (v - 32768) * z_scale / 128) / 100; };
        }
        // The set put together, north row first, from each tile by its name.
        std::vector<std::vector<unsigned>> set(static_cast<std::size_t>(rows), std::vector<unsigned>(static_cast<std::size_t>(columns)));
        std::vector<std::string> listed;
        for (std::size_t j = 0; j < down; ++j)
            for (std::size_t i = 0; i < across; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, c.tile_name, i, unity ? down - 1 - j : j);
                listed.push_back(name);
                const std::vector<unsigned> values = heightmap_values(read_file(dir / name), c.side);
                if (values.size() != c.side * c.side)
                    continue;
                for (std::size_t r = 0; r < c.side; ++r)
                    for (std::size_t k = 0; k < c.side; ++k) {
                        const unsigned v = values[(unity ? c.side - 1 - r : r) * c.side + k];
                        unsigned& at = set[j * step + r][i * step + k];
                        // A shared edge post: the same value in both tiles.
                        if ((r == 0 && j > 0) || (k == 0 && i > 0)) {
                            EXPECT_EQ(v, at) << name << " row " << r << " column " << k;
                        }
                        at = v;
                    }
            }
        // Listed as written: rows of tiles north first.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), listed);
        const double step_m = (highest - lowest) / 65534;
        double worst = 0;
        for (std::size_t i = 0; i < set.size(); ++i)
            for (std::size_t j = 0; j < set[i].size(); ++j)
                worst = std::max(worst, std::abs(height(set[i][j]) - ground[i][j]));
        EXPECT_LE(worst, step_m) << line;
        // The single heightmap of the same posts and range, north first.
        Program single = run_program("", dir.path, {}, {"-f", "r16", "-m", "single.r16", "t"});
        ASSERT_EQ(single.status, 0) << single.err;
        const std::string bytes = read_file(dir / "single.r16");
        ASSERT_EQ(bytes.size(), 2u * rows * columns);
        std::size_t differ = 0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(rows * columns); ++k) {
            const unsigned v = static_cast<unsigned char>(bytes[2 * k]) | unsigned{static_cast<unsigned char>(bytes[2 * k + 1])} << 8;
            differ += v != set[k / static_cast<std::size_t>(columns)][k % static_cast<std::size_t>(columns)];
        }
        EXPECT_EQ(differ, 0u);
    }
}

// --tile with --size: the whole set resampled first, then cut; voids filled
// in every tile; -n leaves whole tiles in place and writes the missing one;
// a tile that cannot be written fails the run, nothing of it left.
TEST(Tiles, SizedFilledResumedAndFailedWhole)
{
    TempDir dir;
    sdts::Rows ground = sdts::make_rows(40, 50, [](int i, int j) { return 200 + i - j; });
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 4; ++j)
            ground[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = -32767; // a void corner
    write_transfer(dir.path / "t", "t", ground, block_west, block_north);
    const std::vector<std::string> args = {"--engine=unity", "--tile=33", "--size=65x97", "-m", "s.r16", "t"};
    Program p = run_program("", dir.path, {}, args);
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.out);
    ASSERT_EQ(lines.size(), 7u) << p.out;
    EXPECT_EQ(lines[0], "s_x0_z2.r16");
    EXPECT_EQ(lines[5], "s_x1_z0.r16");
    EXPECT_NE(lines[6].find("6 tiles (2 east by 3 north) of 33 by 33 posts"), std::string::npos) << lines[6];
    EXPECT_NE(lines[6].find("a landscape of 65 by 97 posts"), std::string::npos) << lines[6];
    std::map<std::string, std::string> first;
    for (std::size_t k = 0; k < 6; ++k) {
        first[lines[k]] = read_file(dir / lines[k]);
        const std::vector<unsigned> values = heightmap_values(first[lines[k]], 33);
        EXPECT_EQ(std::count(values.begin(), values.end(), 0u), 0) << lines[k] << " holds a void";
    }
    // -n: nothing rewritten but the tile removed.
    fs::remove(dir.path / "s_x1_z1.r16");
    std::vector<std::string> again = args;
    again.insert(again.begin(), "-n");
    Program resumed = run_program("", dir.path, {}, again);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(lines_of(resumed.out).size(), 2u) << resumed.out;
    EXPECT_EQ(lines_of(resumed.out)[0], "s_x1_z1.r16");
    for (const auto& [name, bytes] : first)
        EXPECT_EQ(read_file(dir / name), bytes) << name;
    // A tile whose name is a folder: the run fails there, the tiles before
    // it in place and whole, nothing half-written beside them.
    for (const auto& [name, bytes] : first)
        fs::remove(dir.path / name);
    fs::create_directory(dir.path / "s_x1_z1.r16");
    Program failed = run_program("", dir.path, {}, args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("s_x1_z1.r16"), std::string::npos) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 2) << failed.err; // the fill, the failure
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        EXPECT_EQ(first.at(entry.path().filename().string()), read_file(entry.path().string()));
    }
    EXPECT_EQ(files, 3u); // the row of tiles north of the failed one, and the first of its own
}

// --tile's refusals, as usage errors naming the option.
TEST(Tiles, Refused)
{
    const std::string usage = " (see quorvel --help)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--tile=2017", "-m", "m.png"}, "quorvel: --tile writes an engine's mosaic as tiles: it goes with --engine"},
        {{"--engine=unreal", "--tile=2000", "-m", "m.png"},
         "quorvel: --tile=2000: --engine=unreal takes tiles of 127, 253, 505, 1009, 2017, 4033, 8129 posts a side"},
        {{"--engine=unity", "--tile=127", "-m", "m.r16"},
         "quorvel: --tile=127: --engine=unity takes tiles of 33, 65, 129, 257, 513, 1025, 2049, 4097 posts a side"},
        {{"--engine=godot", "--tile=129", "-m", "m.r16"},
         "quorvel: --tile: Godot's importers (Terrain3D, HTerrain) take one heightmap, and no tiled import of theirs "
         "is known; write one with --engine=godot alone"},
        {{"--engine=unreal", "--tile=127", "--size=253x300", "-m", "m.png"},
         "quorvel: --size with --tile=127 is the whole set's posts along each axis, a whole number of tiles sharing "
         "their edges: 127, 253, 379 and so on (k x 126 + 1)"},
        {{"--engine=unreal", "--tile=x", "-m", "m.png"}, "quorvel: --tile takes the posts along a tile's side (2017), not 'x'"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("t");
        SCOPED_TRACE(args[1]);
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err, c.err + usage);
    }
}

namespace {

// --fill's definition, plainly: a pyramid of the means of the valid posts
// (2 x 2 to one), the coarsest level's voids started at the mean of its
// heights, each finer one's at the coarser post above it, then at every
// level 40 sweeps over every post in the grid's order, each void the mean
// of its neighbours as the sweep has left them.
std::vector<float> filled_by_definition(std::vector<float> h, std::size_t rows, std::size_t columns)
{
    struct Level {
        std::size_t rows, columns;
        std::vector<float> h;
        std::vector<bool> given;
    };
    std::vector<Level> levels{{rows, columns, h, {}}};
    for (float v : h)
        levels[0].given.push_back(!std::isnan(v));
    while (levels.back().rows > 2 || levels.back().columns > 2) {
        const Level fine = levels.back();
        Level coarse{(fine.rows + 1) / 2, (fine.columns + 1) / 2, {}, {}};
        for (std::size_t i = 0; i < coarse.rows; ++i)
            for (std::size_t j = 0; j < coarse.columns; ++j) {
                double sum = 0;
                int count = 0;
                for (std::size_t a = 2 * i; a < std::min(2 * i + 2, fine.rows); ++a)
                    for (std::size_t b = 2 * j; b < std::min(2 * j + 2, fine.columns); ++b)
                        if (!std::isnan(fine.h[a * fine.columns + b]))
                            sum += fine.h[a * fine.columns + b], ++count;
                coarse.h.push_back(count ? static_cast<float>(sum / count) : std::nanf(""));
                coarse.given.push_back(count > 0);
            }
        levels.push_back(coarse);
    }
    for (std::size_t l = levels.size(); l-- > 0;) {
        Level& v = levels[l];
        double sum = 0;
        int count = 0;
        for (std::size_t k = 0; k < v.h.size(); ++k)
            if (v.given[k])
                sum += v.h[k], ++count;
        for (std::size_t k = 0; k < v.h.size(); ++k)
            if (!v.given[k])
                v.h[k] = l + 1 < levels.size()
                             ? levels[l + 1].h[(k / v.columns / 2) * levels[l + 1].columns + (k % v.columns) / 2]
                             : static_cast<float>(sum / count);
        for (int sweep = 0; sweep < 40; ++sweep)
            for (std::size_t i = 0; i < v.rows; ++i)
                for (std::size_t j = 0; j < v.columns; ++j) {
                    if (v.given[i * v.columns + j])
                        continue;
                    double s = 0;
                    int n = 0;
                    if (i > 0)
                        s += v.h[(i - 1) * v.columns + j], ++n;
                    if (i + 1 < v.rows)
                        s += v.h[(i + 1) * v.columns + j], ++n;
                    if (j > 0)
                        s += v.h[i * v.columns + j - 1], ++n;
                    if (j + 1 < v.columns)
                        s += v.h[i * v.columns + j + 1], ++n;
                    v.h[i * v.columns + j] = static_cast<float>(s / n);
                }
    }
    return levels[0].h;
}

} // namespace

// --fill (and an engine's mosaic, every tile of it) relaxes only the voids:
// bit for bit the fill its definition gives by sweeping every post, on
// grids of odd and even sides with voids at the edges, in the middle, and
// in runs along a row and down a column, the grid taken `stride` apart.
TEST(VoidFill, SweepsOfTheVoidsAloneAreTheDefinitions)
{
    struct Case {
        std::size_t rows, columns, stride;
    } cases[] = {{1, 7, 7}, {2, 2, 3}, {37, 53, 60}, {64, 64, 64}, {129, 31, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        std::vector<float> grid(c.rows * c.stride, -5.0f), plain;
        unsigned state = 12345;
        for (std::size_t i = 0; i < c.rows; ++i)
            for (std::size_t j = 0; j < c.columns; ++j) {
                state = state * 1103515245u + 12345u;
                const bool void_post = (state >> 16) % 5 == 0 || (i < c.rows / 3 && j < c.columns / 4) || j == c.columns / 2;
                const float v = void_post ? std::nanf("") : 100.0f + static_cast<float>(i) * 0.7f - static_cast<float>(j % 9);
                grid[i * c.stride + j] = v;
                plain.push_back(v);
            }
        const std::vector<float> expected = filled_by_definition(plain, c.rows, c.columns);
        const std::size_t voids = static_cast<std::size_t>(std::count_if(plain.begin(), plain.end(), [](float v) { return std::isnan(v); }));
        EXPECT_EQ(fill_voids(grid.data(), c.rows, c.columns, c.stride), voids == plain.size() ? 0 : voids);
        for (std::size_t i = 0; i < c.rows; ++i) {
            for (std::size_t j = 0; j < c.columns; ++j)
                EXPECT_EQ(std::memcmp(&grid[i * c.stride + j], &expected[i * c.columns + j], 4), 0)
                    << "row " << i << " column " << j << ": " << grid[i * c.stride + j] << " against "
                    << expected[i * c.columns + j];
            for (std::size_t j = c.columns; j < c.stride; ++j)
                EXPECT_EQ(grid[i * c.stride + j], -5.0f) << "past the row's end";
        }
    }
}

// Beyond --memory the fill is found from the rows as they come, holding
// only the voids and the heights around them: bit for bit the same
// definition, on the same kinds of grid and on wide voids that reach the
// coarsest levels; none filled where no post or every post is void; and
// refused, nothing filled, where the voids alone need more than is given.
TEST(VoidFill, TheFillFromRowsIsTheDefinitions)
{
    struct Case {
        std::size_t rows, columns;
        int voids; // 0: scattered and in runs; 1: a wide hole; 2: none; 3: all
    } cases[] = {{1, 1, 0}, {1, 7, 0}, {2, 2, 0}, {3, 2, 1}, {37, 53, 0}, {64, 64, 1}, {129, 31, 0}, {200, 150, 1},
                 {33, 17, 2}, {9, 12, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns) + ", voids " + std::to_string(c.voids));
        std::vector<float> plain;
        unsigned state = 777;
        for (std::size_t i = 0; i < c.rows; ++i)
            for (std::size_t j = 0; j < c.columns; ++j) {
                state = state * 1103515245u + 12345u;
                const bool void_post =
                    c.voids == 3 || (c.voids == 0 && ((state >> 16) % 5 == 0 || j == c.columns / 2)) ||
                    (c.voids == 1 && i + 1 >= c.rows / 4 && i <= c.rows * 3 / 4 && j >= c.columns / 5 && j < c.columns - 1);
                plain.push_back(void_post ? std::nanf("") : 50.0f + static_cast<float>(i % 13) * 1.3f - static_cast<float>(j) * 0.1f);
            }
        const std::size_t voids = static_cast<std::size_t>(std::count_if(plain.begin(), plain.end(), [](float v) { return std::isnan(v); }));
        // With no height at all there is nothing to fill from: left as it is.
        const std::vector<float> expected = voids == plain.size() ? plain : filled_by_definition(plain, c.rows, c.columns);
        std::size_t next = 0;
        std::vector<std::pair<std::size_t, float>> filled;
        ASSERT_TRUE(fill_voids_by_rows(c.rows, c.columns, [&](std::size_t i) {
            EXPECT_EQ(i, next++) << "the rows are read in order, once";
            return plain.data() + i * c.columns;
        }, std::uint64_t{1} << 30, filled));
        EXPECT_EQ(next, c.rows);
        std::vector<float> got = plain;
        for (const auto& [at, value] : filled) {
            ASSERT_LT(at, got.size());
            EXPECT_TRUE(std::isnan(got[at])) << "post " << at << " filled but not void, or filled twice";
            got[at] = value;
        }
        EXPECT_EQ(filled.size(), voids == plain.size() ? 0 : voids);
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(std::memcmp(&got[k], &expected[k], 4), 0)
                << "row " << k / c.columns << " column " << k % c.columns << ": " << got[k] << " against " << expected[k];
        if (c.voids == 1) { // a budget below what the hole needs refuses it
            filled.assign(1, {0, 0.0f});
            EXPECT_FALSE(fill_voids_by_rows(c.rows, c.columns, [&](std::size_t i) { return plain.data() + i * c.columns; },
                                            voids * 8, filled));
            EXPECT_TRUE(filled.empty());
        }
    }
}
