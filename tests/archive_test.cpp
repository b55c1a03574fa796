// Transfers in archives as they are downloaded and passed on: every format
// and compression the archive library writes, archives cut short, hard
// links, members of the same name in two folders, and texts the library
// would take for archives.
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <sstream>

#if defined(QUORVEL_ARCHIVES)
#include <archive.h>
#include <archive_entry.h>
#endif

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

#if defined(QUORVEL_ARCHIVES)
namespace {

// A member: its name, its bytes, or the earlier member it is a hard link to.
struct Entry {
    std::string name, bytes, hard_link = "";
};

using Writer = std::function<int(struct archive*)>;

// The archive `entries` make in the format and compression `writer` sets.
std::string write_archive(const Writer& setup, const std::vector<Entry>& entries)
{
    struct archive* a = archive_write_new();
    std::string problem;
    if (setup(a) != ARCHIVE_OK)
        problem = std::string("the library cannot write this: ") + archive_error_string(a);
    std::vector<char> buffer(std::size_t{16} << 20);
    std::size_t used = 0;
    if (problem.empty() && archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        problem = archive_error_string(a);
    for (const Entry& e : entries) {
        if (!problem.empty())
            break;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        if (!e.hard_link.empty())
            archive_entry_set_hardlink(entry, e.hard_link.c_str());
        if (archive_write_header(a, entry) < ARCHIVE_WARN ||
            (!e.bytes.empty() && archive_write_data(a, e.bytes.data(), e.bytes.size()) < 0))
            problem = archive_error_string(a);
        archive_entry_free(entry);
    }
    if (problem.empty() && archive_write_close(a) != ARCHIVE_OK)
        problem = archive_error_string(a);
    archive_write_free(a);
    if (!problem.empty())
        throw std::runtime_error(problem);
    return std::string(buffer.data(), used);
}

// A transfer whose samples do not compress, so that the cell-values module
// is most of any archive of it.
struct TransferFiles {
    std::string catalogue, ldef, cel0;
};
TransferFiles noisy_transfer()
{
    std::mt19937 random(2026);
    const sdts::Rows rows = sdts::make_rows(120, 110, [&](int, int) { return static_cast<int>(random() % 3000); });
    return {sdts::catalogue({{"LDEF", "0005LDEF.DDF"}, {"CEL0", "0005CEL0.DDF"}}), sdts::layer_definition(120, 110),
            sdts::cell_values(rows, Layout::leader_once)};
}

std::vector<Entry> members_of(const TransferFiles& t)
{
    return {{"0005/0005CATD.DDF", t.catalogue}, {"0005/0005LDEF.DDF", t.ldef}, {"0005/0005CEL0.DDF", t.cel0}};
}

// The image of the transfer as a folder.
std::string folder_image(const TransferFiles& t)
{
    TempDir dir;
    fs::create_directories(dir.path / "0005");
    write_file(dir / "0005/0005CATD.DDF", t.catalogue);
    write_file(dir / "0005/0005LDEF.DDF", t.ldef);
    write_file(dir / "0005/0005CEL0.DDF", t.cel0);
    EXPECT_EQ(run_program("", dir.path, {}, {"-q", "-o", "i.tga", "0005"}).status, 0);
    return read_file(dir / "i.tga");
}

// The program's run over the archive `bytes`, saved as `name`: its status
// and standard error, and the image it wrote ("" for none).
struct Outcome {
    int status;
    std::string err, image;
};
Outcome convert_archive(const std::string& name, const std::string& bytes)
{
    TempDir dir;
    write_file(dir / name, bytes);
    Program p = run_program("", dir.path, {}, {"-q", "-o", "i.tga", name});
    return {p.status, p.err, fs::exists(dir.path / "i.tga") ? read_file(dir / "i.tga") : ""};
}

// Whether the program reads this compression: every one where the library
// is loaded; linked into the Windows build, it has zlib's alone.
bool program_reads(const std::string& compression)
{
#if defined(QUORVEL_ARCHIVES_LINKED)
    for (const char* unread : {"bzip2", "xz", "lzma", "zstd", "tar.xz", "tar.zst", "tar.bz2"})
        if (compression == unread)
            return false;
#endif
    (void)compression;
    return true;
}

} // namespace

// Every format and compression the library writes converts as the folder
// does, whatever the file's name says (on Windows, those that need no
// library but zlib: see the next test).
TEST(Archives, EveryFormatAndCompressionConverts)
{
    const TransferFiles t = noisy_transfer();
    const std::string expected = folder_image(t);
    const std::vector<std::pair<const char*, Writer>> formats = {
        {"v7 tar", archive_write_set_format_v7tar},       {"ustar", archive_write_set_format_ustar},
        {"pax", archive_write_set_format_pax},             {"restricted pax", archive_write_set_format_pax_restricted},
        {"GNU tar", archive_write_set_format_gnutar},      {"cpio", archive_write_set_format_cpio_newc},
    };
    const std::vector<std::pair<const char*, Writer>> filters = {
        {"plain", archive_write_add_filter_none},   {"gzip", archive_write_add_filter_gzip},
        {"bzip2", archive_write_add_filter_bzip2},  {"xz", archive_write_add_filter_xz},
        {"lzma", archive_write_add_filter_lzma},    {"zstd", archive_write_add_filter_zstd},
        {"uuencoded", archive_write_add_filter_uuencode},
    };
    std::vector<std::pair<std::string, Writer>> cases;
    for (const auto& [format, set_format] : formats)
        for (const auto& [filter, add_filter] : filters)
            if (program_reads(filter))
                cases.emplace_back(std::string(format) + ", " + filter, [set_format, add_filter](struct archive* a) {
                int status = set_format(a);
                return status == ARCHIVE_OK ? add_filter(a) : status;
            });
    cases.emplace_back("zip", archive_write_set_format_zip);
    cases.emplace_back("7-Zip", archive_write_set_format_7zip);
    // The library hands over bytes past each WARC record's Content-Length:
    // a member is read no further than its header says.
    cases.emplace_back("WARC", archive_write_set_format_warc);
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        const Outcome o = convert_archive("download.bin", write_archive(setup, members_of(t)));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.image == expected) << "not the folder's image";
    }
}

