// The console dialogue of a whole run through a pipe, as a script sees it.
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string banner =
    "\t*************************************************\n"
    "\t*                                               *\n"
    "\t*           Welcome to QUORVEL.                *\n"
    "\t*                                               *\n"
    "\t*                                               *\n"
    "\t*   The program accepts as input 7.5' SDTS DEM  *\n"
    "\t*   files (1:24000 scale) and converts them to  *\n"
    "        *   24-bit TGA files.                           *\n"
    "        *   Input files should be of the                *\n"
    "\t*   form: 'xxxxldef.ddf' and 'xxxxcel0.ddf'.    *\n"
    "        *   These files are two of 18 .ddf files        *\n"
    "\t*   that result after downloading and unzipping *\n"
    "        *   the SDTS DEM profile. Follow the prompts    *\n"
    "        *   to create the TGA file.                     *\n"
    "\t*                                               *\n"
    "\t*   This program was revised 7/15/01 to accept  *\n"
    "\t*   the new SDTS file format.  The program will *\n"
    "\t*   currently handle only the smaller           *\n"
    "\t*   (30m posting) SDTS DEM file. This file      *\n"
    "\t*   should be ~350KB in size.                   *\n"
    "\t*                                               *\n"
    "\t*************************************************\n"
    "\n"
    "  Press any key to continue\n";

const std::string ldef_prompt = "\n\nInput the SDTS ldef.ddf module.\n\n"
                                "\nThe correct file will look like 'xxxxldef.ddf'\n"
                                "\nNote 'el' not 'one'\n"
                                "...where the 'xxxx' part should be four digits.\n"
                                "Please type in the complete file name including the directory path\n"
                                "for example: c:\\7018ldef.ddf\n\n";

const std::string cel0_prompt = "\n\nInput the SDTS cel0.ddf module.\n\n"
                                "\nThe correct file will look like 'xxxxcel0.ddf'\n"
                                "\nNote 'zero' not 'oh'\n"
                                "...where the 'xxxx' part should be four digits.\n"
                                "Please type in the complete file name including the directory path\n"
                                "for example: c:\\7018cel0.ddf\n\n";

const std::string output_prompt = "\n\nInput the name of the output TGA file\n\n"
                                  "Please type in the complete file name including the directory path\n"
                                  "for example: a:\\outfile.tga\n\n";

// For the grid below: 2 rows of 3, extremes 400 and 100.
const std::string size_report = "\nnrows is:  2\nncols is:  3\n";
const std::string elevation_report = "\nmax_elevation is:  400\nmin_elevation is:  100\n\n"
                                     "elevrange is:  300\n"
                                     "\nColormap slope value: 53333.33203\n"
                                     "Colormap intercept value: -5333333.50000\n\n";
const std::string closing = "nrows is:  2\nncols is:  3\n"
                            "Press any key to continue\n"
                            "Done\n";

std::string cannot_open(const std::string& name) { return "**Cannot open" + name + "**\nPlease try again.\n\n"; }

// A folder with a small transfer in it.
struct Transfer {
    TempDir dir;
    Transfer()
    {
        write_file(dir / "0001ldef.ddf", sdts::layer_definition(2, 3));
        write_file(dir / "0001cel0.ddf",
                   sdts::cell_values({{100, 400, 250}, {-32767, 101, 300}}, sdts::Layout::leader_once));
        fs::create_directory(dir.path / "folder");
    }
};

} // namespace

TEST(Dialogue, GoldenTranscriptOfAPipedRun)
{
    Transfer t;
    Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), t.dir.path);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    const std::string transcript =
        banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt + closing;
    EXPECT_EQ(p.out, transcript);
    // Standard output is text: on Windows every line ends in CR LF.
    std::string written;
    for (char c : transcript)
        written += !posix_launcher && c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(p.raw_out, written);
    EXPECT_EQ(read_file(t.dir / "out.tga").size(), 18u + 3u * 6u);
}

