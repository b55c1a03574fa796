// The command line: `quorvel [OPTIONS] TRANSFER...`, run as a script runs it,
// over transfers made here as folders, catalogue modules and tar archives.
#include "cli/command_line.h"
#include "output/formats.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <cstdlib>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#endif

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

namespace {

#if defined(QUORVEL_ARCHIVES)
constexpr bool built_with_archives = true;
#else
constexpr bool built_with_archives = false;
#endif

// "t3" and the like. (Appended: g++ 12 warns wrongly about a literal + a
// temporary string.)
std::string numbered(const char* stem, int n)
{
    std::string name = stem;
    name += std::to_string(n);
    return name;
}

sdts::Rows rows_of(int nrows, int ncols, int seed)
{
    return sdts::make_rows(nrows, ncols, [seed](int i, int j) { return 100 + seed * 7 + 3 * i - j; });
}

// A transfer's module files, named as `prefix` + ldef.ddf / cel0.ddf in the
// given case, and the catalogue naming them in upper case when asked.
struct Modules {
    std::string ldef, cel0;
};
Modules modules_of(int nrows, int ncols, int seed)
{
    return {sdts::layer_definition(nrows, ncols), sdts::cell_values(rows_of(nrows, ncols, seed), Layout::leader_once)};
}

// The modules that place a transfer of rows x columns 30 m cells in NAD27 /
// UTM zone 16N, for its sidecars.
void place_transfer(const fs::path& folder, const std::string& prefix, int rows, int columns)
{
    write_file((folder / (prefix + "iref.ddf")).string(), sdts::internal_reference(30));
    write_file((folder / (prefix + "xref.ddf")).string(), sdts::external_reference("UTM", "NAS", "16"));
    write_file((folder / (prefix + "rsdf.ddf")).string(), sdts::raster_definition(rows, columns, 600015, 5000000));
}

void write_transfer(const fs::path& folder, const std::string& prefix, const Modules& m, bool with_catalogue,
                    bool upper_case_files = false)
{
    fs::create_directories(folder);
    const std::string ldef = prefix + (upper_case_files ? "LDEF.DDF" : "ldef.ddf");
    const std::string cel0 = prefix + (upper_case_files ? "CEL0.DDF" : "cel0.ddf");
    write_file(name_of(folder / ldef), m.ldef);
    write_file(name_of(folder / cel0), m.cel0);
    if (with_catalogue)
        write_file(name_of(folder / (prefix + "catd.ddf")),
                   sdts::catalogue({{"IDEN", prefix + "IDEN.DDF"},
                                    {"LDEF", prefix + "LDEF.DDF"},
                                    {"CEL0", prefix + "CEL0.DDF"}}));
}

// The image the dialogue writes for these modules.
std::string dialogue_image(const Modules& m)
{
    TempDir dir;
    write_file(dir / "l.ddf", m.ldef);
    write_file(dir / "c.ddf", m.cel0);
    Program p = run_program(answers("l.ddf", "c.ddf", "i.tga"), dir.path);
    EXPECT_EQ(p.status, 0) << p.err;
    return read_file(dir / "i.tga");
}

// A gzip-compressed copy of `file`, made with the system's gzip; false
// where there is none.
bool gzip(const std::string& file, const std::string& compressed)
{
#if defined(_WIN32)
    (void)file, (void)compressed;
    return false;
#else
    std::string command = "gzip -c '" + file + "' > '" + compressed + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
#endif
}

// The lines of a program's output, without their newlines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char ch : text)
        if (ch == '\n')
            lines.push_back(line), line.clear();
        else
            line += ch;
    return lines;
}

std::set<std::string> files_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code absent;
    for (const auto& e : fs::recursive_directory_iterator(folder, absent))
        names.insert(fs::relative(e.path(), folder).generic_string());
    return names;
}

} // namespace

