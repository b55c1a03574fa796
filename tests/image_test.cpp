// The colour map, the reorientation and the TGA image, up to whole
// conversions compared byte for byte.
#include "output/conversion.h"
#include "output/formats.h"
#include "platform/image_file.h"
#include "owned_grid.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

namespace {

typedef std::vector<std::vector<int32_t>> Cells;

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// The image a conversion of these samples (rows in reading order) must give,
// worked out by the plain reference.
std::string expected_image(const Cells& rows, int ncols) { return reference::convert(rows, ncols).image; }

Conversion convert_rows(const sdts::Rows& rows, Layout layout = Layout::leader_every_record)
{
    int ncols = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    return convert_in_memory(sdts::layer_definition(static_cast<int>(rows.size()), ncols),
                             sdts::cell_values(rows, layout));
}

} // namespace

// Extremes 400 and 100 give a slope of 53333.33203 and an intercept of
// -5333333.5; extremes 500 and 494 put the lowest elevation at -1, whose low
// 16 bits are the void marker.
TEST(ColourMap, WorkedValues)
{
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        std::vector<int32_t> cells;
        std::string report;
    } cases[] = {
        {"400 and 100",
         {100, 101, 250, 400, -1000, -1001, -32767},
         {0, 53333, 4607, 9215, 53591, 65535, 65535},
         "elevrange is:  300\n\nColormap slope value: 53333.33203\nColormap intercept value: -5333333.50000\n\n"},
        // A full group of four cells that all scale inside 32 bits.
        {"-1001 in a group of four", {100, 400, 250, -1001}, {0, 9215, 4607, 65535},
         "elevrange is:  300\n\nColormap slope value: 53333.33203\n"},
        {"flat", {200, 200, -32767}, {0, 0, 65535},
         "elevrange is:  0\n\nColormap slope value: 0.00000\nColormap intercept value: 0.00000\n\n"},
        {"500 and 494", {494, 500}, {65535, static_cast<int32_t>(15999999u & 0xFFFF)},
         "elevrange is:  6\n\nColormap slope value: 2666666.75000\n"},
        // Slope 16,000,000 and intercept -1.6e9: -1000 maps to -17.6e9, far
        // outside 32 bits, in the middle of a row.
        {"steep map", {100, 101, -1000, 101, 100, 100, 101, -32767, 101},
         {0, 9216, 20480, 9216, 0, 0, 9216, 65535, 9216},
         "elevrange is:  1\n\nColormap slope value: 16000000.00000\nColormap intercept value: -1600000000.00000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conversion run = convert_rows({c.samples});
        ASSERT_EQ(run.failure, "");
        EXPECT_EQ(run.processed, Cells{c.cells});
        EXPECT_NE(run.screen.find(c.report), std::string::npos) << run.screen;
        EXPECT_EQ(run.files["a.tga"], expected_image(widen({c.samples}), static_cast<int>(c.samples.size())));
    }
}

TEST(ColourMap, PixelBytes)
{
    // 9215 is written FF 23 FF, 0 is 00 00 FF, the void marker 00 00 00.
    Conversion run = convert_rows({{400, 100, -32767}});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.files["a.tga"].substr(18), bytes({0xFF, 0x23, 0xFF, 0x00, 0x00, 0xFF, 0, 0, 0}));
}

// Rows a b / c d / e f end as e' f' / c' d' / a' b', and the work grid ends
// equal to the result.
TEST(Reorientation, RowsReversedColumnsKept)
{
    sdts::Rows rows = {{100, 101}, {250, 400}, {-32767, 300}};
    Conversion run = convert_rows(rows);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.raw, widen(rows));
    // 300 on this map: 300 * 53333.33203125 - 5333333.5 = 10666666.46.
    Cells scaled = {{65535, 10666666 & 0xFFFF}, {4607, 9215}, {0, 53333}};
    EXPECT_EQ(run.processed, scaled);
    EXPECT_EQ(run.mirror, scaled);
}