// A missing file or folder, an empty answer, a folder and a name whose
// leading space is kept at each prompt: the message, the prompt again, and
// the run goes on normally with the next line. A script is told on standard
// error which name was refused and why.
TEST(Dialogue, RetryAtEachPrompt)
{
    struct Bad {
        std::string name, why;
    } bad_names[] = {{"missing.ddf", "No such file or directory"},
                     {"", "the name is empty"},
                     {"folder", "it is a folder"},
                     {" 0001ldef.ddf", "No such file or directory"},
                     // Cut at the NUL it would name another file (x.tga).
                     {std::string("x.tga\0y", 7), "the name holds a NUL byte, which no file name can"}};
    const char* whats[] = {"layer-definition module", "cell-values module", "output TGA file"};
    for (const auto& [any_bad, why] : bad_names) {
        for (int prompt = 0; prompt < 3; ++prompt) {
            if (prompt == 2 && any_bad[0] == ' ')
                continue; // as an output name it is simply a new file
            // An output name is missing when its folder is.
            std::string bad = prompt == 2 && any_bad == "missing.ddf" ? "missing/out.tga" : any_bad;
            SCOPED_TRACE("answer '" + bad + "' at prompt " + std::to_string(prompt));
            Transfer t;
            std::string names[3] = {"0001ldef.ddf", "0001cel0.ddf", "out.tga"};
            std::string blocks[3] = {ldef_prompt, cel0_prompt, output_prompt};
            std::string retried = blocks[prompt] + cannot_open(bad) + blocks[prompt];
            std::string input = "k";
            for (int i = 0; i < 3; ++i)
                input += (i == prompt ? bad + "\n" : "") + names[i] + "\n";
            input += "k";
            std::string expected = banner + (prompt == 0 ? retried : ldef_prompt) + size_report +
                                   (prompt == 1 ? retried : cel0_prompt) + elevation_report +
                                   (prompt == 2 ? retried : output_prompt) + closing;
            Program p = run_program(input, t.dir.path);
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_EQ(p.out, expected);
            EXPECT_EQ(p.err, "quorvel: cannot open " + bad + " as the " + whats[prompt] + ": " + why + "\n");
            EXPECT_TRUE(fs::is_regular_file(t.dir / "out.tga"));
        }
    }
}

// Names are whole lines, however long: nothing is cut off, nothing spills
// into the next answer.
TEST(Dialogue, LongNames)
{
    Transfer t;
    std::string name45 = std::string(33, 'l') + "0001ldef.ddf";
    ASSERT_EQ(name45.size(), 45u);
    fs::rename(t.dir / "0001ldef.ddf", t.dir / name45);
    // The names spelt out, not found by fs::relative: under Wine its
    // canonical walk over a path this long was seen to loop for ever.
    const fs::path inside = fs::path(std::string(150, 'a')) / std::string(150, 'b');
    fs::create_directory(t.dir.path / std::string(150, 'a'));
    fs::create_directory(t.dir.path / inside);
    fs::rename(t.dir / "0001cel0.ddf", t.dir.path / inside / "0001cel0.ddf");
    std::string cel0_name = (inside / "0001cel0.ddf").string();
    std::string out_name = (inside / (std::string(100, 'o') + ".tga")).string();
    ASSERT_GT(out_name.size(), 300u);

    Program p = run_program(answers(name45, cel0_name, out_name), t.dir.path);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt + closing);
    EXPECT_EQ(read_file(t.dir / out_name).size(), 18u + 18u);
}

// Names in any script, as a user's folders are named: the modules and the
// image in folders of Cyrillic, CJK and emoji names, given as UTF-8.
TEST(Dialogue, NamesInAnyScript)
{
    Transfer t;
    const std::string ldef = "Высоты/0001ldef.ddf", cel0 = "数据 🏔/0001cel0.ddf", image = "Ausgabe ✓/карта.tga";
    for (const char* folder : {"Высоты", "数据 🏔", "Ausgabe ✓"})
        fs::create_directories(path_of(t.dir / folder));
    fs::rename(t.dir.path / "0001ldef.ddf", path_of(t.dir / ldef));
    fs::rename(t.dir.path / "0001cel0.ddf", path_of(t.dir / cel0));
    Program p = run_program(answers(ldef, cel0, image), t.dir.path);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt + closing);
    EXPECT_EQ(read_file(t.dir / image).size(), 18u + 18u);
}

// The end of standard input at a prompt ends the run: status 1, one line on
// standard error, no image, no endless prompting.
TEST(Dialogue, EndOfInputAtEachPrompt)
{
    struct Case {
        std::string input, what;
        std::string refused = ""; // the lines about names refused before
    } cases[] = {
        {"", "layer-definition module"},
        {"k", "layer-definition module"},
        {"k\nmissing.ddf\n", "layer-definition module",
         "quorvel: cannot open  as the layer-definition module: the name is empty\n"
         "quorvel: cannot open missing.ddf as the layer-definition module: No such file or directory\n"},
        {"k0001ldef.ddf\n", "cell-values module"},
        {"k0001ldef.ddf\n0001cel0.ddf\n", "output TGA file"},
        {"k0001ldef.ddf\n0001cel0.ddf\nfolder\n", "output TGA file",
         "quorvel: cannot open folder as the output TGA file: it is a folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Transfer t;
        Program p = run_program(c.input, t.dir.path, Limits{unlimited, 10});
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, c.refused + "quorvel: standard input ended while waiting for the name of the " + c.what + "\n");
        EXPECT_FALSE(fs::exists(t.dir / "out.tga"));
    }
}