// One table of command lines: arguments, exit status, standard error, the
// files the run leaves in its folder.
TEST(CommandLine, EachLineEndsAsItShould)
{
    TempDir dir;
    const Modules small = modules_of(6, 5, 1), real_size = modules_of(12, 9, 2);
    write_transfer(dir.path / "good", "0001", small, false);
    write_transfer(dir.path / "also_0001", "0001", modules_of(6, 5, 3), false);
    // A copy of a transfer, byte for byte, and in a zip-like tar beside it;
    // and a folder as macOS leaves it on a stick, AppleDouble files and all.
    write_transfer(dir.path / "copy_of_good", "0001", small, false);
    write_transfer(dir.path / "from_a_mac", "0006", small, true);
    for (const char* clutter : {"._0006CATD.DDF", "._0006ldef.ddf", ".DS_Store", "Thumbs.db", "desktop.ini"})
        write_file(dir / (std::string("from_a_mac/") + clutter), "\0\5\26\7 Mac OS X        ");
    write_transfer(dir.path / "cat", "1107", real_size, true);
    // A catalogue whose names differ in case from the files.
    write_transfer(dir.path / "cased", "2201", small, true, true);
    fs::create_directories(dir.path / "empty");
    write_transfer(dir.path / "two", "0001", small, false);
    write_file(dir / "two/0002ldef.ddf", small.ldef);
    write_transfer(dir.path / "bad", "0003", {small.ldef, small.cel0.substr(0, 200)}, false);
    write_transfer(dir.path / "catmiss", "0004", small, true);
    fs::remove(dir.path / "catmiss" / "0004cel0.ddf");
    // The same files under other names: another transfer, another image.
    fs::create_directories(dir.path / "linked");
    fs::create_hard_link(dir.path / "good" / "0001ldef.ddf", dir.path / "linked" / "0009ldef.ddf");
    fs::create_hard_link(dir.path / "good" / "0001cel0.ddf", dir.path / "linked" / "0009cel0.ddf");
    write_transfer(dir.path / "two_transfers", "0007", small, true);
    write_transfer(dir.path / "two_transfers", "0008", small, true);
    write_file(dir / "notes.txt", "These are not modules.\n");
    write_file(dir / "a_file", "x");
    write_file(dir / "old.tga", std::string(18, '\0'));
    write_file(dir / "old.png.aux.xml", "<PAMDataset/>\n");
    write_transfer(dir.path / "-weird", "0001", small, false);
    write_transfer(dir.path / "big", "0007", small, true);
    write_transfer(dir.path / "mixed", "1107", real_size, true);
    write_transfer(dir.path / "mixed", "0008", small, false);
    write_file(dir / "big/0007catd.ddf", read_file(dir / "big/0007catd.ddf") + std::string(1 << 20, ' '));
    write_transfer(dir.path / "no_rows", "0010", {sdts::layer_definition(0, 3), sdts::cell_values({}, Layout::leader_once)},
                   false);
    write_file(dir / "plain.tar", sdts::tar_archive({{"0005/0005LDEF.DDF", small.ldef}, {"0005/0005CEL0.DDF", small.cel0}}));
    // The parent folder of downloads: two transfer folders (one through its
    // catalogue), an archive, and what is none (a folder of notes, a text).
    write_transfer(dir.path / "downloads" / "0001", "0001", small, false);
    write_transfer(dir.path / "downloads" / "1107", "1107", real_size, true);
    fs::remove(dir.path / "downloads" / "1107" / "1107ldef.ddf");
    write_file(dir / "downloads/0005.tar", read_file(dir / "plain.tar"));
    fs::create_directories(dir.path / "downloads" / "notes");
    write_file(dir / "downloads/notes/read.me", "x");
    write_file(dir / "downloads/list.txt", "0001\n1107\n");
    write_transfer(dir.path / "one_download" / "0001", "0001", small, false);
    const std::string archive_refused = "this build reads transfer folders; unpack the archive first";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;                // standard error exactly
        std::set<std::string> made = {}; // files the run adds
        std::string out = "";            // standard output exactly, when not the images made
    };
    const std::string usage = " (see quorvel --help)\n", after_dashes = " (a name that starts with '-' goes after --)";
    std::vector<Case> cases = {
        {"one folder", {"good"}, 0, "", {"0001.tga"}, "0001.tga\n"},
        {"one folder into a file", {"-o", "one.tga", "good"}, 0, "", {"one.tga"}, "one.tga\n"},
        {"one folder into a new folder", {"-o", "imgs/", "good"}, 0, "", {"imgs", "imgs/0001.tga"}},
        {"catalogue folder", {"-o", "out", "cat"}, 0, "", {"out", "out/1107.tga"}},
        {"catalogue file", {"-o", "out", "cat/1107catd.ddf"}, 0, "", {"out", "out/1107.tga"}},
        {"catalogue names in another case", {"-o", "out", "cased"}, 0, "", {"out", "out/2201.tga"}},
        {"several, quiet", {"-q", "-o", "out", "good", "cat"}, 0, "", {"out", "out/0001.tga", "out/1107.tga"}, ""},
        {"options after the transfers", {"good", "-j", "1", "-q"}, 0, "", {"0001.tga"}, ""},
        {"a folder without modules", {"empty"}, 1,
         "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n"},
        {"two candidates", {"two"}, 1,
         "quorvel: two: two layer-definition modules, 0001ldef.ddf and 0002ldef.ddf\n"},
        {"a damaged module", {"bad"}, 1,
         "quorvel: bad: " + (fs::path("bad") / "0003cel0.ddf").string() + ": the cell-values module ends in row 1 of 6\n"},
        {"a catalogue naming a missing file", {"catmiss"}, 1,
         "quorvel: catmiss: 0004catd.ddf names 0004CEL0.DDF, which is not in the transfer\n"},
        {"a name that is nothing", {"missing"}, 1, "quorvel: missing: No such file or directory\n"},
        {"a text file", {"notes.txt"}, 1,
         "quorvel: notes.txt: not a transfer (a TRANSFER is a folder of a transfer's modules, one of its module files, "
         "or an archive of it)\n"},
        {"an image of an earlier run", {"-j", "1", "old.tga", "old.png.aux.xml"}, 1,
         "quorvel: old.tga: an image, not a transfer\nquorvel: old.png.aux.xml: an image's sidecar, not a transfer\n"},
        {"module files as the transfer's names", {"good/0001ldef.ddf", "good/0001cel0.ddf"}, 0, "", {"0001.tga"},
         "0001.tga\n"},
        {"a module file among two transfers' modules", {"two/0001cel0.ddf"}, 0, "", {"0001.tga"}, "0001.tga\n"},
        {"a module file beside its catalogue", {"cat/1107ldef.ddf", "cat"}, 0, "", {"1107.tga"}, "1107.tga\n"},
        {"module files of two transfers in one folder, one with a catalogue",
         {"-j", "1", "mixed/0008cel0.ddf", "mixed/1107cel0.ddf"}, 0, "", {"0008.tga", "1107.tga"},
         "0008.tga\n1107.tga\n"},
        {"a catalogue module larger than any", {"-j", "1", "big", "big/0007catd.ddf"}, 1,
         "quorvel: big: 0007catd.ddf is larger than any catalogue module (1 MiB)\n"
         "quorvel: big/0007catd.ddf: larger than any catalogue module (1 MiB)\n"},
        {"one bad among good ones", {"-o", "out", "good", "empty", "cat"}, 1,
         "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n",
         {"out", "out/0001.tga", "out/1107.tga"}},
        {"two transfers, one image name: both fail, the others go on", {"-j", "1", "-o", "out", "good", "also_0001", "cat"}, 1,
         "quorvel: good: its image " + (fs::path("out") / "0001.tga").string() + " would also be written by also_0001\n"
         "quorvel: also_0001: its image " + (fs::path("out") / "0001.tga").string() + " would also be written by good\n",
         {"out", "out/1107.tga"}},
        {"a folder named twice, and through its catalogue", {"good", "good", "./good/"}, 0, "", {"0001.tga"}, "0001.tga\n"},
        {"two copies of one transfer: once, under the first name", {"-v", "good", "copy_of_good"}, 0,
         "quorvel: good: 1 copy of it skipped: copy_of_good\n1 converted, 0 failed\n", {"0001.tga"}, "0001.tga\n"},
        {"a copy named twice: both copies of the first", {"-v", "-j", "1", "good", "copy_of_good", "./copy_of_good/"}, 0,
         "quorvel: good: 2 copies of it skipped: copy_of_good and ./copy_of_good/\n1 converted, 0 failed\n",
         {"0001.tga"}, "0001.tga\n"},
        {"copies said with -v only", {"good", "copy_of_good"}, 0, "", {"0001.tga"}, "0001.tga\n"},
        {"the parent folder of transfers", {"-o", "out", "downloads"}, 1,
         "quorvel: downloads: a folder of 3 transfers, not the modules of one; give " + (fs::path("downloads") / "*").string() +
             " to convert each\n"},
        {"the parent folder of one transfer", {"one_download/"}, 1,
         "quorvel: one_download/: a folder of 1 transfer, not the modules of one; give " +
             (fs::path("one_download/") / "*").string() + " to convert each\n"},
        {"an image's name after the modules, as the dialogue takes it",
         {"good/0001ldef.ddf", "good/0001cel0.ddf", "mine.tga"}, 2,
         "quorvel: mine.tga: no such transfer; -o names the output" + usage},
        {"an output folder made for a transfer that fails", {"-o", "made/deeper", "empty"}, 1,
         "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n"},
        {"a folder with a desktop's clutter", {"from_a_mac"}, 0, "", {"0006.tga"}, "0006.tga\n"},
        {"scratch output, not put on the disk", {"-j", "1", "--no-sync", "-o", "scratch", "good", "cat"}, 0, "",
         {"scratch", "scratch/0001.tga", "scratch/1107.tga"},
         (fs::path("scratch") / "0001.tga").string() + "\n" + (fs::path("scratch") / "1107.tga").string() + "\n"},
        {"--no-sync takes no value", {"--no-sync=1", "good"}, 2, "quorvel: option '--no-sync' doesn't allow an argument" + usage},
        {"a folder of two transfers", {"-o", "out", "two_transfers"}, 1,
         "quorvel: two_transfers: two catalogue modules, 0007catd.ddf and 0008catd.ddf (name one: " +
             (fs::path("two_transfers") / "0007catd.ddf").string() + ")\n"},
        {"a folder and its catalogue module", {"cat", "cat/1107catd.ddf"}, 0, "", {"1107.tga"}, "1107.tga\n"},
        {"hard links to another transfer's modules", {"-j", "1", "good", "linked"}, 0, "", {"0001.tga", "0009.tga"},
         "0001.tga\n0009.tga\n"},
        {"an image over an input", {"-o", "good/0001ldef.ddf", "good"}, 2,
         "quorvel: -o good/0001ldef.ddf is a file that is not a .tga image; name a folder, or an image file "
         "ending in .tga" + usage},
        {"an image over the catalogue module", {"-o", "cat/1107catd.ddf", "cat"}, 2,
         "quorvel: -o cat/1107catd.ddf is a file that is not a .tga image; name a folder, or an image file "
         "ending in .tga" + usage},
        {"an existing file of the user's", {"-o", "notes.txt", "good"}, 2,
         "quorvel: -o notes.txt is a file that is not a .tga image; name a folder, or an image file ending in .tga" +
             usage},
        {"-o naming a heightmap", {"-o", "h.png", "good"}, 0, "", {"h.png"}, "h.png\n"},
        {"-o naming raw heights, in capitals", {"-o", "H.R16", "good"}, 0, "", {"H.R16"}, "H.R16\n"},
        {"-o contradicting -f", {"-f", "r16", "-o", "h.png", "good"}, 2,
         "quorvel: -o h.png names a png16 image, but -f says r16" + usage},
        {"listed with a NUL", {"-0", "good"}, 0, "", {"0001.tga"}, std::string("0001.tga\0", 9)},
        {"a PNG heightmap", {"-f", "png16", "good"}, 0, "", {"0001.png"}, "0001.png\n"},
        {"raw heights into a file", {"--format=r16", "-o", "h.r16", "good"}, 0, "", {"h.r16"}, "h.r16\n"},
        {"a sidecar for a transfer that has no place", {"-g", "-f", "png16", "good"}, 0,
         "quorvel: good: no georeferencing sidecar was written: the transfer has no IREF module\n", {"0001.png"},
         "0001.png\n"},
        {"a range that clamps", {"-f", "r16", "-r", "100:105", "good"}, 0,
         "quorvel: good: 27 samples outside the range 100:105 were clamped\n", {"0001.r16"}, "0001.r16\n"},
        {"an unknown format", {"-f", "jpeg", "good"}, 2, "quorvel: -f takes tga, png16, r16, tif, preview, terrarium or terrain-rgb, not 'jpeg'" + usage},
        {"a GeoTIFF of a transfer that has no place", {"-f", "tif", "good"}, 0,
         "quorvel: good: the image holds no georeference: the transfer has no IREF module\n", {"0001.tif"},
         "0001.tif\n"},
        {"-o naming a GeoTIFF, -g writing no sidecar for it", {"-g", "-o", "h.TIF", "cat"}, 0,
         "quorvel: cat: the image holds no georeference: the transfer has no IREF module\n", {"h.TIF"}, "h.TIF\n"},
        {"a grid of no cells, which a GeoTIFF or PNG cannot hold", {"-j", "1", "-f", "tif", "no_rows"}, 1,
         "quorvel: no_rows: the grid has no cells (0 rows of 3 columns), and a tif image holds at least one\n"},
        {"a grid of no cells as a TGA, as the dialogue writes it", {"no_rows"}, 0, "", {"0010.tga"}, "0010.tga\n"},
        {"a range for a GeoTIFF", {"-f", "tif", "-r", "100:200", "good"}, 2,
         "quorvel: -r maps heights onto an image's values, but tif holds the heights as they are" + usage},
        {"one range over all, into a GeoTIFF named by -o", {"--range=all", "-o", "h.tif", "good"}, 2,
         "quorvel: -r maps heights onto an image's values, but tif holds the heights as they are" + usage},
        {"-o naming a GeoTIFF, -f another format", {"-f", "png16", "-o", "h.tif", "good"}, 2,
         "quorvel: -o h.tif names a tif image, but -f says png16" + usage},
        {"an empty range", {"--range=5:5", "good"}, 2,
         "quorvel: -r takes LOW:HIGH in metres with LOW below HIGH, or all, not '5:5'" + usage},
        {"a range of words", {"-r", "a:b", "good"}, 2,
         "quorvel: -r takes LOW:HIGH in metres with LOW below HIGH, or all, not 'a:b'" + usage},
        {"a range upside down", {"-r", "500:100", "good"}, 2,
         "quorvel: -r takes LOW:HIGH in metres with LOW below HIGH, or all, not '500:100'" + usage},
        {"a tar archive", {"-o", "out", "plain.tar"}, built_with_archives ? 0 : 1,
         built_with_archives ? "" : "quorvel: plain.tar: " + archive_refused + "\n",
         built_with_archives ? std::set<std::string>{"out", "out/0005.tga"} : std::set<std::string>{}},
        {"help", {"--help"}, 0, "", {}, "(usage)"},
        {"version", {"--version"}, 0, "", {}, "quorvel " QUORVEL_VERSION "\n"},
        {"an unknown option", {"-x", "good"}, 2, "quorvel: unknown option '-x'" + after_dashes + usage},
        {"an unknown long option", {"--frobnicate", "good"}, 2, "quorvel: unknown option '--frobnicate'" + after_dashes + usage},
        {"a name that starts with '-'", {"-weird"}, 2, "quorvel: unknown option '-w'" + after_dashes + usage},
        {"that name after --", {"--", "-weird"}, 0, "", {"0001.tga"}, "0001.tga\n"},
        {"a value for an option that takes none", {"--quiet=1", "good"}, 2,
         "quorvel: option '--quiet' doesn't allow an argument" + usage},
        {"an abbreviated one", {"--he=x"}, 2, "quorvel: option '--help' doesn't allow an argument" + usage},
        {"-o without its value", {"good", "-o"}, 2, "quorvel: option '-o' needs a value" + usage},
        {"-j of nothing", {"-j", "0", "good"}, 2,
         "quorvel: -j takes a number of transfers from 1 to 1024, not '0'" + usage},
        {"no transfer", {"-q"}, 2, "quorvel: no TRANSFER given" + usage},
        {"-o a file with several", {"-o", "a_file", "good", "cat"}, 2,
         "quorvel: -o a_file names a file; with several transfers it must name a folder" + usage},
        {"-o an image name with several", {"-o", "two.png", "good", "cat"}, 2,
         "quorvel: -o two.png names a file; with several transfers it must name a folder" + usage},
        {"-o an image in folders still to be made", {"-o", "nested/deep/x.tga", "good"}, 0, "",
         {"nested", "nested/deep", "nested/deep/x.tga"}, "nested/deep/x.tga\n"},
    };
    const std::set<std::string> before = files_in(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p = run_program("", dir.path, {}, c.args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.err, c.err);
        std::set<std::string> made;
        for (const std::string& f : files_in(dir.path))
            if (!before.count(f))
                made.insert(f);
        EXPECT_EQ(made, c.made);
        if (c.out == "(usage)") {
            EXPECT_EQ(p.out.rfind("Usage: quorvel\n       quorvel [OPTIONS] TRANSFER...\n", 0), 0u) << p.out;
        } else if (!c.out.empty() || c.made.empty() || c.args[0] == "-q" || c.args.back() == "-q") {
            EXPECT_EQ(p.out, c.out);
        } else {
            // One line per image written, naming it.
            std::set<std::string> lines;
            for (const std::string& line : lines_of(p.out))
                lines.insert(fs::path(line).lexically_normal().generic_string());
            std::set<std::string> images;
            for (const std::string& f : made)
                if (f.size() > 4 && f.substr(f.size() - 4) == ".tga")
                    images.insert(f);
            EXPECT_EQ(lines, images) << p.out;
        }
        for (const std::string& f : made)
            fs::remove_all(dir.path / f);
    }
}

