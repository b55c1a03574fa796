// Placements no real transfer has (numbers that are not finite, spacings and
// corners far off the Earth, lattices larger than memory): each refused as
// it is read or before the mosaic is allocated, with a line that names what
// is wrong, never a hang, an overflow or an abort.
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts/georeference.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What a test changes of a good placement: IREF's and SADR's numbers as
// written, and XREF's system.
struct Numbers {
    sdts::ReferenceText iref;
    std::string x = "600015", y = "5000000";
    std::string system = "UTM", zone = "16";
};

// A transfer of rows x columns flat posts in `folder` with `prefix`, NAD83,
// placed by `n`.
void write_transfer(const fs::path& folder, const std::string& prefix, int rows, int columns, const Numbers& n)
{
    fs::create_directories(folder);
    const sdts::Rows flat = sdts::make_rows(rows, columns, [](int i, int j) { return 100 + i + j; });
    for (const auto& [name, bytes] : sdts::placed_transfer(prefix, flat, 0, 0, n.zone, 30, "NAX"))
        write_file((folder / name).string(), bytes);
    write_file((folder / (prefix + "iref.ddf")).string(), sdts::internal_reference(n.iref));
    write_file((folder / (prefix + "rsdf.ddf")).string(), sdts::raster_definition(rows, columns, n.x, n.y));
    write_file((folder / (prefix + "xref.ddf")).string(), sdts::external_reference(n.system, "NAX", n.zone));
}

NamedModule module(const std::string& name, std::string bytes)
{
    NamedModule m;
    m.name = name;
    m.bytes = ModuleBytes(std::move(bytes));
    return m;
}

Numbers with(void (*change)(Numbers&))
{
    Numbers n;
    change(n);
    return n;
}

Numbers geographic(void (*change)(Numbers&))
{
    Numbers n;
    n.system = "GEO";
    n.zone = "";
    n.iref.xhrs = n.iref.yhrs = "0.000925925926"; // 1/3 arc-second
    n.x = "-105.5";
    n.y = "40.25";
    change(n);
    return n;
}

const std::string not_a_spacing = " m, not a spacing from 0.01 m to 100 km";

} // namespace