TEST(TgaHeader, SizesAndEmptyGrids)
{
    Conversion big = convert_rows(sdts::make_rows(470, 350, [](int i, int j) { return i + j; }));
    ASSERT_EQ(big.failure, "");
    const std::string& image = big.files["a.tga"];
    EXPECT_EQ(image.size(), 493518u);
    EXPECT_EQ(image.substr(0, 18), bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x01, 0xD6, 0x01, 24, 0}));

    Conversion no_rows = convert_in_memory(sdts::layer_definition(0, 5), sdts::cell_values({}, Layout::leader_once));
    ASSERT_EQ(no_rows.failure, "");
    EXPECT_EQ(no_rows.files["a.tga"], bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 24, 0}));

    Conversion no_columns = convert_in_memory(sdts::layer_definition(3, 0), sdts::cell_values({{}, {}, {}}, Layout::leader_once));
    ASSERT_EQ(no_columns.failure, "");
    EXPECT_EQ(no_columns.files["a.tga"], bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 24, 0}));
}

// A whole conversion by the real program, compared byte for byte with the
// image worked out in the test.
void expect_conversion_gives(const std::string& ldef, const std::string& cel0, const Cells& rows, int ncols)
{
    TempDir dir;
    write_file(dir / "0001ldef.ddf", ldef);
    write_file(dir / "0001cel0.ddf", cel0);
    Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), dir.path);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string image = read_file(dir / "out.tga");
    std::string expected = expected_image(rows, ncols);
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_TRUE(image == expected) << "first difference at byte "
                                   << std::mismatch(image.begin(), image.end(), expected.begin()).first - image.begin();
}

TEST(EndToEnd, SyntheticImagesMatchByteForByte)
{
    sdts::Rows rows = sdts::make_rows(53, 41, [](int i, int j) {
        if ((i * 7 + j) % 23 == 0)
            return -32767;
        if ((i + j) % 31 == 0)
            return -1000;
        return 80 + 9 * i - 5 * j + (i * j) % 17;
    });
    for (Layout layout : {Layout::leader_once, Layout::leader_every_record}) {
        SCOPED_TRACE(layout == Layout::leader_once ? "R layout" : "D layout");
        expect_conversion_gives(sdts::layer_definition(53, 41), sdts::cell_values(rows, layout), widen(rows), 41);
    }
}

TEST(EndToEnd, RealModuleImageMatchesByteForByte)
{
    std::string ldef = real_module("1107ldef.ddf"), cel0 = real_module("1107cel0.ddf");
    if (ldef.empty() || cel0.empty())
        GTEST_SKIP() << "the real USGS modules are not in, or not whole in, " << QUORVEL_FIXTURES;
    std::string samples = read_file(cel0);
    expect_conversion_gives(read_file(ldef), samples, decode_real_module(samples), 339);
}

// An independent TGA reader sees the right size, three 8-bit channels, and
// the first grid row at the top of the picture.
TEST(EndToEnd, StandardReaderOpensItRightSideUp)
{
    if (!posix_launcher)
        GTEST_SKIP() << "the independent reader is Pillow under /usr/bin/python3, outside Windows";
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed (Debian package python3-pil)";
    TempDir dir;
    // Row 0 at 100, the last row at 400, so top and bottom differ.
    sdts::Rows rows = sdts::make_rows(30, 20, [](int i, int) { return i == 0 ? 100 : i == 29 ? 400 : 250; });
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(30, 20));
    write_file(dir / "0001cel0.ddf", sdts::cell_values(rows, Layout::leader_once));
    Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), dir.path);
    ASSERT_EQ(p.status, 0) << p.err;

    std::string script = dir / "read.py";
    write_file(script, "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                       "print(im.format, im.size[0], im.size[1], im.mode, im.getpixel((0, 0)), "
                       "im.getpixel((0, im.size[1] - 1)))\n");
    std::string command = "/usr/bin/python3 " + script + " " + (dir / "out.tga") + " > " + (dir / "seen.txt");
    ASSERT_EQ(std::system(command.c_str()), 0);
    // 100 scales to 0 (red 255, green 0, blue 0); 400 to 9215 = 0x23FF.
    EXPECT_EQ(read_file(dir / "seen.txt"), "TGA 20 30 RGB (255, 0, 0) (255, 35, 255)\n");
}