// Archives as desktops make them: a zip with its __MACOSX/ folder of
// AppleDouble files converts as the folder does; an archive of more members
// than any transfer has is refused before they are all listed.
TEST(Archives, DesktopClutterAndEndlessMemberLists)
{
    const TransferFiles t = noisy_transfer();
    std::vector<Entry> mac = members_of(t);
    for (const char* clutter : {"__MACOSX/0005/._0005CATD.DDF", "__MACOSX/0005/._0005CEL0.DDF", "0005/.DS_Store",
                                "0005/._0005LDEF.DDF"})
        mac.push_back({clutter, std::string("\0\5\26\7") + "Mac OS X"});
    const Outcome zipped = convert_archive("0005.zip", write_archive(archive_write_set_format_zip, mac));
    EXPECT_EQ(zipped.status, 0);
    EXPECT_EQ(zipped.err, "");
    EXPECT_TRUE(zipped.image == folder_image(t)) << "not the folder's image";

    std::vector<Entry> many = members_of(t);
    for (int k = 0; k < 10001; ++k)
        many.push_back({"notes/" + std::to_string(k), ""});
    const Outcome listed = convert_archive("many.tar", write_archive(archive_write_set_format_ustar, many));
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "quorvel: many.tar: the archive holds more members than any transfer has (10000 at most)\n");
}

