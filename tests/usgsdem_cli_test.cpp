// USGS ASCII DEMs on the command line: every output of a .dem written from
// the real transfer (plain, gzipped, in a zip) is the transfer's own; a
// .dem joins a mosaic beside a transfer as the transfer would; State Plane
// files are written unplaced with a warning and refused by a mosaic; a
// damaged file fails alone.
#include "run_helpers.h"
#include "sdts_builder.h"
#include "usgsdem/usgs_dem.h"
#include "usgsdem_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;
namespace forge = usgsdem_forge;

namespace {

// Why the real transfer cannot be made into a .dem here; "" when it can.
std::string cannot_make_dem()
{
    if (real_module("1107catd.ddf").empty())
        return "the real transfer is not in " QUORVEL_FIXTURES;
    if (std::system("gdal_translate --version >/dev/null 2>&1") != 0)
        return "GDAL's gdal_translate is not installed (gdal-bin)";
    return "";
}

// 1107.dem in `dir`, written by GDAL from the real transfer.
std::string make_real_dem(const TempDir& dir)
{
    const std::string dem = dir / "1107.dem";
    const std::string command = "gdal_translate -q -of USGSDEM '" + real_module("1107catd.ddf") + "' '" + dem + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dem;
}

Program run_quorvel(const TempDir& dir, std::vector<std::string> args)
{
    return run_program("", dir.path, {}, std::move(args));
}

// The heights of an image as GDAL reads them, as text (x y z lines).
std::string gdal_heights(const std::string& image)
{
    const std::string xyz = image + ".xyz";
    const std::string command = "gdal_translate -q -of XYZ '" + image + "' '" + xyz + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(xyz);
}

// A small forged file: 4 rows of 3 posts, 30 m apart, in `system` and `zone`.
std::string forged(int system, int zone)
{
    forge::Dem dem = forge::regular({{110, 120, 130}, {105, 115, 125}, {100, 111, 122}, {95, 99, 103}}, 500010,
                                    4000020, 30);
    dem.system = system;
    dem.zone = zone;
    return forge::write(dem);
}

} // namespace