// A batch of good transfers as folders, catalogue modules and archives, with
// a bad one among them: each image is the dialogue's, byte for byte, however
// many run at once; the bad one is named and counted.
TEST(CommandLine, BatchImagesAreTheDialoguesWhateverTheJobs)
{
    TempDir dir;
    std::vector<std::string> transfers;
    std::map<std::string, std::string> expected; // image name -> bytes
    for (int k = 0; k < 12; ++k) {
        const std::string prefix = std::to_string(3000 + k);
        const Modules m = modules_of(20 + k, 15 + 2 * k, k);
        expected[prefix + ".tga"] = dialogue_image(m);
        const fs::path folder = dir.path / ("t" + prefix);
        switch (k % 3) {
        case 0: // a folder
            write_transfer(folder, prefix, m, false);
            transfers.push_back(folder.string());
            break;
        case 1: // a catalogue module
            write_transfer(folder, prefix, m, true, true);
            transfers.push_back((folder / (prefix + "catd.ddf")).string());
            break;
        default: { // an archive, as USGS names them
            const std::string tar = (dir.path / (prefix + ".DEM.SDTS.TAR")).string();
            write_file(tar, sdts::tar_archive({{prefix + "CATD.DDF", sdts::catalogue({{"LDEF", prefix + "LDEF.DDF"},
                                                                                      {"CEL0", prefix + "CEL0.DDF"}})},
                                               {prefix + "LDEF.DDF", m.ldef},
                                               {prefix + "CEL0.DDF", m.cel0}}));
            std::string gz = tar + ".GZ";
            transfers.push_back(gzip(tar, gz) ? gz : tar);
            if (!built_with_archives)
                expected.erase(prefix + ".tga");
        }
        }
    }
    write_transfer(dir.path / "broken", "0666", {sdts::layer_definition(9, 9), "not a module"}, false);
    transfers.insert(transfers.begin() + 5, (dir.path / "broken").string());

    std::map<std::string, std::string> images_of_jobs[2];
    for (int j : {1, 8}) {
        SCOPED_TRACE("-j " + std::to_string(j));
        const fs::path out = dir.path / numbered("out", j);
        std::vector<std::string> args = {"-j", std::to_string(j), "-o", out.string()};
        args.insert(args.end(), transfers.begin(), transfers.end());
        Program p = run_program("", dir.path, {}, args);
        EXPECT_EQ(p.status, 1);
        std::string expected_err = "quorvel: " + (dir.path / "broken").string() + ": " +
                                   (dir.path / "broken" / "0666cel0.ddf").string() +
                                   ": the cell-values module ends inside its data descriptive record\n";
        if (!built_with_archives)
            for (const std::string& t : transfers)
                if (t.find(".DEM.SDTS.TAR") != std::string::npos)
                    expected_err += "quorvel: " + t + ": this build reads transfer folders; unpack the archive first\n";
        // Lines come in the order the transfers end; compare them as a set.
        auto lines = [](const std::string& text) {
            std::vector<std::string> all = lines_of(text);
            return std::multiset<std::string>(all.begin(), all.end());
        };
        EXPECT_EQ(lines(p.err), lines(expected_err));
        std::multiset<std::string> written;
        for (const auto& [name, bytes] : expected)
            written.insert((out / name).string());
        EXPECT_EQ(lines(p.out), written);
        auto& images = images_of_jobs[j == 8];
        for (const std::string& name : files_in(out))
            images[name] = read_file((out / name).string());
        EXPECT_EQ(images.size(), expected.size());
        for (const auto& [name, bytes] : expected)
            EXPECT_TRUE(images[name] == bytes) << name << " differs from the dialogue's image";
    }
    EXPECT_TRUE(images_of_jobs[0] == images_of_jobs[1]) << "-j 1 and -j 8 wrote different images";
}

// An archive's member names are keys, never paths: members named ../x or
// /abs/x put nothing outside the output folder.
TEST(CommandLine, ArchiveMemberNamesNeverBecomePaths)
{
    if (!built_with_archives)
        GTEST_SKIP() << "built without the archive library (libarchive not found at configure time)";
    TempDir dir;
    const Modules m = modules_of(7, 6, 3);
    fs::create_directories(dir.path / "inside" / "out");
    const std::string abs_dir = (dir.path / "abs").generic_string();
    write_file(dir / "inside/evil.tar", sdts::tar_archive({{"../0007LDEF.DDF", m.ldef},
                                                            {abs_dir.substr(0, 1) == "/" ? abs_dir + "/0007CEL0.DDF"
                                                                                         : "/x/0007CEL0.DDF",
                                                             m.cel0}}));
    const std::set<std::string> before = files_in(dir.path);
    Program p = run_program("", dir.path / "inside", {}, {"-o", "out", "evil.tar"});
    EXPECT_EQ(p.status, 0) << p.err;
    std::set<std::string> added;
    for (const std::string& f : files_in(dir.path))
        if (!before.count(f))
            added.insert(f);
    EXPECT_EQ(added, std::set<std::string>{"inside/out/0007.tga"});
    EXPECT_TRUE(read_file(dir / "inside/out/0007.tga") == dialogue_image(m));
}