// Each number of the placement, as read: not finite, a spacing outside
// 0.01 m to 100 km (or its arc-seconds), a corner outside the zone or the
// globe: the transfer is unplaced, the reason naming the module, the field
// and the value; the limits themselves are placed.
TEST(HostilePlacement, EveryNumberIsCheckedAsItIsRead)
{
    struct Case {
        const char* name;
        Numbers numbers;
        std::string why_not; // "" for placed
    } cases[] = {
        {"an ordinary 30 m grid", with([](Numbers&) {}), ""},
        {"a spacing of not a number", with([](Numbers& n) { n.iref.xhrs = "nan"; }), "IREF XHRS is nan"},
        {"an infinite spacing", with([](Numbers& n) { n.iref.yhrs = "inf"; }), "IREF YHRS is inf"},
        {"a negative infinite spacing", with([](Numbers& n) { n.iref.xhrs = "-inf"; }), "IREF XHRS is -inf"},
        {"a spacing past a double's range", with([](Numbers& n) { n.iref.xhrs = "1e400"; }), "IREF XHRS is inf"},
        {"a spacing of 1e9 m", with([](Numbers& n) { n.iref.xhrs = "1e9"; }), "IREF XHRS is 1e+09" + not_a_spacing},
        {"a spacing of 1e300 m", with([](Numbers& n) { n.iref.yhrs = "1e300"; }), "IREF YHRS is 1e+300" + not_a_spacing},
        {"a spacing of 2^62 m", with([](Numbers& n) { n.iref.yhrs = "4611686018427387904"; }),
         "IREF YHRS is 4.61168602e+18" + not_a_spacing},
        {"a spacing just past 100 km", with([](Numbers& n) { n.iref.xhrs = "100000.5"; }),
         "IREF XHRS is 100000.5" + not_a_spacing},
        {"a spacing of 100 km", with([](Numbers& n) { n.iref.xhrs = n.iref.yhrs = "100000"; }), ""},
        {"a spacing of 0.01 m", with([](Numbers& n) { n.iref.xhrs = n.iref.yhrs = "0.01"; }), ""},
        {"a spacing under 0.01 m", with([](Numbers& n) { n.iref.yhrs = "0.009"; }), "IREF YHRS is 0.009" + not_a_spacing},
        {"no spacing", with([](Numbers& n) { n.iref.xhrs = "0"; }), "IREF XHRS is 0" + not_a_spacing},
        {"a negative spacing", with([](Numbers& n) { n.iref.yhrs = "-30"; }), "IREF YHRS is -30" + not_a_spacing},
        {"a scale of not a number", with([](Numbers& n) { n.iref.sfax = "nan"; }), "IREF SFAX is nan"},
        {"an infinite scale", with([](Numbers& n) { n.iref.sfay = "-inf"; }), "IREF SFAY is -inf"},
        {"an origin of not a number", with([](Numbers& n) { n.iref.xorg = "nan"; }), "IREF XORG is nan"},
        {"an infinite origin", with([](Numbers& n) { n.iref.yorg = "inf"; }), "IREF YORG is inf"},
        {"a first cell's address of not a number", with([](Numbers& n) { n.x = "nan"; }), "RSDF SADR X is nan"},
        {"an infinite first cell's address", with([](Numbers& n) { n.y = "1e400"; }), "RSDF SADR Y is inf"},
        {"a scale and an address whose product is infinite",
         with([](Numbers& n) {
             n.iref.sfax = "1e300";
             n.x = "1e300";
         }),
         "the grid's west edge (IREF XORG + SFAX x RSDF SADR X) is at inf m, outside 0 to 1000000 m in UTM zone 16"},
        {"an origin 1e300 m north", with([](Numbers& n) { n.iref.yorg = "1e300"; }),
         "the grid's north edge (IREF YORG + SFAY x RSDF SADR Y) is at 1e+300 m, outside -10000000 to 10000000 m in "
         "UTM zone 16"},
        {"an easting west of the zone", with([](Numbers& n) { n.x = "-5000"; }),
         "the grid's west edge (IREF XORG + SFAX x RSDF SADR X) is at -5015 m, outside 0 to 1000000 m in UTM zone 16"},
        {"an easting 2,100 km east", with([](Numbers& n) { n.x = "2600015"; }),
         "the grid's west edge (IREF XORG + SFAX x RSDF SADR X) is at 2600000 m, outside 0 to 1000000 m in UTM zone "
         "16"},
        {"a geographic grid of 1/3 arc-second", geographic([](Numbers&) {}), ""},
        {"a geographic spacing of 2 degrees", geographic([](Numbers& n) { n.iref.xhrs = "2"; }),
         "IREF XHRS is 2 degrees, not a spacing from 0.000324 to 3240 arc-seconds (0.01 m to 100 km)"},
        {"a geographic spacing of not a number", geographic([](Numbers& n) { n.iref.yhrs = "nan"; }),
         "IREF YHRS is nan"},
        {"a longitude off the globe", geographic([](Numbers& n) { n.x = "-200"; }),
         "the grid's west edge (IREF XORG + SFAX x RSDF SADR X) is at -200.000463 degrees, outside -180 to 180 "
         "degrees on the globe"},
        {"a latitude off the globe", geographic([](Numbers& n) { n.y = "95"; }),
         "the grid's north edge (IREF YORG + SFAY x RSDF SADR Y) is at 95.000463 degrees, outside -90 to 90 degrees "
         "on the globe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Numbers& n = c.numbers;
        const Placement p = read_placement(module("LDEF.DDF", sdts::layer_definition(7, 6)),
                                           module("IREF.DDF", sdts::internal_reference(n.iref)),
                                           module("XREF.DDF", sdts::external_reference(n.system, "NAX", n.zone)),
                                           module("RSDF.DDF", sdts::raster_definition(7, 6, n.x, n.y)), {});
        EXPECT_EQ(p.why_not, c.why_not);
        EXPECT_EQ(p.where.has_value(), c.why_not.empty());
    }
}

// A single image of a transfer whose spacing is not a number is written as
// one without its spatial modules is: no sidecar, a GeoTIFF without a
// place, the line that says why naming the field, the status unchanged.
TEST(HostilePlacement, ASingleImageIsWrittenUnplaced)
{
    TempDir dir;
    write_transfer(dir.path / "t", "0001", 5, 4, with([](Numbers& n) { n.iref.xhrs = "nan"; }));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* image;
        std::string err;
    } cases[] = {
        {"a TGA with -g", {"-g", "t"}, "0001.tga",
         "quorvel: t: no georeferencing sidecar was written: IREF XHRS is nan\n"},
        {"a GeoTIFF", {"-f", "tif", "t"}, "0001.tif", "quorvel: t: the image holds no georeference: IREF XHRS is nan\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Program p = run_program("", dir.path, {}, c.args);
        EXPECT_EQ(p.status, 0) << "as for a transfer without its spatial modules";
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, std::string(c.image) + "\n");
        ASSERT_TRUE(fs::exists(dir.path / c.image));
        EXPECT_FALSE(fs::exists(dir.path / (std::string(c.image) + ".aux.xml")));
        if (std::string(c.image).ends_with(".tif")) {
            const reference::TiffImage tif = reference::read_tiff(read_file(dir / c.image));
            EXPECT_EQ(tif.problem, "");
            EXPECT_EQ(tif.width, 4u);
            EXPECT_TRUE(tif.tiepoint.empty() && tif.pixel_scale.empty()) << "a GeoTIFF placed at not a number";
        }
    }
}