// A write that fails (here: the file size limit, as on a full disk) ends with
// status 1 and leaves no file that looks like an image. Through a link, the
// file written goes and the link stays.
TEST(EndToEnd, FailedWriteLeavesNoImage)
{
    if (!posix_launcher)
        GTEST_SKIP() << "the full disk is played by a file size limit, which only the POSIX launcher sets";
    TempDir dir;
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(100, 100));
    write_file(dir / "0001cel0.ddf",
               sdts::cell_values(sdts::make_rows(100, 100, [](int i, int j) { return i + j; }), Layout::leader_once));
    fs::create_symlink("target.tga", dir.path / "link.tga");
    const std::string target = fs::weakly_canonical(dir.path / "target.tga").string();
    for (std::uint64_t limit : {0, 10, 4096, 20000}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), dir.path, Limits{limit, 60});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "quorvel: out.tga: writing the image failed (File too large); the incomplete file was removed\n");
        EXPECT_FALSE(fs::exists(dir / "out.tga"));
        EXPECT_EQ(p.out.find("Done"), std::string::npos);

        p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "link.tga"), dir.path, Limits{limit, 60});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "quorvel: link.tga: writing the image failed (File too large); the incomplete file " +
                             target + " it links to was removed, the link kept\n");
        EXPECT_TRUE(fs::is_symlink(dir / "link.tga"));
        EXPECT_FALSE(fs::exists(dir / "target.tga"));

        // An image written before is kept, through the link too.
        for (const char* name : {"out.tga", "target.tga"})
            write_file(dir / name, "the image of an earlier run");
        for (const char* name : {"out.tga", "link.tga"}) {
            p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", name), dir.path, Limits{limit, 60});
            EXPECT_EQ(p.status, 1);
        }
        for (const char* name : {"out.tga", "target.tga"}) {
            EXPECT_EQ(read_file(dir / name), "the image of an earlier run");
            fs::remove(dir / name);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3)
            << "a temporary file was left";
    }
}

#if !defined(_WIN32) // Windows' paths stop at 260 characters, a folder and such a name past them
// An image's name as long as the file system takes (255 bytes), in ASCII and
// in two-byte characters, is written by the dialogue and the command line
// alike: its temporary file beside it is named within the same limit.
TEST(EndToEnd, TheLongestNamesAreWritten)
{
    TempDir dir;
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(6, 5));
    const sdts::Rows rows = sdts::make_rows(6, 5, [](int i, int j) { return 100 + 7 * i + j; });
    write_file(dir / "0001cel0.ddf", sdts::cell_values(rows, Layout::leader_once));
    std::string cyrillic;
    while (cyrillic.size() + 2 + 4 <= 255)
        cyrillic += "\xd0\x96"; // Ж
    const std::string ascii = std::string(251, 'a') + ".tga", two_bytes = cyrillic + ".tga";
    ASSERT_EQ(ascii.size(), 255u);
    for (const std::string& name : {ascii, two_bytes}) {
        SCOPED_TRACE(name.size());
        Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", name), dir.path);
        EXPECT_EQ(p.status, 0) << p.err;
        const std::string image = read_file(dir / name);
        fs::remove(dir.path / name);
        fs::create_directories(dir.path / "out");
        p = run_program("", dir.path, {}, {"-o", "out/" + name, "0001ldef.ddf"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "out/" + name + "\n");
        EXPECT_FALSE(image.empty());
        EXPECT_TRUE(read_file(dir / ("out/" + name)) == image) << "the command line's image is not the dialogue's";
        fs::remove_all(dir.path / "out");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2) << "a file was left";
}
#endif

// A dialogue that cannot reach its reader is a failure, said on standard
// error; the image, written before the screen's last lines, stays.
TEST(EndToEnd, StandardOutputOnAFullDevice)
{
    if (!posix_launcher || !fs::exists("/dev/full"))
        GTEST_SKIP() << "a full device for standard output is /dev/full, a POSIX launcher's";
    TempDir dir;
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(30, 20));
    write_file(dir / "0001cel0.ddf",
               sdts::cell_values(sdts::make_rows(30, 20, [](int i, int j) { return i * j; }), Layout::leader_once));
    Limits to_full_device;
    to_full_device.standard_output = "/dev/full";
    Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), dir.path, to_full_device);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: writing standard output failed (No space left on device)\n");
    EXPECT_EQ(fs::file_size(dir / "out.tga"), 18u + 3u * 600u);
}