// Each output of 1107.dem, in every form a .dem comes in, against the same
// output of the transfer: the TGA, the PNG and the raw heightmap byte for
// byte, the GeoTIFF's heights and place as GDAL reads them.
TEST(UsgsDemCommandLine, EveryOutputOfTheDemIsTheTransfers)
{
    if (const std::string why = cannot_make_dem(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string dem = make_real_dem(dir);
    ASSERT_EQ(std::system(("gzip -c '" + dem + "' > '" + (dir / "1107.dem.gz") + "' && cp '" + (dir / "1107.dem.gz") +
                           "' '" + (dir / "packed") + "'")
                              .c_str()),
              0);
    const bool zips = std::system(("cd '" + dir.path.string() + "' && zip -q dem.zip 1107.dem").c_str()) == 0;
    struct Input {
        std::string name, stem;
    };
    std::vector<Input> inputs = {{"1107.dem", "1107"}, {"1107.dem.gz", "1107"}, {"packed", "packed"}};
    if (zips)
        inputs.push_back({"dem.zip", "1107"});
    else
        std::cout << "[  SKIPPED ] the zip member case: zip is not installed\n";
    struct Form {
        const char* format;
        const char* extension;
        bool same_bytes; // else the same heights and place, as GDAL reads them
    };
    const Form forms[] = {{"tga", ".tga", true}, {"png16", ".png", true}, {"r16", ".r16", true}, {"tif", ".tif", false}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.format);
        const std::string of_transfer = dir / (std::string("transfer") + form.extension);
        ASSERT_EQ(run_quorvel(dir, {"-q", "-f", form.format, "-o", of_transfer, real_module("1107catd.ddf")}).status, 0);
        for (const Input& input : inputs) {
            SCOPED_TRACE(input.name);
            const std::string folder = dir / (std::string("out-") + form.format + "-" + input.name);
            const Program p = run_quorvel(dir, {"-f", form.format, "-o", folder, input.name});
            ASSERT_EQ(p.status, 0) << p.err;
            EXPECT_EQ(p.err, "");
            const std::string image = folder + "/" + input.stem + form.extension;
            ASSERT_TRUE(fs::exists(image)) << p.out;
            if (form.same_bytes)
                EXPECT_TRUE(read_file(image) == read_file(of_transfer));
            else
                EXPECT_EQ(gdal_heights(image), gdal_heights(of_transfer));
        }
    }
}

// 1107.dem beside a forged SDTS neighbour east of it joins the mosaic as the
// transfer does: the same image, byte for byte, in each format.
TEST(UsgsDemCommandLine, JoinsAMosaicAsTheTransferWould)
{
    if (const std::string why = cannot_make_dem(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string dem = make_real_dem(dir);
    const usgsdem::Dem g = usgsdem::read_usgs_dem(read_file(dem));
    // The neighbour's north-west post two posts inside the .dem's east edge,
    // so that the two overlap, and 5 posts south: the seam and the shift show.
    const double x = g.place.west + g.place.spacing_x * static_cast<double>(g.grid.columns - 2);
    const double y = g.place.north - g.place.spacing_y * 5;
    fs::create_directory(dir.path / "east");
    const auto rows = sdts::make_rows(60, 40, [](int i, int j) { return 250 + 3 * i - 2 * j; });
    for (const auto& [name, bytes] :
         sdts::placed_transfer("east", rows, x, y, std::to_string(g.place.zone), g.place.spacing_x))
        write_file(name_of(dir.path / "east" / name), bytes);
    for (const char* image : {"m.tga", "m.tif"}) {
        SCOPED_TRACE(image);
        const Program of_dem = run_quorvel(dir, {"-q", "-m", std::string("dem-") + image, "1107.dem", "east"});
        ASSERT_EQ(of_dem.status, 0) << of_dem.err;
        const Program of_transfer =
            run_quorvel(dir, {"-q", "-m", std::string("sdts-") + image, real_module("1107catd.ddf"), "east"});
        ASSERT_EQ(of_transfer.status, 0) << of_transfer.err;
        const std::string a = read_file(dir / (std::string("dem-") + image)),
                          b = read_file(dir / (std::string("sdts-") + image));
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == b);
    }
}

// A file's system decides what is said of its place: UTM is placed
// silently and joins a mosaic; State Plane is written unplaced with one
// line naming its zone, and a mosaic refuses it naming the zone (and says
// it was not written, rather than crash on a mosaic with nothing placed).
TEST(UsgsDemCommandLine, StatePlaneWrittenUnplacedAndRefusedByAMosaic)
{
    struct Case {
        const char* name;
        int system, zone;
        const char* warning; // in the single image's one line, "" for none
    };
    const Case cases[] = {
        {"UTM", 1, 16, ""},
        {"State Plane", 2, 3101, "State Plane zone 3101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "quad.dem", forged(c.system, c.zone));
        for (const char* format : {"tga", "tif"}) {
            SCOPED_TRACE(format);
            const Program single = run_quorvel(dir, {"-q", "-f", format, "-o", std::string("out-") + format, "quad.dem"});
            EXPECT_EQ(single.status, 0) << single.err;
            EXPECT_TRUE(fs::exists(dir.path / (std::string("out-") + format) / (std::string("quad.") + format)));
            if (*c.warning) {
                EXPECT_EQ(std::count(single.err.begin(), single.err.end(), '\n'), 1) << single.err;
                EXPECT_EQ(single.err.rfind("quorvel: quad.dem: ", 0), 0u) << single.err;
                EXPECT_NE(single.err.find(c.warning), std::string::npos) << single.err;
            } else {
                EXPECT_EQ(single.err, "");
            }
        }
        // Alone, so that no transfer is placed: the mosaic has no lattice.
        const Program mosaic = run_quorvel(dir, {"-q", "-m", "m.tga", "quad.dem"});
        if (*c.warning) {
            EXPECT_EQ(mosaic.status, 1);
            EXPECT_NE(mosaic.err.find("m.tga was not written: 1 of 1 transfers cannot be joined"), std::string::npos)
                << mosaic.err;
            EXPECT_NE(mosaic.err.find(c.warning), std::string::npos) << mosaic.err;
            EXPECT_FALSE(fs::exists(dir.path / "m.tga"));
        } else {
            EXPECT_EQ(mosaic.status, 0) << mosaic.err;
            EXPECT_TRUE(fs::exists(dir.path / "m.tga"));
        }
    }
}

// A damaged .dem, or a file named .dem that is none, fails that input alone
// with its name and what is wrong; the batch converts the others and ends
// with status 1.
TEST(UsgsDemCommandLine, DamagedFileFailsThatInputOnly)
{
    const std::string good = forged(1, 16);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"cut.dem", good.substr(0, 1024 + 144 + 6), "quorvel: cut.dem: profile 1 ends before its 4 values\n"},
        {"text.dem", "not a DEM at all\n", "quorvel: text.dem: not a USGS DEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "a.dem", good);
        write_file(dir / c.name, c.bytes);
        write_file(dir / "z.dem", good);
        const Program p = run_quorvel(dir, {"-q", "-o", "out", "a.dem", c.name, "z.dem"});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err.rfind(c.message, 0), 0u) << p.err;
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
        EXPECT_TRUE(fs::exists(dir.path / "out" / "a.tga"));
        EXPECT_TRUE(fs::exists(dir.path / "out" / "z.tga"));
        EXPECT_TRUE(read_file(dir / "out/a.tga") == read_file(dir / "out/z.tga"));
    }
}

// GeoTIFFs of .dem files GDAL writes from the transfer, in each system GDAL
// writes (UTM; geographic, as CDED's 0.75 arc-seconds and through a warp to
// NAD27 degrees), hold the grid GDAL reads from the .dem: its size, its
// origin and post spacing as gdalinfo prints them, and its heights.
TEST(UsgsDemCommandLine, GeoTiffPlacedAndHeightsAsGdalReadsTheDem)
{
    if (const std::string why = cannot_make_dem(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string catalogue = real_module("1107catd.ddf");
    struct Case {
        const char* name;
        std::string command;
    };
    const Case cases[] = {
        {"utm", "gdal_translate -q -of USGSDEM '" + catalogue + "' utm.dem"},
        {"cded", "gdal_translate -q -of USGSDEM -co PRODUCT=CDED50K -co TOPLEFT=85w,45.5n '" + catalogue +
                     "' cded.dem"},
        {"nad27", "gdalwarp -q -t_srs EPSG:4267 -tr 0.000833333333333333 0.000833333333333333 -tap '" + catalogue +
                      "' nad27.tif && gdal_translate -q -of USGSDEM nad27.tif nad27.dem"},
    };
    // gdalinfo's lines of the grid's size and place.
    auto place_lines = [&](const std::string& file) {
        const std::string text = dir / (file + ".info");
        EXPECT_EQ(std::system(("gdalinfo '" + (dir / file) + "' > '" + text + "' 2>/dev/null").c_str()), 0);
        std::istringstream in(read_file(text));
        std::string lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Size is", 0) == 0 || line.rfind("Origin", 0) == 0 || line.rfind("Pixel Size", 0) == 0)
                lines += line + "\n";
        return lines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dem = std::string(c.name) + ".dem", image = std::string("out/") + c.name + ".tif";
        ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && (" + c.command + ") >/dev/null 2>&1").c_str()), 0);
        const Program p = run_quorvel(dir, {"-q", "-f", "tif", "-o", "out", dem});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        const std::string expected = place_lines(dem);
        EXPECT_NE(expected.find("Origin"), std::string::npos) << expected;
        EXPECT_EQ(place_lines(image), expected);
        for (const std::string& file : {dem, image})
            ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && gdal_translate -q -ot Float32 -of XYZ '" + file +
                                   "' '" + file + ".xyz'")
                                      .c_str()),
                      0);
        EXPECT_TRUE(read_file(dir / (image + ".xyz")) == read_file(dir / (dem + ".xyz")));
    }
}
