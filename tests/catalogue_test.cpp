// The bad-input catalogue: the real program, through a pipe, given every kind
// of wrong, damaged or awkward input a user can hand it. Each must end with a
// clear status and message, and never leave a file that looks like an image.
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#if !defined(_WIN32)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string text_file = [] {
    std::string s;
    for (int i = 0; i < 40; ++i)
        s += "This is a plain text file, line " + std::to_string(i) + ", not an SDTS module.\n";
    return s;
}();

// What is placed under a name the program is given.
struct Input {
    enum Kind { bytes, directory, unreadable } kind = bytes;
    std::string content;
};
Input file(std::string content) { return {Input::bytes, std::move(content)}; }
const Input a_directory{Input::directory, ""};
[[maybe_unused]] const Input unreadable_module(std::string content) { return {Input::unreadable, std::move(content)}; }

struct Case {
    std::string name;
    Input ldef, cel0;
    std::string output = "out.tga";
    Limits limits = {};
    int status;
    std::string message; // the start of standard error; "" for none
    bool image = false;  // whether out.tga must exist afterwards
    std::string script = ""; // the console input, when not the three names in turn
};

void place(const TempDir& dir, const std::string& name, const Input& input)
{
    if (input.kind == Input::directory) {
        fs::create_directory(dir / name);
        return;
    }
    write_file(dir / name, input.content);
    if (input.kind == Input::unreadable)
        fs::permissions(dir / name, fs::perms::none);
}

} // namespace

