// The table of inputs through the finder and the job: each kind's place
// read alone (what a mosaic's selection reads) is its whole reading's place,
// and reads nothing of its heights, in every form an input comes in.
#include "cli/job.h"
#include "run_helpers.h"
#include "sdts_builder.h"
#include "usgsdem_reference.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;
namespace forge = usgsdem_forge;

namespace {

// `bytes` as a gzip file holds them.
std::string gzip_of(const std::string& bytes)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A .dem of `rows` x `columns` posts 30 m apart in UTM zone 16 (NAD27),
// heights a ramp, with this z resolution: at 200 x 100 it is some 250 KB,
// far more than the first bytes the placement is read from.
std::string forged_dem(int rows, int columns, double spacing_z = 1)
{
    std::vector<std::vector<int>> heights(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            heights[static_cast<std::size_t>(i)].push_back(200 + 3 * i + 2 * j);
    forge::Dem dem = forge::regular(heights, 500010, 4000020, 30);
    dem.spacing_z = spacing_z;
    return forge::write(dem);
}

// The place alone and the whole reading agree: size, unit, place, or the
// same reason for none; a form the header says is float is float.
void expect_same_place(const GeoreferencedGrid& alone, const GeoreferencedGrid& whole)
{
    EXPECT_EQ(alone.grid.rows, whole.grid.rows);
    EXPECT_EQ(alone.grid.columns, whole.grid.columns);
    EXPECT_EQ(alone.grid.feet, whole.grid.feet);
    EXPECT_TRUE(!alone.grid.floats || whole.grid.floats);
    EXPECT_TRUE(alone.grid.row_starts.empty());
    ASSERT_EQ(alone.place.where.has_value(), whole.place.where.has_value()) << alone.place.why_not;
    EXPECT_EQ(alone.place.why_not, whole.place.why_not);
    if (!whole.place.where)
        return;
    const Georeference &a = *alone.place.where, &w = *whole.place.where;
    EXPECT_EQ(a.transform(), w.transform());
    EXPECT_EQ(a.datum, w.datum);
    EXPECT_EQ(a.utm_zone, w.utm_zone);
    EXPECT_EQ(a.vertical_datum, w.vertical_datum);
    EXPECT_EQ(a.title, w.title);
}

// The input `source` read for its place alone and whole.
void expect_place_alone_as_whole(const std::string& source, bool floats)
{
    const Transfer t = find_transfer(source);
    ASSERT_NE(t.format, nullptr);
    TransferModules alone_read, whole_read;
    const GeoreferencedGrid alone = read_placement_only(t, alone_read);
    const GeoreferencedGrid whole = read_placed(t, whole_read);
    EXPECT_EQ(whole.grid.floats, floats);
    ASSERT_TRUE(whole.place.where) << whole.place.why_not;
    expect_same_place(alone, whole);
    // Its heights' file never read from a folder (an archive's reading gives
    // its members whole).
    if (!t.archive) {
        EXPECT_TRUE(alone_read.part(t.format->heights_part).bytes.view().empty());
    }
}

} // namespace

// Each kind in each form: the place alone is the whole reading's.
TEST(Inputs, PlaceAloneIsTheWholeReadingsPlace)
{
    TempDir dir;
    const auto rows = sdts::make_rows(40, 30, [](int i, int j) { return 300 + 2 * i - j; });
    const fs::path folder = dir.path / "sdts";
    fs::create_directories(folder);
    std::vector<sdts::Member> members;
    for (const auto& [name, bytes] : sdts::placed_transfer("0001", rows, 500025, 4000095)) {
        write_file((folder / name).string(), bytes);
        members.push_back({"0001/" + name, bytes});
    }
    write_file(dir / "sdts.tar", sdts::tar_archive(members));
    const std::string dem = forged_dem(200, 100), fractional = forged_dem(20, 10, 0.5);
    write_file(dir / "q.dem", dem);
    write_file(dir / "q.dem.gz", gzip_of(dem));
    write_file(dir / "f.dem", fractional);
    write_file(dir / "dem.tar", sdts::tar_archive({{"x/q.dem", dem}}));
    struct Case {
        const char* name;
        std::string source;
        bool floats;
    };
    const Case cases[] = {
        {"an SDTS transfer's folder", folder.string(), false},
        {"one of its module files", (folder / "0001ldef.ddf").string(), false},
        {"a .dem", dir / "q.dem", false},
        {"a gzipped .dem", dir / "q.dem.gz", false},
        {"a .dem of z resolution 0.5", dir / "f.dem", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_place_alone_as_whole(c.source, c.floats);
    }
    if (!reads_archives())
        GTEST_SKIP() << "this build reads no archives: the transfer and the .dem in a tar are not read";
    for (const Case& c : {Case{"an SDTS transfer in a tar", dir / "sdts.tar", false},
                          Case{"a .dem in a tar", dir / "dem.tar", false}}) {
        SCOPED_TRACE(c.name);
        expect_place_alone_as_whole(c.source, c.floats);
    }
}

// The place alone reads nothing of the heights: with them damaged past
// reading (an SDTS transfer's cell values, a .dem cut after its first
// profiles), it is still the place of the input whole, where the whole
// reading fails.
TEST(Inputs, PlaceAloneReadsNoHeights)
{
    TempDir dir;
    const auto rows = sdts::make_rows(40, 30, [](int i, int j) { return 300 + 2 * i - j; });
    for (const char* name : {"good", "bad"}) {
        fs::create_directories(dir.path / name);
        for (const auto& [file, bytes] : sdts::placed_transfer("0001", rows, 500025, 4000095))
            write_file((dir.path / name / file).string(), bytes);
    }
    write_file(dir / "bad/0001cel0.ddf", "no module at all");
    const std::string dem = forged_dem(200, 100);
    write_file(dir / "good.dem", dem);
    write_file(dir / "cut.dem", dem.substr(0, 40000));
    for (const auto& [good, bad] : {std::pair{dir / "good", dir / "bad"}, std::pair{dir / "good.dem", dir / "cut.dem"}}) {
        SCOPED_TRACE(bad);
        TransferModules whole_read, alone_read, bad_read;
        const GeoreferencedGrid whole = read_placed(find_transfer(good), whole_read);
        const Transfer damaged = find_transfer(bad);
        EXPECT_THROW(read_placed(damaged, bad_read), Failure);
        expect_same_place(read_placement_only(damaged, alone_read), whole);
    }
}

// The real transfer: its place alone is its whole reading's.
TEST(Inputs, RealTransfersPlaceAlone)
{
    const std::string catalogue = real_module("1107catd.ddf");
    if (catalogue.empty())
        GTEST_SKIP() << "the real transfer is not in " QUORVEL_FIXTURES;
    expect_place_alone_as_whole(catalogue, false);
}

// One .dem in each form it comes in (plain, gzipped, an archive's member) is
// one input named three times: converted once, not three inputs writing one
// image.
TEST(Inputs, CopiesOfADemInEachFormAreOneInput)
{
    TempDir dir;
    const std::string dem = forged_dem(20, 10);
    write_file(dir / "q.dem", dem);
    write_file(dir / "q.dem.gz", gzip_of(dem));
    // Two gzip members one after the other are one file, as gunzip reads
    // them: its bytes the .dem's, a copy of it.
    fs::create_directories(dir.path / "split");
    write_file(dir / "split/q.dem.gz", gzip_of(dem.substr(0, 5000)) + gzip_of(dem.substr(5000)));
    std::vector<std::string> args{"-o", "out", "q.dem", "q.dem.gz", (fs::path("split") / "q.dem.gz").string()};
    if (reads_archives()) {
        write_file(dir / "q.tar", sdts::tar_archive({{"x/q.dem", dem}}));
        args.push_back("q.tar");
    }
    const Program run = run_program("", dir.path, {}, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, (fs::path("out") / "q.tga").string() + "\n");
    if (!reads_archives())
        GTEST_SKIP() << "this build reads no archives: the .dem in a tar was left out";
}

// A gzipped .dem that inflates past any DEM (its A record, then 1 GiB of
// zeros, a 1 MiB download) is refused in one line, holding no more than the
// bound while it finds so.
TEST(Inputs, AGzipPastAnyDemIsRefusedWithinItsBound)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator counts its own memory in the peak";
#endif
    TempDir dir;
    const std::string head = forged_dem(20, 10).substr(0, 1024);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string gz, zeros(std::size_t{1} << 20, '\0');
    std::vector<unsigned char> buffer(1 << 16);
    const std::size_t blocks = 1024 + 8; // past the 1 GiB a DEM may be
    for (std::size_t k = 0; k <= blocks; ++k) {
        const std::string& in = k == 0 ? head : zeros;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        int status;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&z, k == blocks ? Z_FINISH : Z_NO_FLUSH);
            gz.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (k == blocks && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    write_file(dir / "bomb.dem.gz", gz);
    const Program p = run_program("", dir.path, {}, {"-o", "out", "bomb.dem.gz"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quorvel: bomb.dem.gz: the gzip holds more than any USGS DEM (1073741824 bytes at most)\n");
    EXPECT_FALSE(fs::exists(dir.path / "out"));
#if !defined(_WIN32) // Wine gives no peak working set of a process that has ended (0)
    EXPECT_GT(p.max_rss_kib, 0) << "the run's memory was not measured";
    EXPECT_LT(p.max_rss_kib, (1024 + 128) * 1024) << "more than the bound held";
#endif
}