// The bundled sample must look like terrain: the colour map wraps once every
// range / 244 metres, so bands like contour lines show only where most
// neighbouring cells differ by well under a wrap; and like a quadrangle it
// has void cells down its west edge.
TEST(SampleTerrain, ShowsBandsAndAVoidEdge)
{
    for (auto [nrows, ncols] : {std::pair{200, 160}, std::pair{472, 339}, std::pair{1000, 499}}) {
        SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols));
        sdts::Rows rows = sdts::sample_terrain(nrows, ncols);
        reference::ColourMap map;
        reference::take_extremes(widen(rows), map);
        ASSERT_GT(map.highest - map.lowest, 30) << "hardly any relief";
        const double wrap = 65536.0 * (map.highest - map.lowest) / 16000000.0;
        long steps = 0, under_half_a_wrap = 0;
        for (int i = 0; i < nrows; ++i) {
            EXPECT_EQ(rows[static_cast<std::size_t>(i)][0], -32767) << "row " << i << " has no void west edge";
            for (int j = 0; j < ncols; ++j) {
                int16_t here = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
                for (auto [di, dj] : {std::pair{0, 1}, std::pair{1, 0}}) {
                    if (i + di >= nrows || j + dj >= ncols || here <= -1000)
                        continue;
                    int16_t next = rows[static_cast<std::size_t>(i + di)][static_cast<std::size_t>(j + dj)];
                    if (next <= -1000)
                        continue;
                    ++steps;
                    under_half_a_wrap += std::abs(next - here) < wrap / 2;
                }
            }
        }
        EXPECT_GT(2 * under_half_a_wrap, steps) << under_half_a_wrap << " of " << steps << " steps";
    }
}

#if !defined(_WIN32)
namespace {

// The program converting the largest grid into dir/`output`, its answers from
// a pipe that stays open, so that it waits at its last key once the image is
// written; `ignored` signals are ignored as nohup leaves them.
struct Running : Started {
    Running(const TempDir& dir, const std::string& output = "out.tga", std::array<int, 3> ignored = {})
        : Started(launch(dir, ignored))
    {
        if (!give("k0001ldef.ddf\n0001cel0.ddf\n" + output + "\n"))
            throw std::runtime_error("cannot give the answers");
    }
    static Launch launch(const TempDir& dir, std::array<int, 3> ignored)
    {
        Launch l;
        l.cwd = dir.path;
        l.input_pipe = true;
        l.output_discarded = true;
        l.limits.ignored_signals = ignored;
        return l;
    }
    int status() { return finish().status; }
};

std::uintmax_t size_of(const fs::path& p)
{
    std::error_code absent;
    std::uintmax_t n = fs::file_size(p, absent);
    return absent ? 0 : n;
}

const int large_rows = 32767, large_cols = 499;
const std::uintmax_t large_image = 18 + 3 * static_cast<std::uintmax_t>(large_rows) * large_cols;

void write_large_transfer(const TempDir& dir)
{
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(large_rows, large_cols));
    write_file(dir / "0001cel0.ddf", sdts::cell_values(sdts::make_rows(large_rows, large_cols, [](int i, int j) {
                                                           return 100 + (i + j) % 500;
                                                       }),
                                                       Layout::leader_once));
}

// The temporary file the image `name` in `folder` is being written into
// (.NAME.quorvel-XXXXXX beside it), or an empty path.
fs::path temporary_of(const fs::path& folder, const std::string& name)
{
    const std::string start = "." + name + ".quorvel-";
    std::error_code absent;
    for (const auto& e : fs::directory_iterator(folder, absent))
        if (e.path().filename().string().rfind(start, 0) == 0)
            return e.path();
    return {};
}