// Batches set up to lose or corrupt a file: links from the output folder to
// the run's inputs, names that differ only in case, control characters in
// names. Every input is unchanged afterwards, every image that was written
// is the dialogue's, and each refusal is one line.
TEST(CommandLine, HostileBatchesLoseNothing)
{
    const Modules a = modules_of(6, 5, 1), b = modules_of(7, 4, 2);
    const std::string image_a = dialogue_image(a), image_b = dialogue_image(b);
    auto in_out = [](const char* name) { return (fs::path("out") / name).string(); };
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> set_up;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::map<std::string, const std::string*> images; // written, and what each must be
        std::string out = "(the images)";
        bool posix_only = false;
    };
    const std::string over_an_input = " would be written over an input of this run\n";
    auto placed = [](const fs::path& folder) { // a transfer that gets sidecars
        fs::create_directories(folder);
        for (const auto& [name, bytes] :
             sdts::placed_transfer("3333", sdts::make_rows(5, 4, [](int i, int j) { return 100 + i + j; }), 500015, 4000015))
            write_file((folder / name).string(), bytes);
    };
    std::vector<Case> cases = {
        {"a symbolic link to an input", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink(d.path / "A" / "1111cel0.ddf", d.path / "out" / "2222.tga");
         }, {"-o", "out", "A", "B"}, 1, "quorvel: B: the image " + in_out("2222.tga") + over_an_input,
         {{in_out("1111.tga"), &image_a}}, "(the images)", true},
        {"a hard link to an input", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_hard_link(d.path / "A" / "1111ldef.ddf", d.path / "out" / "2222.tga");
         }, {"-o", "out", "A", "B"}, 1, "quorvel: B: the image " + in_out("2222.tga") + over_an_input,
         {{in_out("1111.tga"), &image_a}}},
        {"a link to a catalogue module", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("../B/2222catd.ddf", d.path / "out" / "2222.tga");
         }, {"-o", "out", "B"}, 1, "quorvel: B: the image " + in_out("2222.tga") + over_an_input, {}, "", true},
        // A sidecar's name reaches what the image's does: every name of the
        // set is checked, with -g and without (an old sidecar is removed).
        {"a sidecar linked to the cell-values module", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("../A/1111cel0.ddf", d.path / "out" / "1111.tga.aux.xml");
         }, {"-g", "-o", "out", "A"}, 1, "quorvel: A: the sidecar " + in_out("1111.tga.aux.xml") + over_an_input,
         {}, "", true},
        {"the same without -g", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("../A/1111cel0.ddf", d.path / "out" / "1111.tga.aux.xml");
         }, {"-o", "out", "A"}, 1, "quorvel: A: the sidecar " + in_out("1111.tga.aux.xml") + over_an_input,
         {}, "", true},
        {"a raw header hard-linked to the layer definition", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_hard_link(d.path / "A" / "1111ldef.ddf", d.path / "out" / "1111.hdr");
         }, {"-g", "-f", "r16", "-o", "out", "A"}, 1, "quorvel: A: the sidecar " + in_out("1111.hdr") + over_an_input,
         {}},
        {"a sidecar linked to an input archive", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("../2222.tar", d.path / "out" / "2222.png.aux.xml");
         }, {"-g", "-f", "png16", "-o", "out", "2222.tar"}, 1,
         built_with_archives ? "quorvel: 2222.tar: the sidecar " + in_out("2222.png.aux.xml") + over_an_input
                             : "quorvel: 2222.tar: this build reads transfer folders; unpack the archive first\n",
         {}, "", true},
        {"a sidecar linked to its own image", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("1111.r16", d.path / "out" / "1111.r16.aux.xml");
         }, {"-g", "-f", "r16", "-o", "out", "A"}, 1,
         "quorvel: A: the sidecar " + in_out("1111.r16.aux.xml") + " would be written over its image " +
             in_out("1111.r16") + "\n",
         {}, "", true},
        {"a sidecar linked to another transfer's image", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_symlink("2222.tga", d.path / "out" / "1111.tga.aux.xml");
         }, {"-j", "1", "-g", "-o", "out", "A", "B"}, 1,
         "quorvel: A: its sidecar " + in_out("1111.tga.aux.xml") + " would also be written by B\n"
         "quorvel: B: its image " + in_out("2222.tga") + " would also be written by A\n",
         {}, "", true},
        // A link named as a sidecar, to a file outside the run (a folder of
        // downloads may hold one): replaced by the sidecar, the file it
        // leads to untouched (every file outside out/ is checked below).
        {"a sidecar linked to a file outside the run", [&](const TempDir& d) {
             placed(d.path / "P");
             fs::create_directories(d.path / "out");
             write_file(d / "notes.txt", "kept as it is\n");
             fs::create_symlink("../notes.txt", d.path / "out" / "3333.tga.aux.xml");
         }, {"-g", "-o", "out", "P"}, 0, "", {}, in_out("3333.tga") + "\n", true},
        {"a raw image's sidecars linked outside the run", [&](const TempDir& d) {
             placed(d.path / "P");
             fs::create_directories(d.path / "out");
             write_file(d / "notes.txt", "kept as it is\n");
             write_file(d / "header.txt", "kept as it is too\n");
             fs::create_symlink("../notes.txt", d.path / "out" / "3333.r16.aux.xml");
             fs::create_symlink(d.path / "header.txt", d.path / "out" / "3333.hdr");
         }, {"-g", "-f", "r16", "-o", "out", "P"}, 0, "", {}, in_out("3333.r16") + "\n", true},
        {"an archive reached through a hard link", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_hard_link(d.path / "2222.tar", d.path / "out" / "2222.tga");
         }, {"-o", "out", "2222.tar"}, 1,
         built_with_archives ? "quorvel: 2222.tar: the image " + in_out("2222.tga") + over_an_input
                             : "quorvel: 2222.tar: this build reads transfer folders; unpack the archive first\n",
         {}},
        {"a FIFO as an image's name", [](const TempDir& d) {
#if !defined(_WIN32)
             fs::create_directories(d.path / "out");
             mkfifo((d / "out/2222.tga").c_str(), 0644);
#else
             (void)d;
#endif
         }, {"-o", "out", "A", "B"}, 1, "quorvel: B: the image " + in_out("2222.tga") + " is not a regular file\n",
         {{in_out("1111.tga"), &image_a}}, "(the images)", true},
        // A mosaic's image that cannot be written is the mosaic's fault,
        // said once, not each transfer's.
        {"a FIFO as a mosaic's name", [](const TempDir& d) {
#if !defined(_WIN32)
             fs::create_directories(d.path / "out");
             mkfifo((d / "out/m.tga").c_str(), 0644);
#else
             (void)d;
#endif
         }, {"-m", "out/m.tga", "A", "B"}, 1,
         "quorvel: out/m.tga was not written: the image out/m.tga is not a regular file\n",
         {}, "", true},
        {"a mosaic over one of its inputs", [](const TempDir& d) {
             fs::create_directories(d.path / "out");
             fs::create_hard_link(d.path / "A" / "1111ldef.ddf", d.path / "out" / "m.tga");
         }, {"-m", "out/m.tga", "A", "B"}, 1,
         "quorvel: out/m.tga was not written: the image out/m.tga" + over_an_input, {}, ""}, // the name as given
        {"standard output as the image", {}, {"-o", "/dev/stdout", "A"}, 1,
         "quorvel: A: the image /dev/stdout would be written over this run's standard output\n", {}, "", true},
        {"names that differ only in case", [&](const TempDir& d) {
             write_transfer(d.path / "X", "ab12", a, false, true);
             write_transfer(d.path / "Y", "AB12", b, false, false);
         }, {"-j", "1", "-o", "out", "X", "Y", "A"}, 1,
         "quorvel: X: its image " + in_out("ab12.tga") + " would also be written by Y\n"
         "quorvel: Y: its image " + in_out("AB12.tga") + " would also be written by X\n",
         {{in_out("1111.tga"), &image_a}}},
        {"a newline in the output folder's name", {}, {"-o", "new\nline", "A"}, 0, "",
         {{"new\nline/1111.tga", &image_a}}, "new\\nline/1111.tga\n", true},
        {"the same, listed with a NUL", {}, {"-0", "-o", "new\nline", "A"}, 0, "",
         {{"new\nline/1111.tga", &image_a}}, std::string("new\nline/1111.tga\0", 18), true},
        {"a catalogue naming a file with an escape sequence", [&](const TempDir& d) {
             write_transfer(d.path / "E", "5555", a, false);
             write_file(d / "E/5555catd.ddf", sdts::catalogue({{"LDEF", "5555LDEF.DDF"}, {"CEL0", "5555\x1b[2JCEL0.DDF"}}));
         }, {"E"}, 1, "quorvel: E: 5555catd.ddf names 5555\\033[2JCEL0.DDF, which is not in the transfer\n", {}},
        {"control characters in archive members' names", [&](const TempDir& d) {
             write_file(d / "n\x1bl.tar", sdts::tar_archive({{"0007\nLDEF.DDF", a.ldef}, {"0007\nCEL0.DDF", a.cel0}}));
         }, {"-o", "out", "n\x1bl.tar"}, built_with_archives ? 0 : 1,
         built_with_archives ? "" : "quorvel: n\\033l.tar: this build reads transfer folders; unpack the archive first\n",
         built_with_archives ? std::map<std::string, const std::string*>{{in_out("n_l.tga"), &image_a}}
                             : std::map<std::string, const std::string*>{},
         built_with_archives ? in_out("n_l.tga") + "\n" : "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posix_only && !posix_launcher)
            continue;
        TempDir dir;
        write_transfer(dir.path / "A", "1111", a, false);
        write_transfer(dir.path / "B", "2222", b, true);
        write_file(dir / "2222.tar", sdts::tar_archive({{"2222LDEF.DDF", b.ldef}, {"2222CEL0.DDF", b.cel0}}));
        if (c.set_up)
            c.set_up(dir);
        std::map<std::string, std::string> inputs;
        for (const std::string& f : files_in(dir.path))
            if (fs::is_regular_file(fs::symlink_status(dir.path / f)) && f.rfind("out/", 0) != 0)
                inputs[f] = read_file(dir / f);
        Limits limits;
        limits.timeout_seconds = 20; // a FIFO opened for the image would wait for ever
        Program p = run_program("", dir.path, limits, c.args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.err, c.err);
        for (const auto& [f, bytes] : inputs)
            EXPECT_TRUE(read_file(dir / f) == bytes) << f << " was changed";
        std::string listed;
        for (const auto& [image, bytes] : c.images) {
            EXPECT_TRUE(read_file(dir / image) == *bytes) << image << " is not the dialogue's image";
            listed += image + "\n";
        }
        EXPECT_EQ(p.out, c.out == "(the images)" ? listed : c.out);
        for (const std::string& f : files_in(dir.path)) {
            EXPECT_EQ(f.find(".quorvel-"), std::string::npos) << f << " was left";
            // A sidecar written is a file of its own, not a link followed.
            if (p.status == 0 && (f.ends_with(".aux.xml") || f.ends_with(".hdr"))) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / f))) << f << " is still a link";
            }
        }
    }
}