// An answer file written on Windows: \r\n is one key and ends a name without
// becoming part of it. The dialogue and the image are those of \n answers.
TEST(Dialogue, WindowsLineEnds)
{
    const std::string transcript =
        banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt + closing;
    struct Case {
        const char* name;
        std::string input, out, err;
    } cases[] = {
        {"blank lines for the keys", "\r\n0001ldef.ddf\r\n0001cel0.ddf\r\nout.tga\r\n\r\n", transcript, ""},
        {"letters for the keys", "k0001ldef.ddf\r\n0001cel0.ddf\r\nout.tga\r\nk", transcript, ""},
        {"a name refused, then the right one", "\r\nmissing.ddf\r\n0001ldef.ddf\r\n0001cel0.ddf\r\nout.tga\r\n\r\n",
         banner + ldef_prompt + cannot_open("missing.ddf") + ldef_prompt + size_report + cel0_prompt +
             elevation_report + output_prompt + closing,
         "quorvel: cannot open missing.ddf as the layer-definition module: No such file or directory\n"},
    };
    Transfer unix_answers;
    ASSERT_EQ(run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), unix_answers.dir.path).status, 0);
    const std::string image = read_file(unix_answers.dir / "out.tga");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        Program p = run_program(c.input, t.dir.path);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
        EXPECT_TRUE(read_file(t.dir / "out.tga") == image) << "not the image of the same answers with \\n";
        EXPECT_FALSE(fs::exists(t.dir / "out.tga\r"));
    }
}

// A script whose last line has no newline and no final key still converts.
TEST(Dialogue, LastLineWithoutNewline)
{
    Transfer t;
    Program p = run_program("k0001ldef.ddf\n0001cel0.ddf\nout.tga", t.dir.path);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt + closing);
    EXPECT_TRUE(fs::is_regular_file(t.dir / "out.tga"));
}

namespace {

// Links named `answer` in `dir` to `target`.
void symbolic_link(const fs::path& dir, const fs::path& target, const std::string& answer)
{
    fs::create_symlink(target, dir / answer);
}
void hard_link(const fs::path& dir, const fs::path& target, const std::string& answer)
{
    fs::create_hard_link(target, dir / answer);
}

} // namespace

// An output name that is one of the two modules, by any spelling or link, is
// refused like a name that cannot be opened; the module keeps its bytes and
// the next answer is the output file.
TEST(Dialogue, OutputNameThatIsAModuleIsAskedAgain)
{
    struct Case {
        const char* name;
        const char* module; // the file in dems/ that the answer names
        const char* what;
        std::string answer;
        void (*make)(const fs::path& dir, const fs::path& target, const std::string& answer);
    } cases[] = {
        {"its own name", "0001cel0.ddf", "cell-values", "dems/0001cel0.ddf", nullptr},
        {"its own name", "0001ldef.ddf", "layer-definition", "dems/0001ldef.ddf", nullptr},
        {"through ..", "0001cel0.ddf", "cell-values", "dems/../dems/0001cel0.ddf", nullptr},
        {"through ..", "0001ldef.ddf", "layer-definition", "dems/../dems/0001ldef.ddf", nullptr},
        {"a symbolic link", "0001cel0.ddf", "cell-values", "link.tga",
         symbolic_link},
        {"a symbolic link", "0001ldef.ddf", "layer-definition", "link.tga",
         symbolic_link},
        {"a hard link", "0001cel0.ddf", "cell-values", "hard.tga",
         hard_link},
        {"a hard link", "0001ldef.ddf", "layer-definition", "hard.tga",
         hard_link},
    };
    std::string not_made; // links this system cannot make
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " module through " + c.name);
        Transfer t;
        fs::create_directory(t.dir.path / "dems");
        for (const char* module : {"0001ldef.ddf", "0001cel0.ddf"})
            fs::rename(t.dir.path / module, t.dir.path / "dems" / module);
        fs::path module = t.dir.path / "dems" / c.module;
        try {
            if (c.make)
                c.make(t.dir.path, module, c.answer);
        } catch (const fs::filesystem_error& e) {
            not_made += std::string(not_made.empty() ? "" : "; ") + c.name + ": " + e.code().message();
            continue;
        }
        const std::string ldef = read_file(t.dir / "dems/0001ldef.ddf");
        const std::string cel0 = read_file(t.dir / "dems/0001cel0.ddf");

        Program p = run_program("kdems/0001ldef.ddf\ndems/0001cel0.ddf\n" + c.answer + "\nout.tga\nk", t.dir.path);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(read_file(t.dir / "dems/0001ldef.ddf"), ldef);
        EXPECT_EQ(read_file(t.dir / "dems/0001cel0.ddf"), cel0);
        EXPECT_EQ(p.out, banner + ldef_prompt + size_report + cel0_prompt + elevation_report + output_prompt +
                             cannot_open(c.answer) + output_prompt + closing);
        EXPECT_EQ(p.err, "quorvel: cannot open " + c.answer + " as the output TGA file: it is the " + c.what +
                             " module being converted\n");
        EXPECT_EQ(read_file(t.dir / "out.tga").size(), 18u + 3u * 6u);
    }
    if (!not_made.empty())
        GTEST_SKIP() << "the other cases passed; these links cannot be made here (" << not_made << ")";
}