// Stops the run as soon as the first block of pixels is in the temporary
// file of `image`; false when the whole image was written before it could be
// stopped.
bool stopped_mid_write(const Running& run, const fs::path& image)
{
    const fs::path folder = image.parent_path();
    const std::string name = image.filename().string();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (size_of(temporary_of(folder, name)) == 0 && size_of(image) != large_image &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(run.pid, SIGSTOP);
    std::uintmax_t seen = size_of(temporary_of(folder, name));
    if (seen == 0 && size_of(image) == large_image)
        return false; // written whole between two looks, on a loaded machine
    EXPECT_GT(seen, 0u) << "no image was being written";
    return seen > 0 && seen < large_image;
}

void wait_for_the_whole_image(Running& run, const fs::path& image)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (size_of(image) != large_image && run.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(size_of(image), large_image);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // closed, waiting for the last key
}

} // namespace

// A signal that ends the program while the image is being written removes
// the partial file, and the image written before (by an earlier run) is
// still there; once the image is complete, a signal leaves it be. An output
// name that is a link keeps the link, and the file it leads to is replaced.
TEST(EndToEnd, SignalDuringTheWriteLeavesNoPartialImage)
{
    TempDir dir;
    write_large_transfer(dir);
    fs::create_symlink("target.tga", dir.path / "link.tga");
    const std::string previous = "the image of an earlier run";
    for (auto [output, written] : {std::pair{"out.tga", "out.tga"}, std::pair{"link.tga", "target.tga"}}) {
        SCOPED_TRACE(output);
        const fs::path image = dir.path / written;
        bool caught_mid_write = false;
        for (int attempt = 0; attempt < 5 && !caught_mid_write; ++attempt) {
            write_file(image.string(), previous);
            Running run(dir, output);
            caught_mid_write = stopped_mid_write(run, image);
            if (!caught_mid_write)
                continue; // written before it could be stopped; try again
            kill(run.pid, SIGTERM);
            kill(run.pid, SIGCONT);
            EXPECT_EQ(run.status(), 128 + SIGTERM);
            EXPECT_EQ(read_file(image.string()), previous) << "the earlier image was lost";
            EXPECT_EQ(temporary_of(dir.path, written), fs::path()) << "a partial image was left";
            EXPECT_TRUE(fs::is_symlink(dir / "link.tga")) << "the link was removed";
        }
        EXPECT_TRUE(caught_mid_write) << "every attempt saw the image written before it could be stopped";

        Running run(dir, output);
        wait_for_the_whole_image(run, image);
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.status(), 128 + SIGTERM);
        EXPECT_EQ(size_of(image), large_image) << "the complete image was removed";
        EXPECT_TRUE(fs::is_symlink(dir / "link.tga")) << "the link was replaced";
    }
}

// Under nohup (hang-up, interrupt and quit ignored) those signals change
// nothing: the write goes on and the run completes.
TEST(EndToEnd, IgnoredSignalsStayIgnoredDuringTheWrite)
{
    TempDir dir;
    write_large_transfer(dir);
    const fs::path image = dir.path / "out.tga";
    bool caught_mid_write = false;
    for (int attempt = 0; attempt < 5 && !caught_mid_write; ++attempt) {
        fs::remove(image);
        Running run(dir, "out.tga", {SIGHUP, SIGINT, SIGQUIT});
        caught_mid_write = stopped_mid_write(run, image);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT})
            kill(run.pid, sig);
        kill(run.pid, SIGCONT);
        wait_for_the_whole_image(run, image);
        if (run.running())
            run.give("k");
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(size_of(image), large_image);
    }
    EXPECT_TRUE(caught_mid_write) << "every attempt saw the image written before it could be stopped";
}
#endif