#if !defined(_WIN32)
// A write that fails (a file size limit, as on a full disk) is that
// transfer's failure, with the system's reason and no partial image; the
// others are written.
TEST(CommandLine, FailedWriteIsThatTransfersFailure)
{
    TempDir dir;
    write_transfer(dir.path / "small", "0001", modules_of(4, 4, 1), false);
    write_transfer(dir.path / "large", "0002", modules_of(60, 50, 2), false);
    Limits limit;
    limit.file_size = 18 + 3 * 4 * 4 + 10; // room for the small image only
    fs::create_directories(dir.path / "out");
    write_file(dir / "out/0002.tga", "the image of an earlier run");
    Program p = run_program("", dir.path, limit, {"-o", "out", "small", "large"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: large: " + (fs::path("out") / "0002.tga").string() +
                         ": writing the image failed (File too large); the incomplete file was removed\n");
    EXPECT_EQ(p.out, (fs::path("out") / "0001.tga").string() + "\n");
    EXPECT_EQ(files_in(dir.path / "out"), (std::set<std::string>{"0001.tga", "0002.tga"}));
    EXPECT_EQ(read_file(dir / "out/0002.tga"), "the image of an earlier run");
}

// A rename into place that fails (strace makes it fail, as a folder changed
// during the run may) keeps the old image and the old sidecars beside it,
// which the image replaced would have removed; made in place, it removes
// them.
TEST(CommandLine, AFailedRenameKeepsTheOldImagesSidecars)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, which makes the rename fail, is not installed (Debian package strace)";
    TempDir dir;
    write_transfer(dir.path / "t", "0001", modules_of(4, 4, 1), false);
    fs::create_directories(dir.path / "out");
    write_file(dir / "out/0001.tga", "the image of an earlier run");
    write_file(dir / "out/0001.tga.aux.xml", "its sidecar");
    const std::string command = traced_program("rename,renameat,renameat2 -e inject=rename,renameat,renameat2:error=EXDEV",
                                               "calls.txt", {"-o", "out", "t"});
    EXPECT_NE(std::system(("cd '" + dir.path.string() + "' && " + command + " >out.txt 2>err.txt").c_str()), 0);
    EXPECT_EQ(read_file(dir / "err.txt"), "quorvel: t: " + (fs::path("out") / "0001.tga").string() +
                                              ": writing the image failed (Invalid cross-device link); the "
                                              "incomplete file was removed\n");
    EXPECT_EQ(read_file(dir / "out.txt"), "");
    EXPECT_EQ(read_file(dir / "out/0001.tga"), "the image of an earlier run");
    EXPECT_EQ(read_file(dir / "out/0001.tga.aux.xml"), "its sidecar");
    EXPECT_EQ(files_in(dir.path / "out"), (std::set<std::string>{"0001.tga", "0001.tga.aux.xml"}));
    const Program p = run_program("", dir.path, {}, {"-v", "-o", "out", "t"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(files_in(dir.path / "out"), std::set<std::string>{"0001.tga"});
}

// What a run shows at a terminal `columns` wide, and its status;
// `meanwhile(run)` is called once it has started.
std::pair<std::string, int> at_a_terminal(const TempDir& dir, const std::vector<std::string>& args,
                                          unsigned short columns, std::function<void(Started&)> meanwhile = {},
                                          const Limits& limits = {})
{
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        return {"openpty failed", -1};
    Launch launch;
    launch.args = args;
    launch.cwd = dir.path;
    launch.terminal = slave;
    launch.limits = limits;
    launch.in_child = [master] { close(master); };
    Started run(launch);
    close(slave);
    if (meanwhile)
        meanwhile(run);
    std::string screen;
    for (char buf[4096];;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    return {screen, run.finish().status};
}

// At a terminal, and only there, a progress line redraws itself, within the
// terminal's width, and a summary closes the run; through a pipe standard
// error holds only failures.
TEST(CommandLine, ProgressOnlyAtATerminal)
{
    TempDir dir;
    std::vector<std::string> args = {"-o", "out"};
    for (int k = 0; k < 5; ++k) {
        write_transfer(dir.path / numbered("t", k), std::to_string(4000 + k), modules_of(8, 8, k), false);
        args.push_back(numbered("t", k));
    }
    fs::create_directories(dir.path / "empty");
    args.push_back("empty");
    // A narrow window: the progress line is shortened, never wrapped.
    const auto [screen, status] = at_a_terminal(dir, args, 20);
    EXPECT_EQ(status, 1);
    EXPECT_NE(screen.find("\r6/6, 1 failed"), std::string::npos) << screen;
    // Each drawing of the progress line (or its clearing with spaces), a
    // text between two carriage returns, leaves the last column free; the
    // lines of the failures end in the terminal's \r\n.
    for (std::size_t at = 0, end; (end = screen.find('\r', at + 1)) != std::string::npos; at = end) {
        const std::string drawn = screen.substr(at + 1, end - at - 1);
        if (screen[at] == '\r' && drawn.find('\n') == std::string::npos && screen.compare(end, 2, "\r\n") != 0) {
            EXPECT_LE(drawn.size(), 19u) << drawn;
        }
    }
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << "an escape sequence, which not every console takes";
    EXPECT_NE(screen.find("5 converted, 1 failed\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("quorvel: empty: no layer-definition module"), std::string::npos) << screen;

    // A wide one shows the rate too.
    fs::remove_all(dir.path / "out");
    const std::string wide = at_a_terminal(dir, args, 80).first;
    EXPECT_NE(wide.find("\r6/6, 1 failed, "), std::string::npos) << wide;
    EXPECT_NE(wide.find("transfers/s"), std::string::npos) << wide;

    // Quiet means quiet: no progress line and no summary, only the failure.
    fs::remove_all(dir.path / "out");
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.begin(), "-q");
    const std::string hushed = at_a_terminal(dir, quiet, 80).first;
    EXPECT_EQ(hushed.find("6/6"), std::string::npos) << hushed;
    EXPECT_EQ(hushed.find("converted"), std::string::npos) << hushed;
    EXPECT_NE(hushed.find("quorvel: empty: no layer-definition module"), std::string::npos) << hushed;

    fs::remove_all(dir.path / "out");
    Program piped = run_program("", dir.path, {}, args);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n");
    // With -v, the summary ends a log too.
    fs::remove_all(dir.path / "out");
    std::vector<std::string> told = args;
    told.insert(told.begin(), "-v");
    Program logged = run_program("", dir.path, {}, told);
    EXPECT_EQ(logged.err, "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n"
                          "5 converted, 1 failed\n");
}

// Six transfers of the largest grid the layout allows (one copy of the
// 33 MB module on disk), as folders t0 to t5 of `dir`; their image's size.
std::uintmax_t write_large_batch(const TempDir& dir, std::vector<std::string>& args)
{
    const int nrows = 32767, ncols = 499;
    const Modules large = {sdts::layer_definition(nrows, ncols),
                           sdts::cell_values(sdts::make_rows(nrows, ncols, [](int i, int j) { return (i + j) % 700; }),
                                             Layout::leader_once)};
    for (int k = 0; k < 6; ++k) {
        const fs::path folder = dir.path / numbered("t", k);
        fs::create_directories(folder);
        const std::string prefix = std::to_string(5000 + k);
        write_file((folder / (prefix + "ldef.ddf")).string(), large.ldef);
        if (k == 0)
            write_file((folder / (prefix + "cel0.ddf")).string(), large.cel0);
        else
            fs::create_hard_link(dir.path / "t0" / "5000cel0.ddf", folder / (prefix + "cel0.ddf"));
        args.push_back(folder.filename().string());
    }
    return 18 + 3 * static_cast<std::uintmax_t>(nrows) * ncols;
}

// The program run with `args` in `dir`, sent `sig` `delay` after it has
// listed `listed` images (at once for 0): a signal that comes after what
// the program has said it did, not at a fraction of a measured time, so
// that it comes mid-batch however fast the machine. Standard output goes
// to a file the test reads as it grows.
Program signalled(const TempDir& dir, const std::vector<std::string>& args, int sig, std::chrono::microseconds delay,
                  std::size_t listed = 0)
{
    const std::string listing = dir / "listed.txt";
    write_file(listing, "");
    Launch launch;
    launch.args = args;
    launch.cwd = dir.path;
    launch.limits.standard_output = listing.c_str();
    Started run(launch);
    while (listed > 0 && run.running()) {
        const std::string so_far = read_file(listing);
        if (static_cast<std::size_t>(std::count(so_far.begin(), so_far.end(), '\n')) >= listed)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(delay);
    kill(run.pid, sig);
    Program p = run.finish();
    p.out = p.raw_out = read_file(listing);
    return p;
}

// What a batch into `out` left there: every listed image complete, every
// other image either complete or the previous run's, no temporary file.
void expect_nothing_lost(const fs::path& out, const std::string& listing, std::uintmax_t full,
                         const std::string& previous)
{
    for (const std::string& line : lines_of(listing))
        EXPECT_EQ(fs::file_size(fs::path(out).parent_path() / line), full) << line << " was listed, not complete";
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".quorvel-"), std::string::npos) << name << " was left";
        if (fs::file_size(e.path()) != full) {
            EXPECT_EQ(read_file(e.path().string()), previous) << name << " is part written, or the earlier image was lost";
        }
    }
}

// The moments a signal is sent at in a batch of six large transfers: at
// once (before the program may have set its handlers), and at once or
// soon after the first, second or fourth image is listed, while the others
// are surely still being written (each takes tens of milliseconds): what
// the program has said, never a fraction of a measured time.
struct Moment {
    std::size_t listed;
    int delay_us;
};
const Moment moments[] = {{0, 0}, {1, 0}, {2, 300}, {4, 0}};

// Every signal that ends the program, sent at each of those moments of a
// batch of large transfers over the images of an earlier run: the run ends
// with 128 + its number, every listed image is complete, every other one is
// complete or the earlier one, and no temporary file is left.
TEST(CommandLine, SignalsDuringABatchLoseNothing)
{
    TempDir dir;
    std::vector<std::string> args = {"-j", "2", "-o", "out"};
    const std::uintmax_t full = write_large_batch(dir, args);
    const std::string previous = "the image of an earlier run";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGXCPU}) {
        for (const Moment& m : moments) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(m.listed) + " images and " +
                         std::to_string(m.delay_us) + " us");
            // On a loaded machine the last images may be written before the
            // signal is sent: then the moment is tried again, twice at most.
            Program p;
            for (int attempt = 0; attempt < 3; ++attempt) {
                fs::remove_all(dir.path / "out");
                fs::create_directories(dir.path / "out");
                for (int k = 0; k < 6; ++k)
                    write_file(dir / ("out/" + std::to_string(5000 + k) + ".tga"), previous);
                p = signalled(dir, args, sig, std::chrono::microseconds(m.delay_us), m.listed);
                if (lines_of(p.out).size() < 6u)
                    break;
            }
            expect_nothing_lost(dir.path / "out", p.out, full, previous);
            // Sent at once, a signal the launcher ignores (SIGPIPE here)
            // may come before the program has set its handler, and is lost
            // as the ignored disposition it inherits says.
            if (m.listed == 0 && p.status == 0)
                continue;
            EXPECT_EQ(p.status, 128 + sig);
            EXPECT_GE(lines_of(p.out).size(), m.listed);
            EXPECT_LT(lines_of(p.out).size(), 6u) << "the batch was over before the signal";
        }
    }
}

// A batch of six large transfers at -j 1 sent Ctrl-C, as a terminal sends
// it to the run's process group, once the first image is in place (the
// second is then being written and four are not started): the last line
// says how far the run got, counting every image in place. `binary` and
// `before`: a program the run is started under, and its arguments.
void expect_ctrl_c_says_how_far(const char* binary = QUORVEL_BINARY, std::vector<std::string> before = {})
{
    TempDir dir;
    std::vector<std::string> args = {"-j", "1", "-o", "out"};
    write_large_batch(dir, args);
    if (!before.empty())
        args.insert(args.begin(), before.begin(), before.end());
    Limits limits;
    limits.binary = binary;
    const fs::path first = dir.path / "out" / "5000.tga";
    const auto [screen, status] = at_a_terminal(dir, args, 80, [&first](Started& run) {
        std::error_code none;
        while (!fs::exists(first, none) && run.running())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(-run.pid, SIGINT);
    }, limits);
    EXPECT_EQ(status, 128 + SIGINT);
    const std::size_t at = screen.find("interrupted: ");
    ASSERT_NE(at, std::string::npos) << screen;
    std::size_t converted = 0, failed = 0, not_started = 0;
    ASSERT_EQ(std::sscanf(screen.c_str() + at, "interrupted: %zu converted, %zu failed, %zu not started\r\n", &converted,
                          &failed, &not_started),
              3)
        << screen.substr(at);
    EXPECT_EQ(screen.substr(screen.size() - 2), "\r\n") << "not the last line";
    EXPECT_EQ(converted + failed + not_started, 6u) << screen;
    EXPECT_GT(not_started, 0u);
    EXPECT_EQ(failed, 0u);
    std::size_t images = 0;
    for (const auto& e : fs::directory_iterator(dir.path / "out"))
        images += e.path().extension() == ".tga";
    EXPECT_EQ(images, converted);
}

TEST(CommandLine, AnInterruptedBatchSaysHowFarItGot)
{
    expect_ctrl_c_says_how_far();
}

// The same with the signal in the moment between the first image's rename
// and its listing, which strace makes long: the image in place is counted.
TEST(CommandLine, AnInterruptedBatchCountsAnImageInPlaceNotYetListed)
{
    FILE* found = popen("command -v strace 2>/dev/null", "r");
    char path[4096] = "";
    if (found) {
        if (!std::fgets(path, sizeof path, found))
            path[0] = 0;
        pclose(found);
    }
    std::string strace = path;
    if (!strace.empty() && strace.back() == '\n')
        strace.pop_back();
    if (strace.empty())
        GTEST_SKIP() << "strace, which holds the program after its rename, is not installed (Debian package strace)";
    expect_ctrl_c_says_how_far(strace.c_str(),
                               {"-qq", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                                "inject=rename,renameat,renameat2:delay_exit=300000", QUORVEL_BINARY});
}