TEST(BadInputCatalogue, EveryCaseEndsHonestly)
{
    sdts::Rows rows = sdts::make_rows(6, 8, [](int i, int j) { return 300 + 3 * i - j; });
    const std::string ldef = sdts::layer_definition(6, 8);
    const std::string cel0 = sdts::cell_values(rows, Layout::leader_once);
    const std::string cel0_d = sdts::cell_values(rows, Layout::leader_every_record);
    const std::string image_file = [&] {
        TempDir d;
        write_file(d / "l", ldef);
        write_file(d / "c", cel0);
        run_program(answers("l", "c", "i.tga"), d.path);
        return read_file(d / "i.tga");
    }();
    ASSERT_EQ(image_file.size(), 18u + 3u * 48u);

    const std::string ldef_stop = "quorvel: ldef.ddf: ";
    const std::string cel0_stop = "quorvel: cel0.ddf: ";
    std::vector<Case> cases = {
        {"complete conversion", file(ldef), file(cel0), "out.tga", {}, 0, "", true},
        {"empty layer-definition module", file(""), file(cel0), "out.tga", {}, 1,
         ldef_stop + "the layer-definition module ends before its row and column counts\n"},
        {"empty cell-values module", file(ldef), file(""), "out.tga", {}, 1,
         cel0_stop + "the cell-values module ends inside its data descriptive record\n"},
        {"cell-values module shorter than its DDR", file(ldef), file(cel0.substr(0, 150)), "out.tga", {}, 1,
         cel0_stop + "the cell-values module ends inside its data descriptive record\n"},
        {"cell-values module as layer definition", file(cel0), file(cel0), "out.tga", {}, 1,
         ldef_stop + "not a layer-definition module this program can read"},
        {"layer-definition module as cell values", file(ldef), file(ldef), "out.tga", {}, 1,
         cel0_stop + "the cell-values module ends in row 1 of 6\n"},
        {"text file as layer definition", file(text_file), file(cel0), "out.tga", {}, 1,
         ldef_stop + "not a layer-definition module this program can read"},
        {"text file as cell values", file(ldef), file(text_file), "out.tga", {}, 1, cel0_stop},
        {"image file as layer definition", file(image_file), file(cel0), "out.tga", {}, 1, ldef_stop},
        {"image file as cell values", file(ldef), file(image_file), "out.tga", {}, 1, cel0_stop},
        {"no rows", file(sdts::layer_definition(0, 8)), file(sdts::cell_values({}, Layout::leader_once)), "out.tga",
         {}, 0, "", true},
        {"no columns", file(sdts::layer_definition(6, 0)), file(sdts::cell_values(sdts::Rows(6), Layout::leader_once)),
         "out.tga", {}, 0, "", true},
        {"32767 x 32767 with a tiny cell-values module", file(sdts::layer_definition(32767, 32767)), file(cel0),
         "out.tga", {unlimited, 20}, 1, cel0_stop + "row 1 has 8 samples, the layer definition says 32767 columns\n"},
        {"a module of another grid", file(sdts::layer_definition(6, 9)), file(cel0), "out.tga", {}, 1,
         cel0_stop + "row 1 has 8 samples, the layer definition says 9 columns\n"},
        {"a module of a grid with more rows", file(sdts::layer_definition(5, 8)), file(cel0), "out.tga", {}, 1,
         cel0_stop + "the cell-values module holds more than the 5 rows the layer definition says\n"},
        // Asked again, and then the script has no more names.
        {"a directory as layer definition", a_directory, file(cel0), "out.tga", {}, 1,
         "quorvel: cannot open ldef.ddf as the layer-definition module: it is a folder\n"
         "quorvel: standard input ended while waiting for the name of the layer-definition module\n", false,
         "kldef.ddf\n"},
        {"a directory as cell values", file(ldef), a_directory, "out.tga", {}, 1,
         "quorvel: cannot open cel0.ddf as the cell-values module: it is a folder\n"
         "quorvel: standard input ended while waiting for the name of the cell-values module\n", false,
         "kldef.ddf\ncel0.ddf\n"},
        {"output into a folder that does not exist", file(ldef), file(cel0), "missing/out.tga", {}, 1,
         "quorvel: cannot open missing/out.tga as the output TGA file: No such file or directory\n"
         "quorvel: standard input ended while waiting for the name of the output TGA file\n", false,
         "kldef.ddf\ncel0.ddf\nmissing/out.tga\n"},
        {"output onto a directory", file(ldef), file(cel0), "folder", {}, 1,
         "quorvel: cannot open folder as the output TGA file: it is a folder\n"
         "quorvel: standard input ended while waiting for the name of the output TGA file\n", false,
         "kldef.ddf\ncel0.ddf\nfolder\n"},
        {"output onto the cell-values module", file(ldef), file(cel0), "cel0.ddf", {}, 1,
         "quorvel: cannot open cel0.ddf as the output TGA file: it is the cell-values module being converted\n"
         "quorvel: standard input ended while waiting for the name of the output TGA file\n", false,
         "kldef.ddf\ncel0.ddf\ncel0.ddf\n"},
        // A file size limit (ulimit -f) as the user's shell leaves it, with
        // SIGXFSZ at its default action: the write fails, it is not killed.
        {"output on a full disk", file(ldef), file(cel0), "out.tga", {100, 60}, 1,
         "quorvel: out.tga: writing the image failed (File too large); the incomplete file was removed\n"},
    };
#if !defined(_WIN32)
    // An endless module of zero bytes: no field terminator ever comes.
    cases.push_back({"/dev/zero as cell values", file(ldef), file(cel0), "out.tga", {unlimited, 20}, 1,
                     "quorvel: /dev/zero: row 1: the cell-values module is not in the 30 m layout this program reads\n"
                     "quorvel: the command line reads it: quorvel /dev\n",
                     false, answers("ldef.ddf", "/dev/zero", "out.tga")});
#endif
    // Modules cut at a dozen points, in both layouts and in the layer
    // definition.
    for (std::size_t cut : std::initializer_list<std::size_t>{1, 5, 187, 188, 195, 200, 240, 257, 258, 300, cel0.size() - 2,
                            cel0.size() - 1}) {
        cases.push_back({"R layout cut at " + std::to_string(cut), file(ldef), file(cel0.substr(0, cut)), "out.tga",
                         {}, 1, cel0_stop + "the cell-values module ends "});
        cases.push_back({"D layout cut at " + std::to_string(cut), file(ldef), file(cel0_d.substr(0, cut)), "out.tga",
                         {}, 1, cel0_stop + "the cell-values module ends "});
    }
    for (std::size_t cut : {10, 100, 196, 266, 267, 268, 270})
        cases.push_back({"layer definition cut at " + std::to_string(cut), file(ldef.substr(0, cut)), file(cel0),
                         "out.tga", {}, 1, ldef_stop + "the layer-definition module ends before its row and column counts\n"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limits.file_size != unlimited && !posix_launcher)
            continue; // a file size limit is set by the POSIX launcher only
        TempDir dir;
        place(dir, "ldef.ddf", c.ldef);
        place(dir, "cel0.ddf", c.cel0);
        fs::create_directory(dir.path / "folder");
        auto start = std::chrono::steady_clock::now();
        std::string script = c.script.empty() ? answers("ldef.ddf", "cel0.ddf", c.output) : c.script;
        Program p = run_program(script, dir.path, c.limits);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(p.status, c.status) << p.err;
        EXPECT_EQ(p.err.substr(0, c.message.size()), c.message);
        if (c.status != 0) {
            // One line says why the run stopped, after one for each name
            // refused, and for a module of another layout one saying what reads it.
            std::istringstream lines(p.err);
            int stops = 0;
            for (std::string line; std::getline(lines, line);)
                stops += line.rfind("quorvel: cannot open ", 0) != 0 &&
                         line.rfind("quorvel: the command line reads it: ", 0) != 0;
            EXPECT_EQ(stops, 1) << p.err;
            EXPECT_EQ(p.err.back(), '\n');
            EXPECT_EQ(p.out.find("Done"), std::string::npos);
        }
        EXPECT_EQ(fs::exists(dir / "out.tga"), c.image);
        // Whatever happened, the modules are as they were.
        for (const auto& [name, input] : {std::pair{"ldef.ddf", &c.ldef}, std::pair{"cel0.ddf", &c.cel0}}) {
            if (input->kind == Input::bytes) {
                EXPECT_TRUE(read_file(dir / name) == input->content) << name << " was changed";
            }
        }
        // A sanitizer's allocator touches far more memory and time of its own.
        if (!sanitized) {
            EXPECT_LT(seconds, 10.0);
            EXPECT_LT(p.max_rss_kib, 1024 * 1024) << "more than 1 GiB touched";
        }
    }
}