// Mosaics that once overflowed the heap, looped for ~9.2e18 rows or asked
// for tens of gigabytes: each refused before its posts are allocated, in a
// line, at status 1, nothing written, in well under the time limit and
// with little memory.
TEST(HostilePlacement, MosaicsAreRefusedBeforeAllocating)
{
    TempDir dir;
    write_transfer(dir.path / "good", "0001", 5, 4, Numbers{});
    // A 1 x 1 transfer whose posts are 2^62 m apart north-south.
    write_transfer(dir.path / "tall", "0002", 1, 1, with([](Numbers& n) { n.iref.yhrs = "4611686018427387904"; }));
    for (const char* v : {"nan", "inf", "1e400", "1e9", "1e300"}) {
        Numbers n;
        n.iref.xhrs = v;
        write_transfer(dir.path / (std::string("x") + v), "0003", 5, 4, n);
        n = Numbers{};
        n.x = v; // RSDF SADR X
        write_transfer(dir.path / (std::string("sadr") + v), "0004", 5, 4, n);
        n = Numbers{};
        n.iref.sfax = v;
        write_transfer(dir.path / (std::string("sfax") + v), "0005", 5, 4, n);
    }
    // Two 30 m tiles of NAD83, in Colorado (zone 13) and in Alaska (zone 6):
    // the lattice between them is some 4,000 km across.
    Numbers colorado;
    colorado.zone = "13";
    colorado.x = "500015";
    colorado.y = "4400015";
    write_transfer(dir.path / "colorado", "0006", 5, 4, colorado);
    Numbers alaska = colorado;
    alaska.zone = "6";
    alaska.y = "6800015";
    write_transfer(dir.path / "alaska", "0007", 5, 4, alaska);

    const std::string cannot = ": it cannot be placed in a mosaic\n";
    const std::string not_written =
        "quorvel: m.tif was not written: 1 of 2 transfers cannot be joined (--keep-going makes the mosaic of the rest)\n";
    const std::string one_of_one =
        "quorvel: m.tif was not written: 1 of 1 transfers cannot be joined (--keep-going makes the mosaic of the rest)\n";
    auto unplaced = [&](const char* name, const std::string& why) {
        return std::string("quorvel: ") + name + ": its georeferencing cannot be read (" + why + ")" + cannot +
               not_written;
    };
    const std::string west = "the grid's west edge (IREF XORG + SFAX x RSDF SADR X) is at ";
    const std::string zone = ", outside 0 to 1000000 m in UTM zone 16";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a 1 x 1 transfer 2^62 m tall, --size=10x10", {"--size=10x10", "-m", "m.tif", "good", "tall"},
         unplaced("tall", "IREF YHRS is 4.61168602e+18 m, not a spacing from 0.01 m to 100 km")},
        {"XHRS nan", {"-m", "m.tif", "good", "xnan"}, unplaced("xnan", "IREF XHRS is nan")},
        {"XHRS inf", {"-m", "m.tif", "good", "xinf"}, unplaced("xinf", "IREF XHRS is inf")},
        {"XHRS 1e400", {"-m", "m.tif", "good", "x1e400"}, unplaced("x1e400", "IREF XHRS is inf")},
        {"XHRS 1e9", {"-m", "m.tif", "good", "x1e9"},
         unplaced("x1e9", "IREF XHRS is 1e+09 m, not a spacing from 0.01 m to 100 km")},
        {"XHRS 1e300", {"-m", "m.tif", "good", "x1e300"},
         unplaced("x1e300", "IREF XHRS is 1e+300 m, not a spacing from 0.01 m to 100 km")},
        {"SADR nan", {"-m", "m.tif", "good", "sadrnan"}, unplaced("sadrnan", "RSDF SADR X is nan")},
        {"SADR inf", {"-m", "m.tif", "good", "sadrinf"}, unplaced("sadrinf", "RSDF SADR X is inf")},
        {"SADR 1e400", {"-m", "m.tif", "good", "sadr1e400"}, unplaced("sadr1e400", "RSDF SADR X is inf")},
        {"SADR 1e9", {"-m", "m.tif", "good", "sadr1e9"}, unplaced("sadr1e9", west + "999999985 m" + zone)},
        {"SADR 1e300", {"-m", "m.tif", "good", "sadr1e300"}, unplaced("sadr1e300", west + "1e+300 m" + zone)},
        {"SFAX nan", {"-m", "m.tif", "good", "sfaxnan"}, unplaced("sfaxnan", "IREF SFAX is nan")},
        {"SFAX inf", {"-m", "m.tif", "good", "sfaxinf"}, unplaced("sfaxinf", "IREF SFAX is inf")},
        {"SFAX 1e400", {"-m", "m.tif", "good", "sfax1e400"}, unplaced("sfax1e400", "IREF SFAX is inf")},
        {"SFAX 1e9", {"-m", "m.tif", "good", "sfax1e9"}, unplaced("sfax1e9", west + "6.00015e+14 m" + zone)},
        {"SFAX 1e300", {"-m", "m.tif", "good", "sfax1e300"}, unplaced("sfax1e300", west + "6.00015e+305 m" + zone)},
        {"a lattice of a millionth of a metre", {"--spacing=0.000001", "-m", "m.png", "good"},
         "quorvel: m.png was not written: the transfers span 120000003 by 150000003 posts, more than a mosaic holds "
         "(2,147,483,648 posts)\n"},
        // A GeoTIFF is made in bands of any width, but a band of this one's
        // tile rows is far beyond the budget.
        {"a lattice of a millionth of a metre, a GeoTIFF", {"--spacing=0.000001", "--memory=4G", "-m", "m.tif", "good"},
         "quorvel: m.tif was not written: a band of 256 rows of 120000003 posts needs 205994075432M, more than "
         "--memory=4096M\n"},
        {"a lattice of 1e-8 m", {"--spacing=1e-8", "-m", "m.tif", "good"},
         "quorvel: good: its outline spans 12000000003 by 15000000003 of the mosaic's posts, more than a mosaic holds, "
         "so it cannot be joined to the mosaic in NAD83 / UTM zone 16N\n" + one_of_one},
        {"a lattice of 1e-300 m", {"--spacing=1e-300", "-m", "m.tif", "good"},
         "quorvel: good: its outline lies 5e+306 posts from the mosaic's, farther than a mosaic reaches, so it cannot "
         "be joined to the mosaic in NAD83 / UTM zone 16N\n" + one_of_one},
        {"Colorado and Alaska, --size=1000", {"--size=1000", "-m", "m.tif", "colorado", "alaska"}, ""},
        {"Colorado and Alaska, a PNG", {"-m", "m.png", "colorado", "alaska"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits;
        limits.timeout_seconds = 30;
        const Program p = run_program("", dir.path, limits, c.args);
        EXPECT_EQ(p.status, 1);
        if (!c.err.empty())
            EXPECT_EQ(p.err, c.err);
        else // the lattice's size, whatever --size asks
            EXPECT_TRUE(p.err.starts_with("quorvel: m." + std::string(c.args[c.args.size() - 3].ends_with(".png") ? "png" : "tif") +
                                          " was not written: the transfers span ") &&
                        p.err.find("posts, more than a mosaic holds (2,147,483,648 posts") != std::string::npos &&
                        p.err.find('\n') == p.err.size() - 1)
                << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_FALSE(fs::exists(dir.path / "m.tif"));
        EXPECT_FALSE(fs::exists(dir.path / "m.png"));
        // Refused before the posts were allocated: a 2^31-post lattice alone
        // is 8 GiB.
        EXPECT_LT(p.max_rss_kib, 512 * 1024);
    }
    // The same two tiles into a GeoTIFF: made in sparse bands, the
    // rectangle of billions of posts costing only the tiles they reach.
    Limits limits;
    limits.timeout_seconds = 60;
    const Program far = run_program("", dir.path, limits, {"--memory=256M", "-m", "m.tif", "colorado", "alaska"});
    ASSERT_EQ(far.status, 0) << far.err;
    const std::uintmax_t size = fs::file_size(dir.path / "m.tif");
    EXPECT_LT(size, 16u << 20) << size;
    EXPECT_LT(far.max_rss_kib, (256 + 64) * 1024);
    const Program one = run_program("", dir.path, {}, {"-m", "one.tif", "colorado"});
    ASSERT_EQ(one.status, 0) << one.err;
    if (const std::string missing = python_lacks("osgeo", "GDAL", "python3-gdal"); !missing.empty())
        GTEST_SKIP() << missing;
    // GDAL reads it whole: its size, and Colorado's posts where they lie are
    // the mosaic of Colorado alone.
    EXPECT_EQ(python(dir, R"(from osgeo import gdal
gdal.UseExceptions()
far, one = gdal.Open('m.tif'), gdal.Open('one.tif')
g, h = far.GetGeoTransform(), one.GetGeoTransform()
x, y = round((h[0] - g[0]) / g[1]), round((h[3] - g[3]) / g[5])
a = far.GetRasterBand(1).ReadAsArray(x, y, one.RasterXSize, one.RasterYSize)
print(far.RasterXSize * far.RasterYSize > 2**31, bool((a == one.GetRasterBand(1).ReadAsArray()).all()),
      far.GetRasterBand(1).ReadAsArray(far.RasterXSize // 2, far.RasterYSize // 2, 4, 4).max())
)"),
              "True True -32767.0\n");
}

#if !defined(_WIN32)
// An allocation that fails (here a --size grid of 46000 x 46000 posts, 8 GiB
// of floats, within the rectangle's limit, in a process allowed 3 GiB) is
// the mosaic's "not enough memory", status 1, nothing left behind.
TEST(HostilePlacement, MemoryThatRunsOutIsAFailureNotAnAbort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than a memory limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than a memory limit leaves";
#endif
#endif
    TempDir dir;
    write_transfer(dir.path / "good", "0001", 5, 4, Numbers{});
    Launch launch;
    launch.args = {"--size=46000x46000", "-m", "m.tif", "good"};
    launch.cwd = dir.path;
    launch.in_child = [] {
        const rlimit limit{3ull << 30, 3ull << 30};
        setrlimit(RLIMIT_AS, &limit);
    };
    Started started(launch);
    const Program p = started.finish();
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: m.tif was not written: not enough memory\n");
    EXPECT_EQ(p.out, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"good"});
}
#endif