// A large image is given to the disk as it is written: its write-back is
// started for every few megabytes in order, from its first byte, before the
// flush that precedes its rename; scratch output (--no-sync) asks for none.
TEST(CommandLine, ALargeImageGoesToTheDiskAsItIsWritten)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, which sees the program's write-back, is not installed (Debian package strace)";
    TempDir dir;
    const Modules m = modules_of(5000, 499, 3); // a TGA of 7.5 MB
    write_transfer(dir.path / "big", "big", m, false);
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        bool synced;
    } cases[] = {
        {"an image", {"-q", "-o", "out.tga", "big"}, true},
        {"scratch output", {"-q", "--no-sync", "-o", "scratch.tga", "big"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string command = traced_program("sync_file_range,fdatasync,rename", "calls.txt", c.args);
        ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && " + command + " 2>err.txt").c_str()), 0)
            << read_file(dir / "err.txt");
        // sync_file_range(3, FROM, LENGTH, SYNC_FILE_RANGE_WRITE) = 0
        std::istringstream calls(read_file(dir / "calls.txt"));
        std::uint64_t next = 0;
        bool flushed = false, renamed = false;
        std::size_t ranges = 0;
        for (std::string line; std::getline(calls, line);) {
            if (line.find("rename(") != std::string::npos) {
                renamed = true;
                continue;
            }
            if (line.find("fdatasync(") != std::string::npos) {
                flushed = true;
                continue;
            }
            const std::size_t at = line.find("sync_file_range(");
            if (at == std::string::npos)
                continue;
            std::istringstream fields(line.substr(line.find(',', at) + 1));
            std::uint64_t from = 0, length = 0;
            char comma = 0;
            ASSERT_TRUE(fields >> from >> comma >> length) << line;
            EXPECT_FALSE(flushed || renamed) << "write-back started after the flush or the rename: " << line;
            EXPECT_EQ(from, next) << line;
            EXPECT_GE(length, std::uint64_t{1} << 20) << line;
            next = from + length;
            ++ranges;
        }
        const std::uintmax_t size = fs::file_size(dir / c.args[c.args.size() - 2]);
        if (c.synced) {
            EXPECT_GE(ranges, 2u) << read_file(dir / "calls.txt");
            EXPECT_LE(next, size);
            EXPECT_GE(next + (std::uint64_t{4} << 20), size) << "the write-back stopped early";
            EXPECT_TRUE(flushed);
        } else {
            EXPECT_EQ(ranges, 0u) << read_file(dir / "calls.txt");
            EXPECT_FALSE(flushed);
        }
        EXPECT_TRUE(renamed);
    }
}

// The same for heightmaps and their sidecars (-f png16 -g): after a signal
// at each of those moments, every PNG and every sidecar in the folder is whole,
// every listed image has its sidecar, and no temporary file is left.
TEST(CommandLine, SignalsDuringAHeightmapBatchLeaveNoPartialFile)
{
    TempDir dir;
    std::vector<std::string> args = {"-j", "2", "-f", "png16", "-g", "-o", "out"};
    write_large_batch(dir, args);
    for (int k = 0; k < 6; ++k) {
        const fs::path folder = dir.path / numbered("t", k);
        const std::string prefix = std::to_string(5000 + k);
        place_transfer(folder, prefix, 32767, 499);
    }
    for (const Moment& m : moments) {
        SCOPED_TRACE("after " + std::to_string(m.listed) + " images and " + std::to_string(m.delay_us) + " us");
        fs::remove_all(dir.path / "out");
        Program p = signalled(dir, args, SIGTERM, std::chrono::microseconds(m.delay_us), m.listed);
        EXPECT_EQ(p.status, 128 + SIGTERM);
        EXPECT_LT(lines_of(p.out).size(), 6u) << "the batch was over before the signal";
        std::error_code none;
        for (const auto& e : fs::directory_iterator(dir.path / "out", none)) {
            const std::string name = e.path().filename().string(), bytes = read_file(e.path().string());
            EXPECT_EQ(name.find(".quorvel-"), std::string::npos) << name << " was left";
            if (ends_with_nocase(name, ".png")) {
                EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND") << name << " is not whole";
            }
            if (ends_with_nocase(name, ".aux.xml")) {
                EXPECT_EQ(bytes.substr(bytes.size() - 14), "</PAMDataset>\n") << name << " is not whole";
            }
        }
        for (const std::string& line : lines_of(p.out))
            EXPECT_TRUE(fs::exists(dir.path / (line + ".aux.xml"))) << line << " was listed without its sidecar";
    }
}

// An image and its sidecars are one: a signal at any moment of a batch that
// replaces the sets of an earlier run (mapped over another range) leaves
// each set wholly old or wholly new, never a new image beside an old
// sidecar or without one, and no temporary file, at many jobs at once.
TEST(CommandLine, SignalsNeverSplitAnImageFromItsSidecars)
{
    TempDir dir;
    std::vector<std::string> transfers;
    for (int k = 0; k < 60; ++k) {
        const std::string folder = numbered("t", k), prefix = std::to_string(6000 + k);
        write_transfer(dir.path / folder, prefix, modules_of(20, 15, k), false);
        place_transfer(dir.path / folder, prefix, 20, 15);
        transfers.push_back(folder);
    }
    auto sets_of = [&](const std::vector<std::string>& options, const char* folder) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-o", folder});
        args.insert(args.end(), transfers.begin(), transfers.end());
        EXPECT_EQ(run_program("", dir.path, {}, args).status, 0);
        std::map<std::string, std::string> files;
        for (const std::string& f : files_in(dir.path / folder))
            files[f] = read_file(dir / (std::string(folder) + "/" + f));
        return files;
    };
    const std::vector<std::string> options = {"-j", "15", "-g", "-f", "r16"};
    std::vector<std::string> earlier = options;
    earlier.insert(earlier.end(), {"-r", "0:1000"});
    const std::map<std::string, std::string> old_sets = sets_of(earlier, "old"), new_sets = sets_of(options, "new");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", "out"});
    args.insert(args.end(), transfers.begin(), transfers.end());
    const auto started = std::chrono::steady_clock::now();
    sets_of(options, "timed");
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::uint32_t seed = 7;
    auto next_random = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int caught = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(dir.path / "out");
        fs::create_directories(dir.path / "out");
        for (const auto& [name, bytes] : old_sets)
            write_file(dir / ("out/" + name), bytes);
        const std::size_t listed = attempt % 4 == 3; // a quarter after the first set is listed
        const long long span = std::max<long long>(4, whole.count());
        const auto delay = std::chrono::microseconds(next_random() % (listed ? span / 4 : span));
        Program p = signalled(dir, args, attempt % 2 ? SIGINT : SIGTERM, delay, listed);
        if (p.status == 0)
            continue;
        ++caught;
        std::map<std::string, std::string> left;
        for (const std::string& f : files_in(dir.path / "out")) {
            EXPECT_EQ(f.find(".quorvel-"), std::string::npos) << f << " was left";
            left[f] = read_file(dir / ("out/" + f));
        }
        for (const auto& [name, bytes] : new_sets) {
            if (!ends_with_nocase(name, ".r16"))
                continue;
            const std::string stem = name.substr(0, name.size() - 4);
            const bool is_new = left[name] == bytes;
            const auto& sets = is_new ? new_sets : old_sets;
            EXPECT_TRUE(is_new || left[name] == old_sets.at(name)) << name << " is neither image";
            for (const std::string& sidecar : {name + ".aux.xml", stem + ".hdr"})
                EXPECT_TRUE(left[sidecar] == sets.at(sidecar))
                    << sidecar << " does not belong to the " << (is_new ? "new" : "old") << " image beside it";
        }
        for (const std::string& line : lines_of(p.out))
            EXPECT_TRUE(read_file(dir / line) == new_sets.at(fs::path(line).filename().string()))
                << line << " was listed, not in place";
    }
    EXPECT_GE(caught, 10) << "too few signals came during the batch";
}

// Standard output's reader leaves early (| head -1): with SIGPIPE as it is,
// the run ends by it; with SIGPIPE ignored, the write fails (EPIPE), the run
// stops, says so and ends with status 1. Either way nothing is lost.
TEST(CommandLine, AReaderThatLeavesEarlyLosesNothing)
{
    TempDir dir;
    // Without the flush a group of sets waits for, the first image is listed
    // as soon as it is renamed, however busy the machine: a run that goes on
    // after its reader left is then told from one whose first flush was slow.
    std::vector<std::string> args = {"-j", "2", "--no-sync", "-o", "out"};
    const std::uintmax_t full = write_large_batch(dir, args);
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it is");
        fs::remove_all(dir.path / "out");
        Launch launch;
        launch.args = args;
        launch.cwd = dir.path;
        launch.in_child = [ignored] {
            int gone[2];
            if (pipe(gone) != 0)
                _exit(126);
            dup2(gone[1], 1);
            close(gone[0]); // no reader: the first image listed meets a closed pipe
            close(gone[1]);
            if (ignored)
                signal(SIGPIPE, SIG_IGN);
        };
        Program p = Started(launch).finish();
        if (ignored) {
            EXPECT_EQ(p.status, 1);
            EXPECT_EQ(p.err, "quorvel: writing standard output failed (Broken pipe)\n");
        } else {
            EXPECT_EQ(p.status, 128 + SIGPIPE);
            EXPECT_EQ(p.err, "");
        }
        std::size_t images = 0;
        for (const auto& e : fs::directory_iterator(dir.path / "out")) {
            ++images;
            EXPECT_EQ(fs::file_size(e.path()), full) << e.path();
        }
        EXPECT_GE(images, 1u) << "the image listed first was removed";
        EXPECT_LT(images, 6u) << "the run went on after its reader left";
        expect_nothing_lost(dir.path / "out", "", full, "");
    }
}

// With standard output or error closed, no image is opened on descriptor 1
// or 2, so no line of the listing or of an error ends up inside one.
TEST(CommandLine, ClosedStandardDescriptorsCannotReachAnImage)
{
    TempDir dir;
    std::vector<std::string> args = {"-j", "8", "-o", "out"};
    std::map<std::string, std::string> expected;
    for (int k = 0; k < 16; ++k) {
        const Modules m = modules_of(30 + k, 20 + k, k);
        write_transfer(dir.path / numbered("t", k), std::to_string(6000 + k), m, false);
        expected[std::to_string(6000 + k) + ".tga"] = dialogue_image(m);
        args.push_back(numbered("t", k));
    }
    fs::create_directories(dir.path / "empty");
    args.push_back("empty"); // a line for standard error
    for (int closed : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        // The race it guards against is lost in a few runs of a hundred.
        for (int attempt = 0; attempt < 30; ++attempt) {
            fs::remove_all(dir.path / "out");
            Launch launch;
            launch.args = args;
            launch.cwd = dir.path;
            launch.in_child = [closed] { close(closed); };
            EXPECT_EQ(Started(launch).finish().status, 1);
            std::size_t seen = 0;
            for (const auto& [name, bytes] : expected)
                seen += read_file(dir / ("out/" + name)) == bytes;
            EXPECT_EQ(seen, expected.size()) << "an image is not the dialogue's";
        }
    }
}

#else
TEST(CommandLine, NeedsAPosixLauncher)
{
    GTEST_SKIP() << "a file size limit, progress at a pseudo-terminal and a signal mid-batch are the POSIX launcher's";
}
#endif