// A zip whose header says its cell-values member is a module's size, while
// it inflates to 64 MiB more: the member is read no further than its header
// says, and the archive is refused as damaged, without the memory.
TEST(Archives, AMemberIsReadNoFurtherThanItsHeaderSays)
{
    const TransferFiles t = noisy_transfer();
    const std::size_t inflated = t.cel0.size() + (std::size_t{64} << 20);
    // Made in a scope of its own: a child started while this process holds
    // the 64 MiB would count them in its peak memory until it starts the program.
    std::string zip = [&] {
        return write_archive(archive_write_set_format_zip,
                             {{"0005/0005LDEF.DDF", t.ldef}, {"0005/0005CEL0.DDF", t.cel0 + std::string(inflated - t.cel0.size(), '\0')}});
    }();
    // The true size wherever the zip records it (its local header, data
    // descriptor and central directory) made the module's own.
    auto little = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const std::string truth = little(static_cast<std::uint32_t>(inflated));
    int patched = 0;
    for (std::size_t at; (at = zip.find(truth)) != std::string::npos; ++patched)
        zip.replace(at, 4, little(static_cast<std::uint32_t>(t.cel0.size())));
    ASSERT_GT(patched, 0);
    TempDir dir;
    write_file(dir / "bomb.zip", zip);
    write_file(dir / "plain.zip", write_archive(archive_write_set_format_zip, members_of(t)));
    // Against a run over an honest zip of the transfer, so that what this
    // process holds as it starts the program (more under a sanitizer) counts
    // in both alike.
    Program plain = run_program("", dir.path, {}, {"-o", "out", "plain.zip"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Program p = run_program("", dir.path, {}, {"-o", "out", "bomb.zip"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: bomb.zip: the archive is damaged: 0005/0005CEL0.DDF holds more than the " +
                         std::to_string(t.cel0.size()) + " bytes its header gives\n");
    EXPECT_LT(p.max_rss_kib, plain.max_rss_kib + 32 * 1024) << "the member was read past its header's size";
}

// An archive cut short, as an interrupted download leaves it, says so;
// a damaged one says what the library found.
TEST(Archives, ACutDownloadSaysItEndsEarly)
{
    const TransferFiles t = noisy_transfer();
    const std::vector<std::pair<const char*, Writer>> cases = {
        {"tar.gz",
         [](struct archive* a) { return archive_write_set_format_ustar(a) | archive_write_add_filter_gzip(a); }},
        {"tar.xz", [](struct archive* a) { return archive_write_set_format_ustar(a) | archive_write_add_filter_xz(a); }},
        {"tar.zst",
         [](struct archive* a) { return archive_write_set_format_ustar(a) | archive_write_add_filter_zstd(a); }},
        {"tar.bz2",
         [](struct archive* a) { return archive_write_set_format_ustar(a) | archive_write_add_filter_bzip2(a); }},
        {"tar", archive_write_set_format_ustar},
        {"zip", archive_write_set_format_zip},
    };
    for (const auto& [name, setup] : cases) {
        if (!program_reads(name))
            continue;
        const std::string whole = write_archive(setup, members_of(t));
        // From inside the first header to inside the cell values.
        for (std::size_t cut : {std::size_t{20}, whole.size() / 4, whole.size() / 2, whole.size() * 3 / 4}) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
            const Outcome o = convert_archive(std::string("1107.DEM.SDTS.") + name, whole.substr(0, cut));
            EXPECT_EQ(o.status, 1);
            if (cut < 512 && std::string(name) == "tar") // too little to know it for an archive
                EXPECT_NE(o.err.find(": not a transfer ("), std::string::npos) << o.err;
            else
                EXPECT_EQ(o.err, "quorvel: 1107.DEM.SDTS." + std::string(name) +
                                     ": the archive ends early (an incomplete download?)\n");
            EXPECT_EQ(o.image, "");
        }
    }
    // The second member's header, whose checksum no longer holds.
    std::string damaged = write_archive(archive_write_set_format_ustar, members_of(t));
    const std::size_t second = 512 + (t.catalogue.size() + 511) / 512 * 512;
    for (std::size_t at = second + 100; at < second + 140; ++at)
        damaged[at] = static_cast<char>(~damaged[at]);
    const Outcome o = convert_archive("d.tar", damaged);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quorvel: d.tar: the archive is damaged: Damaged tar archive\n");
}

// The Windows build reads the compressions zlib reads, and names the others
// (by their magic numbers: a download of them is not damaged).
TEST(Archives, CompressionsTheWindowsBuildDoesNotReadAreNamed)
{
#if defined(QUORVEL_ARCHIVES_LINKED)
    const struct {
        const char* name;
        std::string start;
    } cases[] = {
        {"1107.tar.xz", std::string("\xfd" "7zXZ\0", 6)}, {"1107.tar.bz2", "BZh91AY&SY"},
        {"1107.tar.zst", std::string("\x28\xb5\x2f\xfd", 4)}, {"1107.tar.lz4", std::string("\x04\x22\x4d\x18", 4)},
        {"1107.tar.lz", "LZIP\x01"}, {"1107.tar.lzma", std::string("\x5d\0\0\x80\0", 5)},
    };
    const std::vector<std::pair<std::string, const char*>> names = {
        {"1107.tar.xz", "xz"}, {"1107.tar.bz2", "bzip2"}, {"1107.tar.zst", "zstd"},
        {"1107.tar.lz4", "lz4"}, {"1107.tar.lz", "lzip"}, {"1107.tar.lzma", "lzma"}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const Outcome o = convert_archive(cases[c].name, cases[c].start + std::string(600, '\x55'));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "quorvel: " + names[c].first + ": this archive is compressed with " + names[c].second +
                             ", which the Windows build does not read; unpack it first\n");
        EXPECT_EQ(o.image, "");
    }
#else
    GTEST_SKIP() << "this build loads the archive library, which reads every compression";
#endif
}

// A module stored as a hard link is read from the member it links to; one
// that links to nothing in the archive, members of one name in two folders
// and a second name for the catalogue are said as they are.
TEST(Archives, HardLinksAndFoldersInside)
{
    const TransferFiles t = noisy_transfer();
    const std::string expected = folder_image(t);
    const Writer tar = archive_write_set_format_pax_restricted;
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string err; // after "quorvel: x.tar: "; "" when converted
    };
    const std::vector<Case> cases = {
        {"cell values as a hard link",
         {{"0005/original", t.cel0}, {"0005/0005CATD.DDF", t.catalogue}, {"0005/0005LDEF.DDF", t.ldef},
          {"0005/0005CEL0.DDF", "", "0005/original"}},
         ""},
        {"the catalogue as a hard link",
         {{"0005/catalogue", t.catalogue}, {"0005/0005LDEF.DDF", t.ldef}, {"0005/0005CEL0.DDF", t.cel0},
          {"0005/0005CATD.DDF", "", "0005/catalogue"}},
         ""},
        {"a hard link to nothing in the archive",
         {{"0005/0005CATD.DDF", t.catalogue}, {"0005/0005LDEF.DDF", t.ldef}, {"0005/0005CEL0.DDF", "", "elsewhere/x"}},
         "0005/0005CEL0.DDF in the archive is a hard link to elsewhere/x, which is not in the archive"},
        {"one module in two folders",
         {{"a/0005LDEF.DDF", t.ldef}, {"b/0005LDEF.DDF", t.ldef}, {"b/0005CEL0.DDF", t.cel0}},
         "two layer-definition modules, a/0005LDEF.DDF and b/0005LDEF.DDF"},
        {"two catalogues in two folders",
         {{"a/0005CATD.DDF", t.catalogue}, {"b/0005CATD.DDF", t.catalogue}},
         "two catalogue modules, a/0005CATD.DDF and b/0005CATD.DDF"},
        {"a catalogue larger than any",
         {{"0005/0005CATD.DDF", t.catalogue + std::string(1 << 20, ' ')}},
         "0005/0005CATD.DDF is larger than any catalogue module (1 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = convert_archive("x.tar", write_archive(tar, c.entries));
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(o.err, c.err.empty() ? "" : "quorvel: x.tar: " + c.err + "\n");
        EXPECT_TRUE(o.image == (c.err.empty() ? expected : "")) << "not the folder's image";
    }
}

// Files the library would take for archives of a kind that holds no
// transfer: an mtree text naming files of this machine (which would be
// read as its members), a compressed module.
TEST(Archives, TextsAndCompressedModulesAreNoArchives)
{
    const TransferFiles t = noisy_transfer();
    TempDir dir;
    write_file(dir / "secret", "not for any image");
    write_file(dir / "files.mtree", "#mtree\n0005LDEF.DDF type=file contents=" + (dir / "secret") +
                                        "\n0005CEL0.DDF type=file contents=" + (dir / "secret") + "\n");
    const std::string gzipped_module =
        write_archive([](struct archive* a) { return archive_write_set_format_raw(a) | archive_write_add_filter_gzip(a); },
                      {{"0005CEL0.DDF", t.cel0}});
    write_file(dir / "0005CEL0.DDF.gz", gzipped_module);
    Program p = run_program("", dir.path, {}, {"-j", "1", "files.mtree", "0005CEL0.DDF.gz"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err,
              "quorvel: files.mtree: not a transfer (a TRANSFER is a folder of a transfer's modules, one of its module "
              "files, or an archive of it)\n"
              "quorvel: 0005CEL0.DDF.gz: a compressed file, but not of an archive\n");
}
// A browser's second download of the same archive is the same transfer,
// converted once; another archive that makes the same image is not.
TEST(Archives, ASecondDownloadOfTheSameArchiveConvertsOnce)
{
    const TransferFiles t = noisy_transfer();
    const Writer tar_gz = [](struct archive* a) {
        return archive_write_set_format_ustar(a) | archive_write_add_filter_gzip(a);
    };
    TempDir dir;
    const std::string archive = write_archive(tar_gz, members_of(t));
    write_file(dir / "0005.DEM.SDTS.TAR.GZ", archive);
    write_file(dir / "0005.DEM.SDTS (1).TAR.GZ", archive);
    Program p = run_program("", dir.path, {}, {"-o", "out", "0005.DEM.SDTS (1).TAR.GZ", "0005.DEM.SDTS.TAR.GZ"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, (fs::path("out") / "0005.tga").string() + "\n");
    EXPECT_TRUE(read_file(dir / "out/0005.tga") == folder_image(t));

    std::vector<Entry> other = members_of(t);
    other[2].bytes = sdts::cell_values(sdts::make_rows(120, 110, [](int i, int j) { return i * j; }), Layout::leader_once);
    write_file(dir / "0005.DEM.SDTS (2).TAR.GZ", write_archive(tar_gz, other));
    Program q = run_program("", dir.path, {},
                            {"-j", "1", "-o", "again", "0005.DEM.SDTS.TAR.GZ", "0005.DEM.SDTS (1).TAR.GZ",
                             "0005.DEM.SDTS (2).TAR.GZ"});
    EXPECT_EQ(q.status, 1);
    const std::string image = (fs::path("again") / "0005.tga").string();
    EXPECT_EQ(q.err, "quorvel: 0005.DEM.SDTS.TAR.GZ: its image " + image + " would also be written by 0005.DEM.SDTS (2).TAR.GZ\n"
                     "quorvel: 0005.DEM.SDTS (2).TAR.GZ: its image " + image + " would also be written by 0005.DEM.SDTS.TAR.GZ\n");
}
#if !defined(_WIN32)
// The bytes the program read from the file `name` in the strace log `log`
// (openat, read and close traced, children followed), and how often it
// opened it.
struct FileReads {
    std::size_t bytes = 0, opens = 0;
};
FileReads reads_of(const std::string& log, const std::string& name)
{
    FileReads reads;
    std::set<int> open; // the descriptors it is open on
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos || line.find("resumed>") != std::string::npos)
            continue;
        const long value = std::strtol(line.c_str() + result + 3, nullptr, 10);
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (line.compare(call, 7, "openat(") == 0) {
            if (line.find("\"" + name + "\"") != std::string::npos && value >= 0) {
                open.insert(static_cast<int>(value));
                ++reads.opens;
            }
        } else if (line.compare(call, 5, "read(") == 0 || line.compare(call, 8, "pread64(") == 0) {
            const int fd = std::atoi(line.c_str() + line.find('(', call) + 1);
            if (open.count(fd) && value > 0)
                reads.bytes += static_cast<std::size_t>(value);
        } else if (line.compare(call, 6, "close(") == 0) {
            open.erase(std::atoi(line.c_str() + call + 6));
        }
    }
    return reads;
}

// An archive is read from the disk once for its conversion, in a batch and
// in a mosaic: the modules found in it are kept for the conversion, and
// what the finder read of its start to tell a module from an archive is not
// read again (counted by strace: the bytes read from the file, against its
// size). Archives smaller and larger than the start the finder reads, tar
// and zip (whose reader seeks to the directory at its end).
TEST(Archives, AnArchiveIsDecompressedOnce)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, which counts the bytes read from the archive, is not installed (Debian package strace)";
    auto transfer = [](int rows_of_noise) {
        constexpr int columns = 480; // the widest row the builder's leader_once records hold
        std::mt19937 random(2026);
        const sdts::Rows noise =
            sdts::make_rows(rows_of_noise, columns, [&](int, int) { return static_cast<int>(random() % 30000); });
        std::vector<Entry> members = {{"0005CATD.DDF", ""},
                                      {"0005LDEF.DDF", sdts::layer_definition(rows_of_noise, columns)},
                                      {"0005CEL0.DDF", sdts::cell_values(noise, Layout::leader_once)}};
        const sdts::Rows rows = sdts::make_rows(rows_of_noise, columns, [](int i, int j) { return 100 + i + j; });
        for (const auto& [name, bytes] : sdts::placed_transfer("0005/0005", rows, 500015, 4000015))
            for (const char* module : {"iref", "xref", "rsdf"}) {
                if (name.find(module) == std::string::npos)
                    continue;
                std::string upper = name.substr(name.rfind('/') + 1);
                for (char& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                members.push_back({upper, bytes});
            }
        members[0].bytes = sdts::catalogue({{"LDEF", "0005LDEF.DDF"}, {"CEL0", "0005CEL0.DDF"},
                                            {"IREF", "0005IREF.DDF"}, {"XREF", "0005XREF.DDF"},
                                            {"RSDF", "0005RSDF.DDF"}});
        for (Entry& e : members)
            e.name = "0005/" + e.name;
        return members;
    };
    const Writer tar_gz = [](struct archive* a) {
        return archive_write_set_format_ustar(a) | archive_write_add_filter_gzip(a);
    };
    const Writer zip = [](struct archive* a) { return archive_write_set_format_zip(a); };
    const struct Archive {
        const char* what;
        std::string name;
        Writer writer;
        int rows;                // of the transfer's noisy grid
        std::size_t read_again;  // at most: a zip's reader seeks back into a block it has read
    } archives[] = {
        {"a small .tar.gz", "0005.tar.gz", tar_gz, 120, 0},
        {"a .tar.gz larger than the start read", "0005.tar.gz", tar_gz, 1600, 0},
        {"a .zip larger than the start read", "0005.zip", zip, 1600, std::size_t{1} << 16},
    };
    for (const Archive& archive : archives) {
        SCOPED_TRACE(archive.what);
        TempDir dir;
        const std::string bytes = write_archive(archive.writer, transfer(archive.rows));
        // The finder reads a catalogue's largest size and a byte from the start.
        ASSERT_EQ(bytes.size() > (std::size_t{1} << 20) + 1, archive.rows > 120);
        write_file(dir / archive.name, bytes);
        const struct Run {
            const char* what;
            std::vector<std::string> args;
        } runs[] = {
            {"a batch", {"-q", "-o", "out", archive.name}},
            {"a mosaic", {"-q", "-m", "m.tif", archive.name}},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(run.what);
            const std::string command = traced_program("openat,read,pread64,close", "calls.txt", run.args);
            ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && " + command + " 2>err.txt").c_str()), 0)
                << read_file(dir / "err.txt");
            const FileReads reads = reads_of(read_file(dir / "calls.txt"), archive.name);
            EXPECT_GE(reads.opens, 1u);
            EXPECT_GE(reads.bytes, bytes.size()) << "opened " << reads.opens << " times";
            EXPECT_LE(reads.bytes, bytes.size() + archive.read_again) << "opened " << reads.opens << " times";
        }
    }
}
#endif
#else
TEST(Archives, NeedTheArchiveLibrary)
{
    GTEST_SKIP() << "this build reads no archives (libarchive-dev was not found, or this is the Windows build)";
}
#endif