// A module the user may not read is asked for again, like a missing one. As
// root every file is readable, so the program then runs as nobody, from a
// copy in a folder nobody can reach wherever the tree lives.
TEST(BadInputCatalogue, UnreadableModule)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a file its owner may not read, and a run as another user, are POSIX permissions";
#else
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    place(dir, "ldef.ddf", unreadable_module(sdts::layer_definition(1, 1)));
    place(dir, "cel0.ddf", file(sdts::cell_values({{5}}, Layout::leader_once)));
    Limits limits;
    std::string copy;
    if (!without_root(dir, limits, copy))
        GTEST_SKIP() << "running as root, and the user nobody cannot reach " << dir.path.string()
                     << " (TMPDIR) to run the program without root's rights";
    Program p = run_program("kldef.ddf\n", dir.path, limits);
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.out.find("**Cannot openldef.ddf**\nPlease try again.\n\n"), std::string::npos);
    EXPECT_EQ(p.err, "quorvel: cannot open ldef.ddf as the layer-definition module: Permission denied\n"
                     "quorvel: standard input ended while waiting for the name of the layer-definition module\n");
#endif
}

// Modules of two different transfers: refused at the first row that does not
// fit, without first taking the memory of the grid the layer definition
// declares, and the real module is no exception.
TEST(BadInputCatalogue, MismatchedModulesAreRefusedAtTheFirstRow)
{
    TempDir dir;
    write_file(dir / "huge_ldef.ddf", sdts::layer_definition(32767, 8192));
    write_file(dir / "tiny_cel0.ddf",
               sdts::cell_values(sdts::make_rows(5, 1, [](int i, int) { return i; }), Layout::leader_once));
    write_file(dir / "tiny_ldef.ddf", sdts::layer_definition(5, 1));
    // The peak a launched program reports counts the launcher's own memory
    // at the fork: the measure is against a run of the tiny transfer alone.
    const long tiny_peak = run_program(answers("tiny_ldef.ddf", "tiny_cel0.ddf", "tiny.tga"), dir.path).max_rss_kib;
    Program p = run_program(answers("huge_ldef.ddf", "tiny_cel0.ddf", "out.tga"), dir.path);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: tiny_cel0.ddf: row 1 has 1 samples, the layer definition says 8192 columns\n");
    EXPECT_FALSE(fs::exists(dir / "out.tga"));
    if (!sanitized) { // a sanitizer's allocator keeps shadow memory of its own
        EXPECT_LT(p.max_rss_kib, tiny_peak + 16 * 1024)
            << "a grid of 32767 x 8192 was set up before the first row was read";
    }

    const std::string real_cel0 = real_module("1107cel0.ddf");
    if (real_cel0.empty())
        GTEST_SKIP() << "the real USGS modules are not in, or not whole in, " << QUORVEL_FIXTURES;
    write_file(dir / "small_ldef.ddf", sdts::layer_definition(200, 160));
    p = run_program(answers("small_ldef.ddf", real_cel0, "real.tga"), dir.path);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: " + real_cel0 + ": row 1 has 339 samples, the layer definition says 160 columns\n");
    EXPECT_FALSE(fs::exists(dir / "real.tga"));
}