// Archive members far larger than any module (2 GiB of zeros, a few MB
// gzipped), six at a time at the default -j: each refused from its header
// before it is read, the run's memory small.
TEST(CommandLine, ArchiveBombsAreRefusedBeforeTheyAreRead)
{
    if (!built_with_archives)
        GTEST_SKIP() << "built without the archive library (libarchive not found at configure time)";
    TempDir dir;
    const std::uint64_t bomb = std::uint64_t{2} << 30;
    // gzip members follow each other in one stream: each archive is its
    // own first member (the headers) followed by one of the zeros of the
    // member and the archive's end, compressed once here.
    auto gzipped = [](const std::function<bool(std::string&)>& next) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out, block;
        bool more = true;
        std::vector<unsigned char> buffer(1 << 16);
        do {
            block.clear();
            more = next(block);
            z.next_in = reinterpret_cast<unsigned char*>(block.data());
            z.avail_in = static_cast<uInt>(block.size());
            int status;
            do {
                z.next_out = buffer.data();
                z.avail_out = static_cast<uInt>(buffer.size());
                status = deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
                out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
            } while (z.avail_out == 0 || (!more && status != Z_STREAM_END));
        } while (more);
        deflateEnd(&z);
        return out;
    };
    std::uint64_t left = bomb + 1024;
    const std::string zeros = gzipped([&](std::string& block) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
        block.assign(n, '\0');
        left -= n;
        return left > 0;
    });
    std::vector<std::string> args = {"-o", "out"};
    std::string expected_err;
    for (int k = 1; k <= 6; ++k) {
        const std::string prefix = std::to_string(7000 + k);
        const std::string ldef = sdts::layer_definition(472, 339);
        std::string head = sdts::tar_header(prefix + "LDEF.DDF", ldef.size()) + ldef +
                           std::string((512 - ldef.size() % 512) % 512, '\0') +
                           sdts::tar_header(prefix + "CEL0.DDF", bomb);
        const std::string archive = prefix + ".tar.gz";
        write_file(dir / archive, gzipped([&](std::string& block) {
                       block.swap(head);
                       return false;
                   }) + zeros);
        args.push_back(archive);
        expected_err += "quorvel: " + archive + ": " + prefix +
                        "CEL0.DDF in the archive is larger than any module of its kind (1073741824 bytes at most)\n";
    }
    Program p = run_program("", dir.path, {}, args);
    EXPECT_EQ(p.status, 1);
    std::vector<std::string> got = lines_of(p.err), want = lines_of(expected_err);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(want.begin(), want.end()));
#if !defined(_WIN32) // Wine gives no peak working set of a process that has ended (0)
    EXPECT_GT(p.max_rss_kib, 0) << "the run's memory was not measured";
#endif
    EXPECT_LT(p.max_rss_kib, 256 * 1024) << "the members were read into memory";
}


// Damaged catalogue modules, cut at every byte and with bytes changed, are
// a failure that names the transfer's problem, never a crash or a read past
// the module's end (the sanitizer builds run this too).
TEST(CommandLine, DamagedCataloguesAreRefused)
{
    TempDir dir;
    const Modules m = modules_of(4, 3, 5);
    write_transfer(dir.path / "t", "0009", m, true);
    const std::string catalogue_file = dir / "t/0009catd.ddf";
    std::vector<std::string> catalogues = {read_file(catalogue_file)};
    const std::string real = real_module("1107catd.ddf");
    if (!real.empty())
        catalogues.push_back(read_file(real));
    std::uint32_t seed = 12345;
    auto next_random = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int converted = 0, refused = 0;
    for (const std::string& whole : catalogues) {
        std::vector<std::string> variants;
        for (std::size_t cut = 0; cut < whole.size(); cut += 7)
            variants.push_back(whole.substr(0, cut));
        for (int k = 0; k < 300; ++k) {
            std::string changed = whole;
            for (int flips = 0; flips < 3; ++flips)
                changed[next_random() % changed.size()] = static_cast<char>(next_random());
            variants.push_back(changed);
        }
        for (const std::string& variant : variants) {
            write_file(catalogue_file, variant);
            try {
                Transfer t = find_transfer((dir.path / "t").string());
                EXPECT_EQ(fs::path(t.file("CEL0")).filename(), "0009cel0.ddf");
                ++converted;
            } catch (const quorvel::failure& f) {
                EXPECT_FALSE(std::string(f.what()).empty());
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(converted, 0) << "no changed catalogue still named its modules";
}

// An interrupted batch run again with -n: what is in place as this run
// would write it is skipped (counted; each said with -v), everything else is
// written again: a missing image, one cut short, empty or another
// program's, a missing or stale sidecar, a changed --range=all. Without -g,
// an image replaced loses its old sidecar, which would place it as the old
// one was.
TEST(CommandLine, NoClobberResumesToWhatAWholeRunWrites)
{
    TempDir dir;
    std::vector<std::string> transfers;
    for (int k = 0; k < 6; ++k) {
        write_transfer(dir.path / numbered("t", k), std::to_string(4000 + k), modules_of(7, 6, k), false);
        place_transfer(dir.path / numbered("t", k), std::to_string(4000 + k), 7, 6);
        transfers.push_back(numbered("t", k));
    }
    auto run = [&](std::vector<std::string> options) {
        options.insert(options.end(), transfers.begin(), transfers.end());
        return run_program("", dir.path, {}, options);
    };
    auto image = [&](const std::string& folder, int k, const char* extension) {
        return dir / (folder + "/" + std::to_string(4000 + k) + extension);
    };
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines = lines_of(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    struct Format {
        const char* flag;
        const char* extension;
    };
    for (const Format& f : {Format{"tga", ".tga"}, Format{"png16", ".png"}, Format{"r16", ".r16"}, Format{"tif", ".tif"}}) {
        SCOPED_TRACE(f.flag);
        const std::string out = std::string("out-") + f.flag;
        const std::vector<std::string> options = {"-j", "2", "-g", "-f", f.flag, "-o", out};
        ASSERT_EQ(run(options).status, 0);
        std::map<std::string, std::string> whole;
        for (const std::string& file : files_in(dir.path / out))
            whole[file] = read_file(dir / (out + "/" + file));
        // Cut short as a kill, a full disk or another program leaves them.
        const std::string& one = whole[std::to_string(4001) + f.extension];
        write_file(image(out, 1, f.extension), one.substr(0, one.size() - 1));
        write_file(image(out, 2, f.extension), "");
        // Raw heights have no structure: only their size tells them.
        const bool raw = std::string(f.flag) == "r16";
        write_file(image(out, 3, f.extension), std::string(one.size() + (raw ? 2 : 0), 'x'));
        fs::remove(image(out, 4, f.extension));
        write_file(image(out, 5, f.extension) + ".aux.xml", "<PAMDataset/>\n");
        std::vector<std::string> resumed = options;
        resumed.insert(resumed.begin(), "-n");
        Program p = run(resumed);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.err, "");
        std::vector<std::string> expected;
        for (int k = 1; k < 6; ++k)
            expected.push_back((fs::path(out) / (std::to_string(4000 + k) + f.extension)).string());
        EXPECT_EQ(sorted_lines(p.out), expected);
        for (const auto& [file, bytes] : whole)
            EXPECT_TRUE(read_file(dir / (out + "/" + file)) == bytes) << file << " is not what a whole run writes";
        EXPECT_EQ(files_in(dir.path / out).size(), whole.size());
        // Nothing left to do: every transfer skipped, said with -v only.
        Program again = run(resumed);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "");
        resumed.insert(resumed.begin(), "-v");
        Program told = run(resumed);
        std::string said;
        for (int k = 0; k < 6; ++k)
            said += "quorvel: t" + std::to_string(k) + ": skipped, its image " +
                    (fs::path(out) / (std::to_string(4000 + k) + f.extension)).string() + " is in place\n";
        said += "0 converted, 0 failed, 6 skipped\n";
        EXPECT_EQ(sorted_lines(told.err), sorted_lines(said));
    }

    // --range=all: a tile added with a higher peak changes every tile's
    // scale, so the three in place are written again with it.
    const std::vector<std::string> tiles = {"-j", "1", "-n", "-r", "all", "-g", "-f", "png16", "-o", "tiles",
                                            "t0", "t1", "t2"};
    ASSERT_EQ(run_program("", dir.path, {}, tiles).status, 0);
    write_transfer(dir.path / "peak", "4009", modules_of(7, 6, 400), false);
    place_transfer(dir.path / "peak", "4009", 7, 6);
    std::vector<std::string> more = tiles;
    more.push_back("peak");
    Program joined = run_program("", dir.path, {}, more);
    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(lines_of(joined.out).size(), 4u) << joined.out;
    Program whole_run = run_program("", dir.path, {}, {"-r", "all", "-g", "-f", "png16", "-o", "all-at-once",
                                                       "t0", "t1", "t2", "peak"});
    ASSERT_EQ(whole_run.status, 0);
    for (const std::string& file : files_in(dir.path / "all-at-once"))
        EXPECT_TRUE(read_file(dir / ("tiles/" + file)) == read_file(dir / ("all-at-once/" + file))) << file;
    // Without -g nothing records the range of the images in place.
    Program refused = run_program("", dir.path, {}, {"-n", "-r", "all", "-o", "tiles", "t0"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "quorvel: -n with --range=all needs -g: only the sidecars say which range the images in "
                           "place were mapped with (see quorvel --help)\n");

    // An image replaced without -g loses the sidecar of the one before.
    Program bare = run_program("", dir.path, {}, {"-v", "-f", "png16", "-o", "tiles", "t0"});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, "quorvel: t0: removed " + (fs::path("tiles") / "4000.png.aux.xml").string() +
                            ", the sidecar of the image it replaced\n1 converted, 0 failed\n");
    EXPECT_FALSE(fs::exists(dir.path / "tiles" / "4000.png.aux.xml"));
}

// A set whose image is not the one its sidecars were written with, as a run
// ended between the set's renames leaves it (killed there, or the image's
// rename failing), is converted again by -n, and so is one whose sidecar
// names no image (an earlier version's); the same set whole is skipped. A
// TGA's image is the same size whatever its range: only its bytes tell.
TEST(CommandLine, NoClobberConvertsAnImageItsSidecarsDoNotDescribe)
{
    TempDir dir;
    write_transfer(dir.path / "t", "5000", modules_of(9, 8, 3), false);
    place_transfer(dir.path / "t", "5000", 9, 8);
    using Set = std::map<std::string, std::string>; // file name: bytes
    auto set_in = [&](const std::string& folder) {
        Set set;
        for (const std::string& file : files_in(dir.path / folder))
            set[file] = read_file(dir / (folder + "/" + file));
        return set;
    };
    const std::string item_start = "  <Metadata domain=\"quorvel\">\n";
    struct Case {
        const char* what;
        std::function<Set(const Set& old_set, const Set& new_set, const std::string& image)> left;
        bool converted;
    };
    const Case cases[] = {
        {"new sidecars beside the old image",
         [](const Set& old_set, const Set& new_set, const std::string& image) {
             Set left = new_set;
             left[image] = old_set.at(image);
             return left;
         },
         true},
        {"the old sidecars beside the new image",
         [](const Set& old_set, const Set& new_set, const std::string& image) {
             Set left = old_set;
             left[image] = new_set.at(image);
             return left;
         },
         true},
        {"a sidecar that names no image",
         [&](const Set&, const Set& new_set, const std::string& image) {
             Set left = new_set;
             std::string& sidecar = left.at(image + ".aux.xml");
             const std::size_t start = sidecar.find(item_start);
             EXPECT_NE(start, std::string::npos) << sidecar;
             if (start != std::string::npos)
                 sidecar.erase(start, sidecar.find("</Metadata>\n", start) + 12 - start);
             return left;
         },
         true},
        {"the set as written", [](const Set&, const Set& new_set, const std::string&) { return new_set; }, false},
    };
    struct Format {
        const char* flag;
        const char* extension;
    };
    for (const Format& f : {Format{"tga", ".tga"}, Format{"png16", ".png"}, Format{"r16", ".r16"},
                            Format{"preview", ".preview.png"}}) {
        SCOPED_TRACE(f.flag);
        const std::string image = std::string("5000") + f.extension;
        auto run = [&](const char* range, const std::string& out, bool resume) {
            std::vector<std::string> args = {"-g", "-f", f.flag, "-r", range, "-o", out, "t"};
            if (resume)
                args.insert(args.begin(), {"-n", "-v"});
            return run_program("", dir.path, {}, args);
        };
        const std::string old_out = std::string("old-") + f.flag, new_out = std::string("new-") + f.flag;
        ASSERT_EQ(run("0:300", old_out, false).status, 0);
        ASSERT_EQ(run("0:600", new_out, false).status, 0);
        const Set old_set = set_in(old_out), new_set = set_in(new_out);
        ASSERT_EQ(old_set.size(), new_set.size());
        ASSERT_TRUE(old_set.at(image) != new_set.at(image));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string out = std::string("case-") + f.flag;
            fs::remove_all(dir.path / out);
            fs::create_directories(dir.path / out);
            const Set left = c.left(old_set, new_set, image);
            for (const auto& [file, bytes] : left)
                write_file(dir / (out + "/" + file), bytes);
            Program p = run("0:600", out, true);
            EXPECT_EQ(p.status, 0) << p.err;
            const std::string shown = (fs::path(out) / image).string();
            EXPECT_EQ(p.out, c.converted ? shown + "\n" : "");
            EXPECT_EQ(p.err, c.converted ? "1 converted, 0 failed\n"
                                         : "quorvel: t: skipped, its image " + shown +
                                               " is in place\n0 converted, 0 failed, 1 skipped\n");
            EXPECT_TRUE(set_in(out) == new_set) << "not the set a whole run writes";
        }
    }
}

// An output folder no image can be written into is said once, before
// anything is converted, however many transfers there are. As root every
// folder is writable, so the program then runs as nobody, from a copy.
TEST(CommandLine, AnUnwritableOutputFolderIsSaidOnce)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a folder its owner may not write, and a run as another user, are POSIX permissions";
#else
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    std::vector<std::string> args = {"-o", "locked"};
    for (int k = 0; k < 4; ++k) {
        write_transfer(dir.path / numbered("t", k), std::to_string(4000 + k), modules_of(3, 3, k), false);
        args.push_back(numbered("t", k));
    }
    fs::create_directories(dir.path / "locked");
    fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    Limits limits;
    std::string copy;
    if (!without_root(dir, limits, copy))
        GTEST_SKIP() << "running as root, and the user nobody cannot reach " << dir.path.string()
                     << " (TMPDIR) to run the program without root's rights";
    Program p = run_program("", dir.path, limits, args);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: locked: the folder cannot be written: Permission denied\n");
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(fs::is_empty(dir.path / "locked"));
#endif
}

