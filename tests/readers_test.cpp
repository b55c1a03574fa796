// The SDTS module readers and the elevation grids.
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace testing_support;
using sdts::Layout;

namespace {

// The extremes as a reader of these rows must find them: start at 0 and 9000,
// only samples above -1000.
std::pair<int16_t, int16_t> running_extremes(const sdts::Rows& rows)
{
    int16_t highest = 0, lowest = 9000;
    for (const auto& row : rows)
        for (int16_t v : row)
            if (v > -1000) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
    // The maximum comes first. The caller unpacks the pair by position and both halves are
    // int16_t, so a swapped order would still compile.
    return {highest, lowest};
}

} // namespace

TEST(DecimalFields, ConvertLikeTheFieldReaders)
{
    // Leading blanks, tabs and line ends are skipped, a sign is accepted, and reading stops at the
    // first character that is not a digit, so "1 2" gives 1 and "abc12" gives 0. The result is cut
    // to 16 bits: 40000 - 65536 = -25536.
    struct Case {
        const char* chars;
        int16_t value;
    } cases[] = {
        {"00987", 987}, {" 12", 12},   {"1 2", 1},      {"40000", -25536}, {"-0012", -12}, {"+0012", 12},
        {"00000", 0},   {"abc12", 0},  {"\t\n 7x", 7},  {"0470", 470},     {"", 0},        {"32767", 32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvel::decimal_value(c.chars, static_cast<int>(std::strlen(c.chars))), c.value) << c.chars;
}

TEST(DecimalFields, BytePairsAreBigEndian)
{
    // The first argument is the high byte: 0xFF * 256 + 0x9C = 65436. The result is still unsigned
    // here; only the cast in the next check makes it -100.
    EXPECT_EQ(quorvel::LittleEndian(0xFF, 0x9C), 0xFF9C);
    EXPECT_EQ(static_cast<int16_t>(quorvel::LittleEndian(0xFF, 0x9C)), -100);
    EXPECT_EQ(quorvel::LittleEndian(0x01, 0x2C), 300);
}

// Both layouts of USGS transfers, at sizes that exercise the directory
// arithmetic: 470 samples give a field length of 941.
TEST(CellValues, BothLayoutsLoadEveryRow)
{
    // A field is two bytes per sample and one terminator, so 5 columns give a length of 11 and one
    // column gives 3: the lengths differ in their number of digits too.
    struct Case {
        const char* name;
        Layout layout;
        int rows, cols;
    } cases[] = {
        {"R then leaderless", Layout::leader_once, 7, 5},
        {"D every record", Layout::leader_every_record, 7, 5},
        {"R, 470 columns", Layout::leader_once, 3, 470},
        {"D, 470 columns", Layout::leader_every_record, 3, 470},
        {"D, one column", Layout::leader_every_record, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With i as row and j as column, the wide grids run far below -1000: row 0 ends at 150 -
        // 11 * 469 = -5009. Such samples must load but not count, so the minimum of the 3 by 470
        // grids is -997, from row 2, column 111: 150 + 74 - 1221.
        sdts::Rows rows = sdts::make_rows(c.rows, c.cols, [](int i, int j) { return 150 + 37 * i - 11 * j; });
        rows[0][0] = -32767; // void: stored, not an extreme
        rows[1][0] = -32766; // fill
        Conversion run = convert_in_memory(sdts::layer_definition(c.rows, c.cols), sdts::cell_values(rows, c.layout));
        ASSERT_EQ(run.failure, "");
        EXPECT_EQ(run.nrows, c.rows);
        EXPECT_EQ(run.ncols, c.cols);
        EXPECT_EQ(run.raw, widen(rows));
        auto [highest, lowest] = running_extremes(rows);
        EXPECT_EQ(run.highest, highest);
        EXPECT_EQ(run.lowest, lowest);
        // The text is searched as one piece with a line break at both ends, so the two counts must
        // follow each other in this order and a 5 cannot match the start of 50.
        EXPECT_NE(run.screen.find("\nnrows is:  " + std::to_string(c.rows) + "\nncols is:  " +
                                  std::to_string(c.cols) + "\n"),
                  std::string::npos);
    }
}

TEST(CellValues, RealUsgsModule)
{
    // An empty path stands for a module that is absent or incomplete. The test is then skipped,
    // not failed, so the suite can run without the real data.
    std::string ldef_path = real_module("1107ldef.ddf"), cel0_path = real_module("1107cel0.ddf");
    if (ldef_path.empty() || cel0_path.empty())
        GTEST_SKIP() << "the real USGS modules are not in, or not whole in, " << QUORVEL_FIXTURES;
    std::string cel0 = read_file(cel0_path);
    Conversion run = convert_in_memory(read_file(ldef_path), cel0);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.nrows, 472);
    EXPECT_EQ(run.ncols, 339);
    EXPECT_EQ(run.highest, 345);
    EXPECT_EQ(run.lowest, 182);

    // The size confirms the layout before the bytes are decoded: 188 bytes ahead of the rows, a
    // first record of 759, then 471 records of 707. A row of 339 samples takes 2 * 339 + 1 = 679
    // bytes with 28 in front, and the first record has 52 more for its leader.
    ASSERT_EQ(cel0.size(), 188u + 759u + 471u * 707u);
    EXPECT_EQ(run.raw, decode_real_module(cel0));
}

// The running extremes start at 0 and 9000, take only samples above -1000,
// and are never reset.
TEST(CellValues, ExtremesFollowTheRunningRules)
{
    // The starting values can survive as results, so a maximum of 0 or a minimum of 9000 need not
    // occur in the data. The pair -1000 and -999 pins the comparison as strict.
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        int16_t highest, lowest;
    } cases[] = {
        {"all below 0 keep the maximum at 0", {-50, -20, -700}, 0, -700},
        {"all 9000 or more keep the minimum at 9000", {9500, 9000, 12000}, 12000, 9000},
        {"-1000 is left out", {-1000, 500, 600}, 600, 500},
        {"-999 counts", {-999, 500, 600}, 600, -999},
        {"one valid sample is both extremes", {-32767, 300, -32766}, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows hold the same samples: the second must leave the extremes as the first made
        // them.
        sdts::Rows rows = {c.samples, c.samples};
        Conversion run = convert_in_memory(sdts::layer_definition(2, static_cast<int>(c.samples.size())),
                                           sdts::cell_values(rows, Layout::leader_every_record));
        ASSERT_EQ(run.failure, "");
        EXPECT_EQ(run.highest, c.highest);
        EXPECT_EQ(run.lowest, c.lowest);
        EXPECT_EQ(run.raw, widen(rows));
    }
}

TEST(CellValues, NoRowsReadsNoRecord)
{
    Conversion run = convert_in_memory(sdts::layer_definition(0, 5), sdts::cell_values({}, Layout::leader_once));
    ASSERT_EQ(run.failure, "");
    // 18 bytes is a TGA header with no pixel after it. If no file was written, the lookup gives an
    // empty string and the check fails with 0.
    EXPECT_EQ(run.files["a.tga"].size(), 18u);
}

// Damaged, truncated and foreign modules stop the run with a message naming
// the file, before the output is asked for.
TEST(DamagedModules, StopWithAMessage)
{
    auto value = [](int i, int j) { return 100 + i + j; };
    sdts::Rows rows = sdts::make_rows(4, 6, value);
    sdts::Rows row_3_short = rows;
    // Index 2 is row 3 in the messages, which count from 1. The layer definition still says 6
    // columns.
    row_3_short[2].resize(2);
    std::string ldef = sdts::layer_definition(4, 6);
    std::string r_layout = sdts::cell_values(rows, Layout::leader_once);
    std::string d_layout = sdts::cell_values(rows, Layout::leader_every_record);
    // 600 samples take 2 * 600 + 1 = 1201 bytes, one digit more than the 941 of the widest built
    // grid that must load.
    std::string wide_rows_4_digit_lengths = sdts::cell_values(
        sdts::make_rows(4, 600, [](int, int j) { return 100 + j; }), Layout::leader_every_record, 4);
    // The cut positions are built from these lengths for rows of 6 samples: 13 is 2 * 6 + 1, and
    // 52 is the leader that only the first record of the R layout has. That module is 188 + 93 + 3
    // * 41 = 404 bytes long. Another column count in the rows needs another 13.
    const std::size_t ddr = 188, r_first = 52 + 20 + 8 + 13, r_next = 8 + 20 + 13;
    // The message may be just a part of the expected text, as the check searches for it. Some
    // counts are chosen to look right once cut to 16 bits: 65542 - 65536 = 6 is the true column
    // count, so only a check made before the cut can refuse it. The cut at ddr + r_first + 30
    // passes the 28 bytes ahead of row 2's samples and leaves one sample of six.
    struct Case {
        const char* name;
        std::string ldef, cel0, message;
    } cases[] = {
        {"empty layer-definition module", "", r_layout,
         "a_ldef.ddf: the layer-definition module ends before its row and column counts"},
        {"layer-definition cut before byte 267", ldef.substr(0, 200), r_layout, "ends before its row and column"},
        {"layer-definition cut inside the column count", ldef.substr(0, 270), r_layout, "ends before its row"},
        {"six-character row count", sdts::layer_definition("000004", "6"), r_layout,
         "a_ldef.ddf: not a layer-definition module this program can read (the row count at byte 267 has more than "
         "five characters)"},
        {"six-character column count", sdts::layer_definition("4", "000006"), r_layout,
         "a_ldef.ddf: not a layer-definition module this program can read (the column count after it has more than "
         "five characters)"},
        {"negative row count", sdts::layer_definition("-4", "6"), r_layout, "(row count -4)"},
        // Counts as written, not cut to 16 bits (65537 would read as 1 row).
        {"column count above 32767", sdts::layer_definition("4", "40000"), r_layout, "(column count 40000)"},
        {"row count 32768", sdts::layer_definition("32768", "6"), r_layout, "(row count 32768)"},
        {"row count 65537", sdts::layer_definition("65537", "6"), r_layout, "(row count 65537)"},
        {"column count 65542", sdts::layer_definition("4", "65542"), r_layout, "(column count 65542)"},
        {"empty cell-values module", ldef, "", "a_cel0.ddf: the cell-values module ends inside its data descriptive"},
        {"cut inside the DDR", ldef, r_layout.substr(0, 100), "ends inside its data descriptive record"},
        {"cut in the first leader", ldef, r_layout.substr(0, ddr + 10), "a_cel0.ddf: the cell-values module ends in row 1 of 4"},
        {"cut in row 2's samples", ldef, r_layout.substr(0, ddr + r_first + 30), "ends in row 2 of 4"},
        {"cut before the last terminator", ldef, r_layout.substr(0, r_layout.size() - 1), "ends in row 4 of 4"},
        {"D layout cut in row 3", ldef, d_layout.substr(0, d_layout.size() - 100), "ends in row 3 of 4"},
        {"one record short", ldef, r_layout.substr(0, r_layout.size() - r_next), "ends in row 4 of 4"},
        {"four-digit field lengths (a 10 m DEM)", sdts::layer_definition(4, 600), wide_rows_4_digit_lengths,
         "a_cel0.ddf: row 1: the cell-values module is not in the 30 m layout this program reads"},
        {"layer-definition module as cell values", ldef, ldef, "a_cel0.ddf: the cell-values module ends in row 1 of 4"},
        // Zero bytes where a leaderless record's fields should be: the scan
        // for its field terminator stops at the longest record there can be.
        {"no field terminator in 200,000 bytes", ldef, r_layout.substr(0, ddr + r_first) + std::string(200000, '\0'),
         "a_cel0.ddf: row 2: the cell-values module is not in the 30 m layout this program reads"},
        // Modules of another grid: each row holds ncols samples, and there
        // are nrows rows.
        {"R layout, rows one sample wider", ldef, sdts::cell_values(sdts::make_rows(4, 7, value), Layout::leader_once),
         "a_cel0.ddf: row 1 has 7 samples, the layer definition says 6 columns"},
        {"D layout, rows one sample narrower", ldef,
         sdts::cell_values(sdts::make_rows(4, 5, value), Layout::leader_every_record),
         "a_cel0.ddf: row 1 has 5 samples, the layer definition says 6 columns"},
        {"D layout, row 3 short", ldef, sdts::cell_values(row_3_short, Layout::leader_every_record),
         "a_cel0.ddf: row 3 has 2 samples, the layer definition says 6 columns"},
        {"R layout, one row more", ldef, sdts::cell_values(sdts::make_rows(5, 6, value), Layout::leader_once),
         "a_cel0.ddf: the cell-values module holds more than the 4 rows the layer definition says"},
        {"D layout, one row more", ldef, sdts::cell_values(sdts::make_rows(5, 6, value), Layout::leader_every_record),
         "a_cel0.ddf: the cell-values module holds more than the 4 rows the layer definition says"},
        {"one byte after the last row", ldef, r_layout + " ",
         "a_cel0.ddf: the cell-values module holds more than the 4 rows the layer definition says"},
        {"no rows declared, one there", sdts::layer_definition(0, 6),
         sdts::cell_values(sdts::make_rows(1, 6, value), Layout::leader_once),
         "a_cel0.ddf: the cell-values module holds more than the 0 rows the layer definition says"},
        {"R layout, one row fewer", ldef, sdts::cell_values(sdts::make_rows(3, 6, value), Layout::leader_once),
         "a_cel0.ddf: the cell-values module ends in row 4 of 4"},
        // No leader has given a sample count yet: none is read, and the
        // field terminator is not where the layout puts it.
        {"first record without a leader", ldef, r_layout.substr(0, ddr) + r_layout.substr(ddr + 52),
         "a_cel0.ddf: row 1: the cell-values module is not in the 30 m layout this program reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conversion run = convert_in_memory(c.ldef, c.cel0);
        EXPECT_NE(run.failure.find(c.message), std::string::npos) << run.failure;
        // The entry is counted, not looked up with brackets, which would create the very entry the
        // check asks about.
        EXPECT_EQ(run.files.count("a.tga"), 0u);
        EXPECT_EQ(run.screen.find("Input the name of the output TGA file"), std::string::npos);
    }
}

// The same through the real program: one line on standard error, status 1,
// no image.
TEST(DamagedModules, ProgramExitsWithStatusOne)
{
    TempDir dir;
    sdts::Rows rows = sdts::make_rows(4, 6, [](int i, int j) { return 100 + i + j; });
    write_file(dir / "0001ldef.ddf", sdts::layer_definition(4, 6));
    std::string cel0 = sdts::cell_values(rows, Layout::leader_once);
    // Taking 20 bytes off leaves 21 of the last record's 41, so the module breaks off inside row 4
    // and not between two rows.
    write_file(dir / "0001cel0.ddf", cel0.substr(0, cel0.size() - 20));
    // The names carry no directory and the program runs inside dir.path, so the message below
    // shows the input name as it was typed.
    Program p = run_program(answers("0001ldef.ddf", "0001cel0.ddf", "out.tga"), dir.path);
    EXPECT_EQ(p.status, 1);
    // Standard error is compared as a whole, not searched, so a second line or a path before the
    // name fails the test.
    EXPECT_EQ(p.err, "quorvel: 0001cel0.ddf: the cell-values module ends in row 4 of 4\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tga"));
    EXPECT_EQ(p.out.find("Press any key to continue\nDone"), std::string::npos);
}