// The files of an image's set, committed as one in-process: every file of
// the largest set a format has gets a slot of its own and is in place after
// the commit, no temporary file left; a file past the slots reserved is
// refused, not written over another's slot.
TEST(ImageFiles, ASetHasASlotForEachFile)
{
    TempDir dir;
    // Appended: g++ 12 warns wrongly about a literal + a temporary string.
    auto named = [&dir](const char* stem, int k) {
        std::string name = stem;
        name += std::to_string(k);
        return dir / name;
    };
    const int per_set = static_cast<int>(most_files_in_a_set());
    reserve_unfinished_slots(2 * per_set);
    std::vector<std::unique_ptr<ImageFile>> files;
    std::vector<std::vector<char>> buffers(static_cast<std::size_t>(per_set), std::vector<char>(64));
    for (int k = 0; k < per_set; ++k) {
        files.push_back(std::make_unique<ImageFile>(per_set + k));
        std::string why;
        ASSERT_TRUE(files.back()->open(named("f", k), buffers[k].data(), 64, why)) << why;
        std::string text = "file ";
        text += std::to_string(k);
        files.back()->bytes()->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::vector<ImageFile*> set;
    for (auto& f : files)
        set.push_back(f.get());
    std::size_t failed = 0;
    ASSERT_TRUE(commit_together(set.data(), set.size(), failed));
    for (int k = 0; k < per_set; ++k) {
        std::string text = "file ";
        text += std::to_string(k);
        EXPECT_EQ(read_file(named("f", k)), text);
    }
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".quorvel-"), std::string::npos) << e.path() << " was left";

    ImageFile beyond(2 * per_set);
    std::string why;
    char buffer[64];
    EXPECT_FALSE(beyond.open(dir / "past", buffer, sizeof buffer, why));
    EXPECT_EQ(why, "more files written at once than were reserved");
    EXPECT_FALSE(fs::exists(dir.path / "past"));
}