// A batch of downloads in folders named in any script, into a folder
// named in another: on Windows through the program's own wildcards, as
// cmd leaves them to it, elsewhere as the shell expands them.
TEST(CommandLine, DownloadsInAnyFolderName)
{
    TempDir dir;
    const std::vector<std::string> folders = {"Высоты", "数据 (1)", "🏔 peaks"};
    std::vector<std::string> images;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        const Modules m = modules_of(5, 4, static_cast<int>(k));
        write_transfer(path_of(dir / ("dems/" + folders[k])), std::to_string(3001 + k), m, k != 1);
        images.push_back(dialogue_image(m));
    }
    const std::string out = "Ausgabe ✓";
    std::vector<std::string> args = {"-j", "1", "-o", out};
#if defined(_WIN32)
    args.push_back("dems\\*");
#else
    for (const std::string& folder : folders)
        args.push_back("dems/" + folder);
#endif
    // Sorted as the names are (the shell's order, and the program's).
    std::vector<std::size_t> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return lower_case(folders[a]) < lower_case(folders[b]);
    });
    Program p = run_program("", dir.path, {}, args);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    std::string listed;
    for (std::size_t k : order)
        listed += name_of(path_of(out) / (std::to_string(3001 + k) + ".tga")) + "\n";
    EXPECT_EQ(p.out, listed);
    for (std::size_t k = 0; k < folders.size(); ++k)
        EXPECT_TRUE(read_file(dir / (out + "/" + std::to_string(3001 + k) + ".tga")) == images[k]) << folders[k];

    // A module file in such a folder, into an image file of such a name.
    Program module = run_program("", dir.path, {}, {"-o", "höhe/Карта.tga", "dems/" + folders[0] + "/3001ldef.ddf"});
    EXPECT_EQ(module.status, 0) << module.err;
    EXPECT_TRUE(read_file(dir / "höhe/Карта.tga") == images[0]);

    // A wildcard that matches nothing is a name that is nothing.
#if defined(_WIN32)
    Program none = run_program("", dir.path, {}, {"-o", out, "dems\\*.tar.gz"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "quorvel: dems\\*.tar.gz: No such file or directory\n");
#endif
}

// --help, the manual page, the README and the guide name the same options:
// each long option --help lists, with its short form where it has one, is in
// the manual and the README's table, and the guide's pages (where each one's
// detail is) name it too.
TEST(CommandLine, HelpManualAndReadmeAgree)
{
    TempDir dir;
    const std::string help = run_program("", dir.path, {}, {"--help"}).out;
    const std::string manual = read_file(QUORVEL_SOURCE_DIR "/doc/quorvel.1.in");
    const std::string readme = read_file(QUORVEL_SOURCE_DIR "/README.md");
    std::string guide;
    for (const fs::directory_entry& page : fs::directory_iterator(QUORVEL_SOURCE_DIR "/doc/guide"))
        if (page.path().extension() == ".md")
            guide += read_file(page.path().string());
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(guide.empty());
    // The manual writes a '-' as \-.
    auto in_manual = [&manual](const std::string& option) {
        std::string escaped;
        for (char c : option)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return manual.find(escaped) != std::string::npos;
    };
    int options = 0;
    int long_only = 0;
    for (const std::string& line : lines_of(help)) {
        // "  -n, --no-clobber     skip ...", or "      --fill           fill ..."
        const bool with_short = line.size() >= 8 && line.compare(0, 3, "  -") == 0 && line[4] == ',';
        const bool alone = line.compare(0, 8, "      --") == 0;
        if (!with_short && !alone)
            continue;
        const std::string long_form = line.substr(6, line.find_first_of("= ,", 6) - 6);
        ++(with_short ? options : long_only);
        SCOPED_TRACE(long_form);
        EXPECT_TRUE(in_manual(long_form)) << "not in the manual";
        EXPECT_NE(readme.find("`" + long_form), std::string::npos) << "not in the README";
        EXPECT_NE(guide.find(long_form), std::string::npos) << "not in the guide";
        if (with_short) {
            const std::string short_form = line.substr(2, 2);
            EXPECT_TRUE(in_manual(short_form)) << short_form << " not in the manual";
            EXPECT_NE(readme.find("`" + short_form), std::string::npos) << short_form << " not in the README";
        }
    }
    EXPECT_GE(options, 10) << "the options were not found in --help:\n" << help;
    EXPECT_GE(long_only, 5) << "the options without a short form were not found in --help:\n" << help;
}

// -f's formats are the format table's: --help's and the manual's paragraphs
// on -f, and -f's refusal of a name it does not know, list every format of
// the table in its order, --help and the manual each with the extension of
// its images; and -f takes each name it lists.
TEST(CommandLine, FormatsListedAreTheTables)
{
    TempDir dir;
    const std::string help = run_program("", dir.path, {}, {"--help"}).out;
    const std::string manual = read_file(QUORVEL_SOURCE_DIR "/doc/quorvel.1.in");
    const std::string refusal = run_program("", dir.path, {}, {"-f", "bmp", "x"}).err;
    // The text from `from` to the next `to`, or "".
    auto between = [](const std::string& text, const std::string& from, const std::string& to) {
        const std::size_t begin = text.find(from);
        if (begin == std::string::npos)
            return std::string();
        return text.substr(begin, text.find(to, begin + from.size()) - begin);
    };
    struct Listing {
        const char* where;
        std::string text;
        std::vector<std::string> (*name)(const Format&); // how it may name a format
        std::string (*extension)(const Format&); // how it names its images, or null
    };
    const Listing listings[] = {
        {"--help", between(help, "  -f, --format=FORMAT", "\n  -r,"),
         [](const Format& f) { return std::vector<std::string>{" " + std::string(f.name) + " ("}; },
         [](const Format& f) { return "NAME" + std::string(f.extension); }},
        {"the manual", between(manual, ".BI \\-f", "\n.TP"),
         [](const Format& f) {
             return std::vector<std::string>{"\n.B " + std::string(f.name) + "\n", "\n.BR " + std::string(f.name) + " ,"};
         },
         [](const Format& f) { return ".IR NAME " + std::string(f.extension); }},
        {"-f's refusal", between(refusal, "-f takes ", ", not 'bmp'"),
         [](const Format& f) { return std::vector<std::string>{" " + std::string(f.name)}; }, nullptr},
    };
    for (const Listing& l : listings) {
        SCOPED_TRACE(l.where);
        ASSERT_FALSE(l.text.empty()) << "no paragraph on -f";
        std::size_t last = 0;
        for (const Format* f : all_formats()) {
            SCOPED_TRACE(f->name);
            std::size_t at = std::string::npos;
            for (const std::string& named : l.name(*f))
                at = std::min(at, l.text.find(named));
            ASSERT_NE(at, std::string::npos) << "not listed in:\n" << l.text;
            EXPECT_GE(at, last) << "listed out of the table's order";
            last = at;
            if (l.extension) {
                // Paragraphs of --help wrap, so its words are matched across lines.
                std::string flat = l.text;
                std::replace(flat.begin(), flat.end(), '\n', ' ');
                // The whole extension: .tif is not .tiff, nor .png .png.aux.xml.
                const std::string given = l.extension(*f);
                bool found = false;
                for (std::size_t at = flat.find(given); at != std::string::npos && !found;
                     at = flat.find(given, at + 1)) {
                    const char next = at + given.size() < flat.size() ? flat[at + given.size()] : ' ';
                    found = !std::isalnum(static_cast<unsigned char>(next)) && next != '.';
                }
                EXPECT_TRUE(found) << "its images' extension " << given << " not given in:\n" << l.text;
            }
        }
    }
    for (const Format* f : all_formats()) {
        // A usage error after -f (a lone -n without a transfer) says no more about -f.
        const Program p = run_program("", dir.path, {}, {"-f", f->name});
        EXPECT_EQ(p.err.find("-f takes"), std::string::npos) << f->name << ": " << p.err;
    }
}
