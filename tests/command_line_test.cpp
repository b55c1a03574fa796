// The command line: `quorvel [OPTIONS] TRANSFER...`, run as a script runs it,
// over transfers made here as folders, catalogue modules and tar archives.
#include "command_line.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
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

void write_transfer(const fs::path& folder, const std::string& prefix, const Modules& m, bool with_catalogue,
                    bool upper_case_files = false)
{
    fs::create_directories(folder);
    const std::string ldef = prefix + (upper_case_files ? "LDEF.DDF" : "ldef.ddf");
    const std::string cel0 = prefix + (upper_case_files ? "CEL0.DDF" : "cel0.ddf");
    write_file((folder / ldef).string(), m.ldef);
    write_file((folder / cel0).string(), m.cel0);
    if (with_catalogue)
        write_file((folder / (prefix + "catd.ddf")).string(),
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
    write_transfer(dir.path / "also_0001", "0001", small, false);
    write_transfer(dir.path / "cat", "1107", real_size, true);
    // A catalogue whose names differ in case from the files.
    write_transfer(dir.path / "cased", "2201", small, true, true);
    fs::create_directories(dir.path / "empty");
    write_transfer(dir.path / "two", "0001", small, false);
    write_file(dir / "two/0002ldef.ddf", small.ldef);
    write_transfer(dir.path / "bad", "0003", {small.ldef, small.cel0.substr(0, 200)}, false);
    write_transfer(dir.path / "catmiss", "0004", small, true);
    fs::remove(dir.path / "catmiss" / "0004cel0.ddf");
    write_file(dir / "notes.txt", "These are not modules.\n");
    write_file(dir / "a_file", "x");
    write_file(dir / "plain.tar", sdts::tar_archive({{"0005/0005LDEF.DDF", small.ldef}, {"0005/0005CEL0.DDF", small.cel0}}));
    const std::string archive_refused = "this build reads transfer folders; unpack the archive first";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;                // standard error exactly
        std::set<std::string> made = {}; // files the run adds
        std::string out = "";            // standard output exactly, when not the images made
    };
    const std::string usage = " (see quorvel --help)\n";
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
        {"a text file", {"notes.txt"}, 1, "quorvel: notes.txt: notes.txt: not a catalogue module this program can read\n"},
        {"one bad among good ones", {"-o", "out", "good", "empty", "cat"}, 1,
         "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n",
         {"out", "out/0001.tga", "out/1107.tga"}},
        {"two transfers, one image name", {"good", "also_0001"}, 1,
         "quorvel: good and also_0001 would both write 0001.tga\nquorvel: nothing was converted\n"},
        {"an image over an input", {"-o", "good/0001ldef.ddf", "good"}, 1,
         "quorvel: good: the image good/0001ldef.ddf would be written over an input of this run\n"},
        {"a tar archive", {"-o", "out", "plain.tar"}, built_with_archives ? 0 : 1,
         built_with_archives ? "" : "quorvel: plain.tar: " + archive_refused + "\n",
         built_with_archives ? std::set<std::string>{"out", "out/0005.tga"} : std::set<std::string>{"out"}},
        {"help", {"--help"}, 0, "", {}, "(usage)"},
        {"version", {"--version"}, 0, "", {}, "quorvel " QUORVEL_VERSION "\n"},
        {"an unknown option", {"-x", "good"}, 2, "quorvel: unknown option '-x'" + usage},
        {"an unknown long option", {"--frobnicate", "good"}, 2, "quorvel: unknown option '--frobnicate'" + usage},
        {"-o without its value", {"good", "-o"}, 2, "quorvel: option '-o' needs a value" + usage},
        {"-j of nothing", {"-j", "0", "good"}, 2,
         "quorvel: -j takes a number of transfers from 1 to 1024, not '0'" + usage},
        {"no transfer", {"-q"}, 2, "quorvel: no TRANSFER given" + usage},
        {"-o a file with several", {"-o", "a_file", "good", "cat"}, 2,
         "quorvel: -o a_file names a file; with several transfers it must name a folder" + usage},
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
                                   ": the cell-values module ends in row 1 of 9\n";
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
    Program p = run_program("", dir.path, limit, {"-o", "out", "small", "large"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: large: " + (fs::path("out") / "0002.tga").string() +
                         ": writing the image failed (File too large); the incomplete file was removed\n");
    EXPECT_EQ(p.out, (fs::path("out") / "0001.tga").string() + "\n");
    EXPECT_EQ(files_in(dir.path / "out"), std::set<std::string>{"0001.tga"});
}

// At a terminal, and only there, a progress line redraws itself and a
// summary closes the run; through a pipe standard error holds only failures.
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
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Launch launch;
    launch.args = args;
    launch.cwd = dir.path;
    launch.terminal = slave;
    launch.in_child = [master] { close(master); };
    Started run(launch);
    close(slave);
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
    EXPECT_EQ(run.finish().status, 1);
    EXPECT_NE(screen.find("\r6/6, 1 failed, "), std::string::npos) << screen;
    EXPECT_NE(screen.find("transfers/s"), std::string::npos) << screen;
    EXPECT_NE(screen.find("5 converted, 1 failed\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("quorvel: empty: no layer-definition module"), std::string::npos) << screen;

    fs::remove_all(dir.path / "out");
    Program piped = run_program("", dir.path, {}, args);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "quorvel: empty: no layer-definition module (a file whose name ends in ldef.ddf)\n");
}

// A signal in the middle of a batch removes every image still being
// written, keeps every finished one, and ends with 128 + its number.
TEST(CommandLine, SignalDuringABatchKeepsOnlyFinishedImages)
{
    const int nrows = 32767, ncols = 499;
    const std::uintmax_t full = 18 + 3 * static_cast<std::uintmax_t>(nrows) * ncols;
    TempDir dir;
    const Modules large = {sdts::layer_definition(nrows, ncols),
                           sdts::cell_values(sdts::make_rows(nrows, ncols, [](int i, int j) { return (i + j) % 700; }),
                                             Layout::leader_once)};
    std::vector<std::string> args = {"-j", "2", "-o", "out"};
    for (int k = 0; k < 6; ++k) {
        const fs::path folder = dir.path / numbered("t", k);
        fs::create_directories(folder);
        const std::string prefix = std::to_string(5000 + k);
        write_file((folder / (prefix + "ldef.ddf")).string(), large.ldef);
        if (k == 0)
            write_file((folder / (prefix + "cel0.ddf")).string(), large.cel0);
        else // one copy of the 33 MB module on disk
            fs::create_hard_link(dir.path / "t0" / "5000cel0.ddf", folder / (prefix + "cel0.ddf"));
        args.push_back(folder.filename().string());
    }
    bool caught_mid_write = false;
    for (int attempt = 0; attempt < 5 && !caught_mid_write; ++attempt) {
        fs::remove_all(dir.path / "out");
        Launch launch;
        launch.args = args;
        launch.cwd = dir.path;
        Started run(launch);
        // Stopped as soon as some image is part written.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto partial = [&] {
            std::error_code absent;
            for (const auto& e : fs::directory_iterator(dir.path / "out", absent)) {
                std::error_code gone;
                auto size = fs::file_size(e.path(), gone);
                if (!gone && size > 0 && size < full)
                    return true;
            }
            return false;
        };
        while (!partial() && run.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(run.pid, SIGSTOP);
        if (!partial()) {
            kill(run.pid, SIGCONT);
            continue;
        }
        caught_mid_write = true;
        kill(run.pid, SIGTERM);
        kill(run.pid, SIGCONT);
        Program p = run.finish();
        EXPECT_EQ(p.status, 128 + SIGTERM);
        std::set<std::string> reported;
        for (const std::string& line : lines_of(p.out))
            reported.insert(fs::path(line).filename().string());
        // An image finished a moment before the signal may stay unreported;
        // none may stay part written.
        for (const auto& e : fs::directory_iterator(dir.path / "out"))
            EXPECT_EQ(fs::file_size(e.path()), full) << e.path() << " was left part written";
        for (const std::string& image : reported)
            EXPECT_TRUE(fs::exists(dir.path / "out" / image)) << "the finished " << image << " was removed";
    }
    EXPECT_TRUE(caught_mid_write) << "no attempt caught an image part written";
}
#else
TEST(CommandLine, NeedsAPosixLauncher)
{
    GTEST_SKIP() << "a file size limit, progress at a pseudo-terminal and a signal mid-batch are the POSIX launcher's";
}
#endif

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
                EXPECT_EQ(fs::path(t.cel0).filename(), "0009cel0.ddf");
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