// The command line's TGA of a grid of many megabytes, its rows mapped a
// piece at a time on the pool while the piece before is written: the same
// bytes on 1, 2, 4 and 15 threads, and those of the plain reference with
// the grid's own extremes (found in bands: the dialogue's rule, above
// -1000, the lowest and highest in the last rows); with a range, the same
// bytes and the same count of clamped heights on every number of threads.
TEST(CommandLineTga, TheSameBytesOnAnyNumberOfThreads)
{
    const std::size_t rows = 5000, columns = 401; // 6 MB of pixels
    struct Case {
        const char* what;
        bool floats, feet;
    };
    for (const Case& c : {Case{"16-bit", false, false}, Case{"16-bit feet", false, true}, Case{"float", true, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<double>> heights(rows, std::vector<double>(columns));
        std::uint32_t seed = 5;
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < columns; ++j) {
                seed = seed * 1664525u + 1013904223u;
                const int pick = static_cast<int>(seed >> 24) % 20;
                const double edges[] = {-1000, -999, -1001, -32767, 0};
                heights[i][j] = pick < 5   ? edges[pick]
                                : c.floats ? static_cast<double>((seed >> 8) % 30000) / 8.0 - 200
                                           : static_cast<double>((seed >> 8) % 3000) - 200;
            }
        heights[rows - 1][7] = -600;   // the lowest, in the last row
        heights[rows - 2][columns - 1] = 4100; // the highest
        if (c.floats) {
            heights[3][3] = std::numeric_limits<double>::quiet_NaN();
            heights[4][4] = std::numeric_limits<double>::infinity();
            heights[5][5] = -0.0;
        }
        const OwnedGrid owned(heights, c.floats, c.feet);
        std::string want;
        if (c.floats) {
            reference::FloatSamples samples(rows);
            for (std::size_t i = 0; i < rows; ++i)
                for (double h : heights[i])
                    samples[i].push_back(static_cast<float>(h));
            want = reference::float_image(samples, static_cast<int>(columns));
        } else {
            Cells samples(rows);
            for (std::size_t i = 0; i < rows; ++i)
                for (double h : heights[i])
                    samples[i].push_back(static_cast<int32_t>(h));
            want = reference::convert(samples, static_cast<int>(columns)).image;
        }
        const HeightRange range{100, 900};
        std::string ranged_on_one;
        std::size_t clamped_on_one = 0;
        for (unsigned threads : {1u, 2u, 4u, 15u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::stringbuf own, ranged;
            std::size_t clamped = 0;
            ASSERT_TRUE(write_image(owned.grid, ImageRequest{ImageFormat::tga, nullptr, threads, nullptr, {}}, own, clamped));
            EXPECT_EQ(clamped, 0u);
            EXPECT_TRUE(own.str() == want) << "the image is not the reference's";
            ASSERT_TRUE(
                write_image(owned.grid, ImageRequest{ImageFormat::tga, &range, threads, nullptr, {}}, ranged, clamped));
            if (threads == 1) {
                ranged_on_one = ranged.str();
                clamped_on_one = clamped;
                EXPECT_GT(clamped, rows * columns / 4);
            } else {
                EXPECT_TRUE(ranged.str() == ranged_on_one) << "the ranged image depends on the threads";
                EXPECT_EQ(clamped, clamped_on_one);
            }
        }
    }
}

// Every format of the table: the file its writer writes is a whole image
// of its grid by its own test, and nothing less is: not the file cut short
// by a byte, not one of another size of grid, and not another format's
// image of the same grid (but raw heights, which have no structure, are
// told by their size alone). A format whose row says an empty grid has an
// image writes one that its test finds whole.
TEST(FormatRows, WhatEachWritesIsWholeAndNothingLess)
{
    TempDir dir;
    const double v = std::numeric_limits<double>::quiet_NaN();
    struct Grid {
        const char* what;
        testing_support::OwnedGrid owned;
    };
    const Grid grids[] = {
        {"16-bit with voids", testing_support::OwnedGrid({{120, 130, v, 150, 160, 170, 180},
                                                          {125, 135, 145, 155, v, 175, 185},
                                                          {110, 120, 130, 140, 150, 160, 170},
                                                          {v, v, 140, 150, 160, 170, 180},
                                                          {105, 115, 125, 135, 145, 155, 165},
                                                          {100, 110, 120, 130, 140, 150, 160}},
                                                         false)},
        {"float feet", testing_support::OwnedGrid({{1.5, 2.25, 3.0, v, 4.75}, {0.5, 1.0, 1.5, 2.0, 2.5}}, true, true)},
    };
    auto write = [&](const Format& f, const HeightGrid& grid, const std::string& name) {
        std::filebuf out;
        EXPECT_TRUE(out.open(dir / name, std::ios::out | std::ios::binary | std::ios::trunc)) << name;
        std::size_t clamped = 0;
        const bool written = write_image(grid, ImageRequest{f.id, nullptr, 1, nullptr, {}}, out, clamped);
        return out.close() != nullptr && written;
    };
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.what);
        const HeightGrid& grid = g.owned.grid;
        for (const Format* f : all_formats())
            ASSERT_TRUE(write(*f, grid, std::string("image") + f->extension)) << f->name;
        for (const Format* f : all_formats()) {
            SCOPED_TRACE(f->name);
            const std::string image = dir / (std::string("image") + f->extension);
            EXPECT_TRUE(image_is_whole(image, f->id, grid.rows, grid.columns)) << "not whole as written";
            EXPECT_FALSE(image_is_whole(image, f->id, grid.rows + 1, grid.columns)) << "whole for a taller grid";
            EXPECT_FALSE(image_is_whole(image, f->id, grid.rows, grid.columns + 1)) << "whole for a wider grid";
            EXPECT_FALSE(image_is_whole(dir / "absent", f->id, grid.rows, grid.columns));
            const std::string bytes = read_file(image);
            ASSERT_FALSE(bytes.empty());
            write_file(dir / "cut", bytes.substr(0, bytes.size() - 1));
            EXPECT_FALSE(image_is_whole(dir / "cut", f->id, grid.rows, grid.columns)) << "whole when cut short";
            if (f->id == ImageFormat::r16)
                continue;
            for (const Format* other : all_formats()) {
                if (other == f)
                    continue;
                EXPECT_FALSE(
                    image_is_whole(dir / (std::string("image") + other->extension), f->id, grid.rows, grid.columns))
                    << "a " << other->name << " image taken for one";
            }
        }
    }
    const testing_support::OwnedGrid empty({}, false);
    for (const Format* f : all_formats()) {
        if (!f->may_be_empty)
            continue;
        SCOPED_TRACE(f->name);
        ASSERT_TRUE(write(*f, empty.grid, "empty"));
        EXPECT_TRUE(image_is_whole(dir / "empty", f->id, 0, 0));
        EXPECT_FALSE(image_is_whole(dir / "empty", f->id, 1, 1));
    }
}
