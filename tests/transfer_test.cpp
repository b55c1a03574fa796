// The command line's reading of a transfer by its modules' own descriptions:
// the ISO 8211 reader over modules of every layout, then whole transfers of
// every form USGS published (30 m and 10 m, 16-bit and float samples, metres
// and feet) converted by the program and held to the reference conversion.
#include "sdts/georeference.h"
#include "sdts/iso8211.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

using namespace testing_support;
using sdts::Layout;
namespace fs = std::filesystem;

namespace {

// Every data record of a module.
std::vector<iso8211::Record> records_of(iso8211::Module& module)
{
    // The loop ends when next() returns false at the module's end. A quorvel::failure from a
    // damaged module is not caught here, so it reaches the test that called.
    std::vector<iso8211::Record> all;
    for (iso8211::Record r; module.next(r);)
        all.push_back(r);
    return all;
}

// A fixed pattern, so a sample read from the wrong place shows as a wrong value: before the
// remainder by 900, one step along a row adds 11 and one step down adds 37. Row 1, column 2 gives
// 37 + 22 = 59.
sdts::Rows rows_of(int nrows, int ncols)
{
    return sdts::make_rows(nrows, ncols, [](int i, int j) { return (i * 37 + j * 11) % 900 - (j % 13 == 0 ? 33000 : 0); });
}

// Fractional samples, so a rounding or byte-order slip shows. Row 1, column 1 is 182.25 + 0.37 -
// 0.11 = 182.51; columns 0, 17, 34 and so on hold -32767 in place of the slope.
sdts::FloatRows float_rows_of(int nrows, int ncols)
{
    // The outer vector gets its size at once and its rows start empty, since push_back below fills
    // each one from column 0.
    sdts::FloatRows rows(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j)
            rows[static_cast<std::size_t>(i)].push_back(j % 17 == 0 ? -32767.0f
                                                                    : 182.25f + 0.37f * static_cast<float>(i) -
                                                                          0.11f * static_cast<float>(j));
    return rows;
}

} // namespace

// Covers the step that turns a field's format controls into a flat list of subfields. Repeat
// counts multiply either one control or a bracketed group: "(A,I,2(I(2),R))" becomes A, I, then
// I(2), R twice, six subfields in all.
TEST(Iso8211Reader, FormatControlsExpand)
{
    struct Case {
        std::string formats;
        std::string types; // one letter per subfield, "" when refused
        std::vector<std::size_t> widths = {};
    } cases[] = {
        {"(A,I,3A,6I,A)", "AIAAAIIIIIIA"},
        {"(A(4),3I(5))", "AIII", {4, 5, 5, 5}},
        {"(B(16))", "B", {16}},
        {"(2R)", "RR"},
        {"(A,I,2(I(2),R))", "AIIRIR", {0, 0, 2, 0, 2, 0}},
        {"(b12,b24)", "BB", {16, 32}},
        {"A,I", ""},
        {"(3)", ""},
        {"(B(12))", ""},
        {"(Q)", ""},
        {"(A(0))", ""},
        {"(2(A)", ""},
        // A binary form of no width the standard has: refused, not read as
        // a subfield hundreds of bits wide.
        {"(bxy)", ""},
        {"(b9)", ""},
        {"(b13)", ""},
        {"(b61)", ""},
        {"(B(0))", ""},
        {"(b11,b22,b14)", "BBB", {8, 16, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formats);
        std::vector<iso8211::SubfieldDefinition> subfields;
        const bool read = iso8211::expand_formats(c.formats, subfields);
        // A refusal is a false return here, not an exception. An empty types string is the
        // expectation of one, so a new case that should be read must list its letters.
        EXPECT_EQ(read, !c.types.empty());
        if (!read)
            continue;
        std::string types;
        std::vector<std::size_t> widths;
        // The comma joins both updates into the loop's single statement, which keeps letters and
        // widths in step, one of each per subfield.
        for (const auto& s : subfields)
            types += s.type, widths.push_back(s.width);
        EXPECT_EQ(types, c.types);
        if (!c.widths.empty()) {
            EXPECT_EQ(widths, c.widths);
        }
    }
}

// Modules of every layout the builder writes, read by their descriptions:
// each record's fields and subfields where they are, whatever the sizes of
// the directory's entries.
TEST(Iso8211Reader, ReadsEveryLayoutByItsDescriptions)
{
    // The wide rows hold 4990 samples of two bytes, 9980 bytes in all, just under the 9999 that a
    // four-digit length can state. More columns could outgrow the entries these cases ask for.
    const sdts::Rows rows = rows_of(5, 6);
    const sdts::Rows wide = rows_of(3, 4990); // rows of more than 999 bytes: 4-digit lengths
    struct Case {
        std::string name, module;
        std::size_t records, values; // values per CVLS
    } cells[] = {
        {"'D' on every record, 3/3 entries", sdts::cell_values(rows, Layout::leader_every_record), 5, 6},
        {"'R' then leaderless records", sdts::cell_values(rows, Layout::leader_once), 5, 6},
        {"'D' with 4-digit lengths", sdts::cell_values(wide, Layout::leader_every_record, 4), 3, 4990},
        {"'R' with 4-digit lengths", sdts::cell_values(wide, Layout::leader_once, 4), 3, 4990},
        {"float samples", sdts::float_cell_values(float_rows_of(4, 7), {Layout::leader_every_record, 3}), 4, 7},
    };
    // One module per layout, all held to the same expectations, so a layout that needs a special
    // case in the reader shows up under its own trace name.
    for (const Case& c : cells) {
        SCOPED_TRACE(c.name);
        iso8211::Module module(c.module, "CEL0.DDF");
        const iso8211::FieldDefinition* cvls = module.definition("CVLS");
        ASSERT_NE(cvls, nullptr);
        EXPECT_TRUE(cvls->repeating);
        ASSERT_EQ(cvls->subfields.size(), 1u);
        // The width of a binary subfield is in bits, so 16 gives 2 bytes a sample and 32 gives 4.
        // The six-column rows must then hold 12 bytes and the seven float samples 28, with no
        // terminator counted in the field's data.
        const std::size_t bytes = cvls->subfields[0].width / 8;
        std::vector<iso8211::Record> all = records_of(module);
        ASSERT_EQ(all.size(), c.records);
        for (const iso8211::Record& r : all) {
            const iso8211::Field* cell = r.find("CELL");
            const iso8211::Field* values = r.find("CVLS");
            // Both pointers are dereferenced below, so a missing field has to end the test here.
            ASSERT_TRUE(cell && values);
            // Fixed-width subfields: A(4), then I(5) three times.
            EXPECT_EQ(module.text(r, *cell, "MODN"), "CEL0");
            // Ties the row number stored in the data to the reader's own count of records, which a
            // leaderless record split in the wrong place would upset.
            EXPECT_EQ(module.integer(r, *cell, "ROWI"), static_cast<long long>(r.number));
            EXPECT_EQ(values->data.size(), c.values * bytes);
        }
    }
    // Each pair gives the digits of a directory entry's length and position. The two differ in
    // most pairs, so a reader that swapped them or assumed 3/3 would cut the entries wrongly.
    for (auto [length_size, position_size] : {std::pair{2, 1}, std::pair{3, 4}, std::pair{5, 5}}) {
        SCOPED_TRACE("layer definition, entries " + std::to_string(length_size) + "/" + std::to_string(position_size));
        const std::string ldef = sdts::layer_definition(472, 339, length_size, position_size);
        iso8211::Module module(ldef, "LDEF.DDF");
        iso8211::Record r;
        ASSERT_TRUE(module.next(r));
        const iso8211::Field* f = r.find("LDEF");
        ASSERT_NE(f, nullptr);
        // Unit-terminated subfields.
        EXPECT_EQ(module.integer(r, *f, "NROW"), 472);
        EXPECT_EQ(module.integer(r, *f, "NCOL"), 339);
        EXPECT_EQ(module.text(r, *f, "INTR"), "CE");
        // The module holds a single record, so a second call must report the end and not read the
        // same record again.
        EXPECT_FALSE(module.next(r));
    }
}

// The grid a transfer's reader makes: each sample in the machine's order,
// a void (a sample below -1000, or a float not finite) made the grid's one
// void, -1000 itself a height; every row starting on a boundary of its
// kind, in the module's own bytes (no copy), and still its own row after
// the rows before it were moved. Rows of odd and even lengths in both
// layouts, so that the samples stand at every offset in the module.
TEST(GridReader, HeightsInTheMachinesOrderVoidsDecidedOnce)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<int> given16 = {-32768, -32767, -1001, -1000, -999, 0, 1, 255, 256, 32767};
    const std::vector<float> given32 = {nan, inf, -inf, -32767.0f, -1000.5f, -1000.0f, -999.75f, 0.0f, 182.25f,
                                        3.0e9f, std::numeric_limits<float>::max()};
    struct Case {
        std::string name;
        bool floats;
        std::size_t columns;
        Layout layout;
        int length_size;
    } cases[] = {
        {"16-bit, 'R' then leaderless, odd rows", false, 7, Layout::leader_once, 3},
        {"16-bit, 'D' on every record, odd rows", false, 7, Layout::leader_every_record, 3},
        {"16-bit, 'D', even rows, 4-digit lengths", false, 10, Layout::leader_every_record, 4},
        {"float, 'R' then leaderless", true, 11, Layout::leader_once, 3},
        {"float, 'D' on every record", true, 5, Layout::leader_every_record, 3},
        {"float, 'D', 4-digit lengths", true, 9, Layout::leader_every_record, 4},
    };
    const std::size_t nrows = 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Row i holds the edge values from the i-th on, so that a row read
        // from another's bytes, or over by another, differs.
        sdts::Rows rows(nrows);
        sdts::FloatRows float_rows(nrows);
        for (std::size_t i = 0; i < nrows; ++i)
            for (std::size_t j = 0; j < c.columns; ++j) {
                rows[i].push_back(static_cast<std::int16_t>(given16[(i + j) % given16.size()]));
                float_rows[i].push_back(given32[(i + j) % given32.size()]);
            }
        const sdts::CellForm form{c.layout, c.length_size, {}};
        const NamedModule ldef{"LDEF.DDF", ModuleBytes(sdts::layer_definition(static_cast<int>(nrows),
                                                                              static_cast<int>(c.columns)))},
            ddsh{"DDSH.DDF", ModuleBytes(sdts::schema(c.floats ? "BFP32" : "BI16", "FEET"))};
        NamedModule cel0{"CEL0.DDF", ModuleBytes(c.floats ? sdts::float_cell_values(float_rows, form)
                                                          : sdts::cell_values(rows, form))};
        const HeightGrid grid = read_elevation_grid(ldef, cel0, ddsh);
        ASSERT_EQ(grid.rows, nrows);
        ASSERT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.floats, c.floats);
        EXPECT_TRUE(grid.feet);
        ASSERT_EQ(grid.row_starts.size(), nrows);
        const std::string_view module = cel0.bytes.view();
        const std::size_t size = c.floats ? 4 : 2;
        for (std::size_t i = 0; i < nrows; ++i) {
            const auto* start = static_cast<const char*>(grid.row_starts[i]);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % size, 0u) << "row " << i;
            EXPECT_TRUE(start >= module.data() && start + size * c.columns <= module.data() + module.size())
                << "row " << i << " is not in the module's bytes";
            for (std::size_t j = 0; j < c.columns; ++j) {
                SCOPED_TRACE("row " + std::to_string(i) + ", column " + std::to_string(j));
                if (c.floats) {
                    const float want = float_rows[i][j], got = grid.float_row(i)[j];
                    if (!(want >= -1000) || !std::isfinite(want))
                        EXPECT_TRUE(std::isnan(got)) << "the void " << want << " read as " << got;
                    else
                        EXPECT_EQ(got, want);
                } else {
                    const int want = rows[i][j], got = grid.int16_row(i)[j];
                    if (want < -1000)
                        EXPECT_EQ(got, void_int16) << "the void " << want;
                    else
                        EXPECT_EQ(got, want);
                }
            }
        }
    }
}

// A large grid's rows are settled in bands on the pool: the same heights in
// the same places at any number of threads as on one, and each the rule's
// own. Grids of several megabytes, so that they are cut into bands, with
// voids, -1000 and -1001 in every row, the bands' first and last rows among
// them; laid out as writers do (a leader per record, or one 'R' leader),
// and packed, each row's samples straight after the row before's at every
// offset a sample may start on, where a row settled back onto its boundary
// covers the end of the row before, which must be read first.
TEST(GridReader, TheSameGridOnAnyNumberOfThreads)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::size_t nrows = 2600, ncols = 1601, float_rows = 1400;
    auto height = [](std::size_t i, std::size_t j) {
        const std::size_t k = (i * 31 + j * 7) % 23;
        return k == 0 ? -32767 : k == 1 ? -1001 : k == 2 ? -1000 : static_cast<int>((i * 13 + j * 5) % 3000) - 999;
    };
    // The first samples of a packed row spell its number (its CELL field);
    // the last is a height whose last byte is no field terminator, and
    // whose every byte counts (in a void, one written over may leave it
    // void).
    auto spelt = [](std::size_t i) {
        const std::string number = std::to_string(i + 1);
        return std::string(6 - number.size(), '0') + number + "00";
    };
    sdts::Rows rows(nrows), packed(nrows);
    sdts::FloatRows floats(float_rows), packed_floats(float_rows);
    for (std::size_t i = 0; i < nrows; ++i) {
        const std::string d = spelt(i);
        for (std::size_t j = 0; j < ncols; ++j) {
            rows[i].push_back(static_cast<std::int16_t>(height(i, j)));
            packed[i].push_back(j < 3 ? static_cast<std::int16_t>(static_cast<unsigned char>(d[2 * j]) << 8 |
                                                                  static_cast<unsigned char>(d[2 * j + 1]))
                                : j + 1 == ncols ? std::int16_t{1234}
                                                 : rows[i][j]);
        }
        if (i >= float_rows)
            continue;
        for (std::size_t j = 0; j < ncols; ++j) {
            const int h = height(i, j);
            floats[i].push_back(h == -32767 ? nan : static_cast<float>(h) + 0.25f * static_cast<float>(j % 4));
            float first = 0;
            if (j < 2) {
                std::uint32_t bits = 0;
                for (std::size_t b = 0; b < 4; ++b)
                    bits = bits << 8 | static_cast<unsigned char>(d[4 * j + b]);
                std::memcpy(&first, &bits, sizeof first);
            }
            packed_floats[i].push_back(j < 2 ? first : j + 1 == ncols ? 1234.5f : floats[i][j]);
        }
    }
    struct Case {
        std::string name;
        bool floats;
        std::string cells;
    };
    std::vector<Case> cases = {
        {"16-bit, 'R' then leaderless", false, sdts::cell_values(rows, {Layout::leader_once, 4, {}})},
        {"float, 'D' on every record", true, sdts::float_cell_values(floats, {Layout::leader_every_record, 5, {}})},
    };
    for (int padding = 0; padding < 4; ++padding) {
        if (padding < 2)
            cases.push_back({"16-bit, packed, padding " + std::to_string(padding), false,
                             sdts::packed_cell_values(packed, padding)});
        cases.push_back({"float, packed, padding " + std::to_string(padding), true,
                         sdts::packed_float_cell_values(packed_floats, padding)});
    }
    std::map<std::size_t, std::set<std::size_t>> offsets_seen; // by sample size, the packed rows' offsets
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t count = c.floats ? float_rows : nrows;
        const NamedModule ldef{"LDEF.DDF", ModuleBytes(sdts::layer_definition(static_cast<int>(count),
                                                                              static_cast<int>(ncols)))},
            ddsh{"DDSH.DDF", ModuleBytes(sdts::schema(c.floats ? "BFP32" : "BI16", "METERS"))};
        const bool packed_rows = c.name.find("packed") != std::string::npos;
        std::vector<std::size_t> one_thread; // each row's place in the module, on one thread
        std::string one_thread_heights;
        for (unsigned threads : {1u, 2u, 3u, 4u, 8u, 15u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            NamedModule cel0{"CEL0.DDF", ModuleBytes(c.cells)};
            const HeightGrid grid = read_elevation_grid(ldef, cel0, ddsh, threads);
            ASSERT_EQ(grid.row_starts.size(), count);
            const char* module = cel0.bytes.view().data();
            std::vector<std::size_t> places;
            std::string heights;
            const std::size_t size = c.floats ? 4 : 2;
            for (std::size_t i = 0; i < count; ++i) {
                const auto* start = static_cast<const char*>(grid.row_starts[i]);
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(start) % size, 0u) << "row " << i;
                places.push_back(static_cast<std::size_t>(start - module));
                heights.append(start, ncols * size);
            }
            if (threads == 1) {
                one_thread = places;
                one_thread_heights = heights;
                if (packed_rows) { // where the first row's samples stand: the 'R' record's field area
                    const std::size_t first = std::stoul(c.cells.substr(0, 5));
                    const std::size_t at = first + std::stoul(c.cells.substr(first + 12, 5));
                    offsets_seen[size].insert((reinterpret_cast<std::uintptr_t>(module) + at) % size);
                }
                // The one-thread grid by the rule, row by row.
                for (std::size_t i = 0; i < count; ++i)
                    for (std::size_t j = 0; j < ncols; ++j) {
                        if (c.floats) {
                            const float want = packed_rows ? packed_floats[i][j] : floats[i][j];
                            const float got = grid.float_row(i)[j];
                            if (std::isnan(want) || want < -1000)
                                ASSERT_TRUE(std::isnan(got)) << "row " << i << ", column " << j;
                            else
                                ASSERT_EQ(got, want) << "row " << i << ", column " << j;
                        } else {
                            const int want = packed_rows ? packed[i][j] : rows[i][j];
                            ASSERT_EQ(grid.int16_row(i)[j], want < -1000 ? void_int16 : want)
                                << "row " << i << ", column " << j;
                        }
                    }
                continue;
            }
            EXPECT_EQ(places, one_thread);
            EXPECT_TRUE(heights == one_thread_heights) << "the heights differ from the one-thread grid's";
        }
    }
    // The packed rows stood at every offset from a boundary.
    EXPECT_EQ(offsets_seen[2], (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(offsets_seen[4], (std::set<std::size_t>{0, 1, 2, 3}));
}

// Records at a fixed distance apart are checked in bands, the rest one by
// one: the same grid either way, and for a damaged module, the message of
// the first record that does not fit, however many bands would find one.
// 5,000 rows, so that 15 threads cut them into four bands; records 3,000
// and 4,500 (in the third and the fourth) damaged alike, or one of them.
TEST(GridReader, RecordsCheckedInBandsAsInOrder)
{
    const int nrows = 5000, ncols = 3;
    const sdts::Rows rows = rows_of(nrows, ncols);
    const NamedModule ldef{"LDEF.DDF", ModuleBytes(sdts::layer_definition(nrows, ncols))}, no_schema{"", {}};
    // Where record `number` (1 for the first) starts in a module whose
    // records all have the first's length (every record a leader's) or,
    // past the first, its field area's (one 'R' leader).
    auto record_start = [](const std::string& m, Layout layout, std::size_t number) {
        const std::size_t first = std::stoul(m.substr(0, 5)), length = std::stoul(m.substr(first, 5));
        if (layout == Layout::leader_every_record || number == 1)
            return first + (number - 1) * length;
        return first + length + (number - 2) * (length - std::stoul(m.substr(first + 12, 5)));
    };
    auto renumbered = [&](Layout layout, const std::vector<int>& records) {
        std::vector<long> indexes(static_cast<std::size_t>(nrows));
        for (int i = 0; i < nrows; ++i)
            indexes[static_cast<std::size_t>(i)] = i + 1;
        for (int r : records)
            indexes[static_cast<std::size_t>(r - 1)] = 77;
        return sdts::cell_values(rows, {layout, 3, indexes});
    };
    // The last byte of records' samples, their field terminator, changed: a
    // byte more of samples, which is no whole sample.
    auto unterminated = [&](Layout layout, const std::vector<int>& records) {
        std::string m = sdts::cell_values(rows, {layout, 3, {}});
        for (int r : records)
            m[record_start(m, layout, static_cast<std::size_t>(r) + 1) - 1] = 'x';
        return m;
    };
    struct Case {
        std::string name, cells, message; // no message: read whole
        int nrows = 5000;
    };
    std::vector<Case> cases;
    for (Layout layout : {Layout::leader_once, Layout::leader_every_record}) {
        const std::string kind = layout == Layout::leader_once ? "'R' once: " : "a leader on each: ";
        const std::string whole = sdts::cell_values(rows, {layout, 3, {}});
        cases.push_back({kind + "whole", whole, ""});
        for (const std::vector<int>& records : {std::vector<int>{3000, 4500}, std::vector<int>{4500}}) {
            const std::string first = std::to_string(records[0]);
            cases.push_back({kind + "record " + first + " another row", renumbered(layout, records),
                             "CEL0.DDF: record " + first + " is row 77, expected row " + first});
            cases.push_back({kind + "record " + first + " unterminated", unterminated(layout, records),
                             "CEL0.DDF: record " + first + ": field CVLS ends before its 3 values"});
        }
        cases.push_back({kind + "a row fewer than the layer definition says", whole,
                         "CEL0.DDF: the cell-values module ends in row 5001 of 5001", nrows + 1});
        cases.push_back({kind + "a row more than the layer definition says", whole,
                         "CEL0.DDF: the cell-values module holds more than the 4999 rows the layer definition says",
                         nrows - 1});
    }
    // A leader unlike the first's is read in order, and may be whole (its
    // identifier another, not 'R') or not (a digit of its directory not
    // one, where the first record's directory would read it whole).
    {
        std::string m = sdts::cell_values(rows, {Layout::leader_every_record, 3, {}});
        m[record_start(m, Layout::leader_every_record, 3500) + 6] = 'X';
        cases.push_back({"a leader on each: record 3500's identifier another", m, ""});
        m = sdts::cell_values(rows, {Layout::leader_every_record, 3, {}});
        m[record_start(m, Layout::leader_every_record, 3500) + 24 + 4] = 'z';
        cases.push_back({"a leader on each: record 3500's directory damaged", m,
                         "CEL0.DDF: record 3500: the leader or directory is damaged"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NamedModule layer{"LDEF.DDF", ModuleBytes(sdts::layer_definition(c.nrows, ncols))};
        for (unsigned threads : {1u, 4u, 15u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            NamedModule cel0{"CEL0.DDF", ModuleBytes(c.cells)};
            try {
                const HeightGrid grid = read_elevation_grid(c.nrows == nrows ? ldef : layer, cel0, no_schema, threads);
                EXPECT_EQ(c.message, "") << "read whole";
                ASSERT_EQ(grid.row_starts.size(), static_cast<std::size_t>(nrows));
                for (int i = 0; i < nrows; ++i)
                    for (int j = 0; j < ncols; ++j) {
                        const int want = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
                        ASSERT_EQ(grid.int16_row(static_cast<std::size_t>(i))[j], want < -1000 ? void_int16 : want)
                            << "row " << i << ", column " << j;
                    }
            } catch (const quorvel::failure& f) {
                EXPECT_EQ(f.what(), c.message);
            }
        }
    }
}

// A large module is read in pieces on several threads: the same bytes as
// one read of it, at every size about a piece's edges, a file smaller than
// a piece read whole, and one larger than its kind refused as before.
TEST(ModuleFile, ReadInPiecesAsInOne)
{
    TempDir dir;
    std::mt19937 random(41);
    const std::size_t piece = std::size_t{4} << 20;
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, piece - 1, 2 * piece, 2 * piece + 1, 5 * piece + 7,
                             9 * piece + 3}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string bytes(size, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        const std::string name = dir / "cel0.ddf";
        write_file(name, bytes);
        for (unsigned threads : {1u, 2u, 3u, 8u, 15u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ModuleBytes read = read_module_file(name, largest_cell_values, threads);
            ASSERT_EQ(read.view().size(), size);
            EXPECT_TRUE(read.view() == bytes) << "the bytes differ from the file's";
        }
        if (size > 0) {
            try {
                read_module_file(name, size - 1, 8);
                ADD_FAILURE() << "a file over the limit was read";
            } catch (const Failure& f) {
                EXPECT_NE(std::string(f.what()).find("larger than any module of its kind"), std::string::npos)
                    << f.what();
            }
        }
    }
}

// The real transfer's modules, every record of each.
TEST(Iso8211Reader, ReadsTheRealTransfer)
{
    // An empty path means the module is not available. GTEST_SKIP leaves the test at once, and its
    // text becomes the reason that the listener in tests/test_main.cpp writes to the skip notes.
    if (real_module("1107catd.ddf").empty() || real_module("1107cel0.ddf").empty())
        GTEST_SKIP() << "the real USGS modules are not in, or not whole in, " << QUORVEL_FIXTURES;
    // The bytes go into a string owned by the test, declared before the modules and so destroyed
    // after them. The cell values also need theirs again for decode_real_module.
    auto module_of = [](const char* name, std::string& bytes) {
        bytes = read_file(real_module(name));
        return iso8211::Module(bytes, name);
    };
    std::string catd, ldef, ddsh, cel0, rsdf;
    iso8211::Module catalogue = module_of("1107catd.ddf", catd);
    std::vector<iso8211::Record> entries = records_of(catalogue);
    // An assertion and not an expectation, because entries[0] is read next; the single-record
    // modules below are guarded in the same way.
    ASSERT_EQ(entries.size(), 18u);
    EXPECT_EQ(catalogue.text(entries[0], *entries[0].find("CATD"), "FILE"), "1107IDEN.DDF");

    iso8211::Module layer = module_of("1107ldef.ddf", ldef);
    std::vector<iso8211::Record> l = records_of(layer);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(layer.integer(l[0], *l[0].find("LDEF"), "NROW"), 472);
    EXPECT_EQ(layer.integer(l[0], *l[0].find("LDEF"), "NCOL"), 339);

    iso8211::Module schema = module_of("1107ddsh.ddf", ddsh);
    std::vector<iso8211::Record> d = records_of(schema);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(schema.text(d[0], *d[0].find("DDSH"), "FMT"), "BI16");
    EXPECT_EQ(schema.text(d[0], *d[0].find("DDSH"), "UNIT"), "METERS");

    iso8211::Module raster = module_of("1107rsdf.ddf", rsdf);
    std::vector<iso8211::Record> r = records_of(raster);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(raster.real(r[0], *r[0].find("SADR"), "X"), 666030.0);
    EXPECT_DOUBLE_EQ(raster.real(r[0], *r[0].find("SADR"), "Y"), 5040720.0);

    iso8211::Module cells = module_of("1107cel0.ddf", cel0);
    std::vector<iso8211::Record> rows = records_of(cells);
    ASSERT_EQ(rows.size(), 472u);
    // A second decoder reads the same bytes, so the check below compares two independent results
    // and needs no stored samples.
    const std::vector<std::vector<int32_t>> decoded = decode_real_module(cel0);
    // A step of 47 samples eleven rows, 0 to 470, spread over the whole module; only the first
    // value of each is compared.
    for (std::size_t i = 0; i < rows.size(); i += 47) {
        const iso8211::Field* v = rows[i].find("CVLS");
        ASSERT_EQ(v->data.size(), 2u * 339u);
        const auto* p = reinterpret_cast<const unsigned char*>(v->data.data());
        // Samples are stored high byte first. Reading them as unsigned char keeps the low byte
        // from extending its sign over the high one, and the cast to int16_t then restores the
        // sign: bytes FF FE make 65534, which becomes -2.
        EXPECT_EQ(static_cast<int16_t>(p[0] << 8 | p[1]), decoded[i][0]) << "row " << i;
    }
}

// Modules cut at every few bytes and with bytes changed: each is read or
// refused with a message naming it, never a crash or a read past its end
// (the sanitizer builds run this too).
TEST(Iso8211Reader, CutAndChangedModulesAreRefused)
{
    // Small modules from the builder, so the test has input even where the real ones are not
    // available. They cover both leader layouts, unit-terminated subfields and a schema.
    std::vector<std::string> wholes = {sdts::cell_values(rows_of(4, 5), Layout::leader_once),
                                       sdts::cell_values(rows_of(3, 4), Layout::leader_every_record, 4),
                                       sdts::layer_definition(12, 9), sdts::schema("BFP32", "FEET")};
    if (!real_module("1107catd.ddf").empty())
        for (const char* name : {"1107catd.ddf", "1107rsdf.ddf", "1107iden.ddf"})
            wholes.push_back(read_file(real_module(name)));
    // A fixed seed and unsigned arithmetic that wraps give the same variants on every run, so a
    // failure can be repeated. Adding a module or changing the number of draws shifts the changes
    // made to the modules after it.
    std::uint32_t seed = 8211;
    auto next_random = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int read = 0, refused = 0;
    for (const std::string& whole : wholes) {
        std::vector<std::string> variants;
        // Starts at a cut of 0, so the empty module is tried too.
        for (std::size_t cut = 0; cut < whole.size(); cut += 5)
            variants.push_back(whole.substr(0, cut));
        for (int k = 0; k < 200; ++k) {
            std::string changed = whole;
            // Up to three bytes change: two draws may hit the same position, or a drawn value may
            // equal the byte already there. Such a variant is still valid input, since no single
            // variant is required to fail.
            for (int flips = 0; flips < 3; ++flips)
                changed[next_random() % changed.size()] = static_cast<char>(next_random());
            variants.push_back(changed);
        }
        for (const std::string& variant : variants) {
            try {
                iso8211::Module module(variant, "M.DDF");
                // Walking the records alone would test little beyond their directories. Asking for
                // the text of each subfield, binary ones included, makes the reader find where
                // each one ends inside the damaged data. Fields without a definition have no
                // subfields to ask for.
                for (iso8211::Record r; module.next(r);)
                    for (const iso8211::Field& f : r.fields)
                        if (f.definition)
                            for (const auto& s : f.definition->subfields)
                                (void)module.text(r, f, s.label);
                ++read;
            } catch (const quorvel::failure& f) {
                // rfind with position 0 matches only at the start, so this asks that the message
                // begin with the module's name. An exception of another type is not caught and
                // fails the test.
                EXPECT_EQ(std::string(f.what()).rfind("M.DDF: ", 0), 0u) << f.what();
                ++refused;
            }
        }
    }
    // Both outcomes must occur; otherwise a reader that refused everything, or one that accepted
    // everything, would pass.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

// Whole transfers as folders, converted by the program: status, standard
// error, and the image against the reference conversion.
TEST(CommandLine, EveryFormOfTransfer)
{
    // The float grid of 1391 by 1087 is about 6 MB of samples, a realistic size that still fits
    // well within the memory bound checked for each case.
    const sdts::Rows rows = rows_of(9, 7), wide = rows_of(4, 4990);
    const sdts::FloatRows floats = float_rows_of(6, 5), ten_metre = float_rows_of(1391, 1087);
    auto image_of = [](const sdts::Rows& r) { return reference::convert(widen(r), static_cast<int>(r[0].size())).image; };
    auto float_image_of = [](const sdts::FloatRows& r) {
        return reference::float_image(r, static_cast<int>(r[0].size()));
    };
    struct Case {
        std::string name, ldef, cel0;
        std::optional<std::string> ddsh; // none: the transfer has no schema
        int status;
        std::string err;   // what follows "quorvel: t: "
        std::string image = ""; // when converted
    };
    // The number is the count of digits in the directory's lengths. A row of 1087 floats takes
    // 4348 bytes and a row of 4990 16-bit samples 9980, so both need four digits.
    const sdts::CellForm d_layout{Layout::leader_every_record, 3}, d_wide{Layout::leader_every_record, 4},
        r_wide{Layout::leader_once, 4};
    // An empty {} in the schema's place is an optional without a value, so no schema file is
    // written, which differs from writing an empty one. A transfer without a schema is read as
    // BI16, which is why float samples then fail. The failing cases each put one thing at odds
    // with the rest: seven values against 8 declared columns end too soon, and against 6 they are
    // too many.
    std::vector<Case> cases = {
        {"30 m, 'R' layout, no schema", sdts::layer_definition(9, 7), sdts::cell_values(rows, Layout::leader_once), {},
         0, "", image_of(rows)},
        {"30 m, 'D' layout, BI16 in metres", sdts::layer_definition(9, 7), sdts::cell_values(rows, d_layout),
         sdts::schema("BI16", "METERS"), 0, "", image_of(rows)},
        {"10 m, 16-bit, 'D' with 4-digit lengths", sdts::layer_definition(4, 4990), sdts::cell_values(wide, d_wide),
         sdts::schema("BI16", "METERS"), 0, "", image_of(wide)},
        {"10 m, 16-bit, 'R' with 4-digit lengths", sdts::layer_definition(4, 4990), sdts::cell_values(wide, r_wide),
         {}, 0, "", image_of(wide)},
        {"10 m, float, 1391 by 1087", sdts::layer_definition(1391, 1087), sdts::float_cell_values(ten_metre, d_wide),
         sdts::schema("BFP32", "METERS"), 0, "", float_image_of(ten_metre)},
        {"float in feet", sdts::layer_definition(6, 5), sdts::float_cell_values(floats, r_wide),
         sdts::schema("BFP32", "FEET"), 0, "", float_image_of(floats)},
        {"a layer definition with other entry sizes", sdts::layer_definition(9, 7, 3, 4),
         sdts::cell_values(rows, Layout::leader_once), {}, 0, "", image_of(rows)},
        {"float samples without a schema", sdts::layer_definition(6, 5), sdts::float_cell_values(floats, d_layout), {},
         1, "0001cel0.ddf: field CVLS holds 32-bit values, the schema says BI16"},
        {"an unknown sample format", sdts::layer_definition(9, 7), sdts::cell_values(rows, d_layout),
         sdts::schema("BI32", "METERS"), 1,
         "0001ddsh.ddf: sample format BI32 is not one this program reads (BI16, BFP32)"},
        {"rows out of order", sdts::layer_definition(9, 7),
         sdts::cell_values(rows, sdts::CellForm{Layout::leader_every_record, 3, {1, 2, 5, 4, 3, 6, 7, 8, 9}}), {}, 1,
         "0001cel0.ddf: record 3 is row 5, expected row 3"},
        {"a row short of the columns", sdts::layer_definition(9, 8), sdts::cell_values(rows, d_layout), {}, 1,
         "0001cel0.ddf: record 1: field CVLS ends before its 8 values"},
        {"a row past the columns", sdts::layer_definition(9, 6), sdts::cell_values(rows, d_layout), {}, 1,
         "0001cel0.ddf: record 1: field CVLS holds 7 values, the layer definition says 6 columns"},
        {"fewer rows than declared", sdts::layer_definition(65535, 7), sdts::cell_values(rows, Layout::leader_once),
         {}, 1, "0001cel0.ddf: the cell-values module ends in row 10 of 65535"},
        {"more rows than declared", sdts::layer_definition(8, 7), sdts::cell_values(rows, Layout::leader_once), {}, 1,
         "0001cel0.ddf: the cell-values module holds more than the 8 rows the layer definition says"},
        {"huge declared columns", sdts::layer_definition(65535, 65535), sdts::cell_values(rows, d_layout), {}, 1,
         "0001cel0.ddf: record 1: field CVLS ends before its 65535 values"},
        {"more rows than a TGA holds", sdts::layer_definition(70000, 7), sdts::cell_values(rows, d_layout), {}, 1,
         "0001ldef.ddf: not a layer-definition module this program can read (row count 70000, more than the "
         "65,535 a TGA image holds)"},
        {"a cut module", sdts::layer_definition(9, 7), sdts::cell_values(rows, d_layout).substr(0, 400), {}, 1,
         "0001cel0.ddf: the cell-values module ends in row 3 of 9"},
    };
    // A launched program's peak memory includes the launcher's at fork: the
    // bound is against a run of nothing.
    long baseline_kib = 0;
    {
        TempDir dir;
        baseline_kib = run_program("", dir.path, {}, {"-q", "missing"}).max_rss_kib;
    }
    // Each case runs in a fresh folder, so a file left by one case can neither supply a module to
    // the next nor pass for its output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path / "t");
        write_file(dir / "t/0001ldef.ddf", c.ldef);
        write_file(dir / "t/0001cel0.ddf", c.cel0);
        if (c.ddsh)
            write_file(dir / "t/0001ddsh.ddf", *c.ddsh);
        Program p = run_program("", dir.path, {}, {"-q", "-o", "out.tga", "t"});
        EXPECT_EQ(p.status, c.status);
        // Joining an empty name adds the platform's own separator. With it, a full expected line
        // reads "quorvel: t: t/0001cel0.ddf: record 3 is row 5, expected row 3" where the
        // separator is a slash.
        const std::string in_t = (fs::path("t") / "").string();
        // The whole of standard error is compared, so a successful run must print nothing and a
        // failing one exactly one line.
        EXPECT_EQ(p.err, c.err.empty() ? "" : "quorvel: t: " + in_t + c.err + "\n");
        if (c.status == 0) {
            // Compared inside EXPECT_TRUE so that a mismatch prints this short message and not two
            // binary images.
            EXPECT_TRUE(read_file(dir / "out.tga") == c.image) << "not the reference conversion's image";
        } else {
            // A failed conversion must leave no output file behind, not even a partial one.
            EXPECT_FALSE(fs::exists(dir / "out.tga"));
        }
        // Allows 64 MiB above the baseline. The case declaring 65535 by 65535 would need over 8 GB
        // for its 16-bit samples, so it passes only if memory follows the data present and not the
        // declared size.
        EXPECT_LT(p.max_rss_kib, baseline_kib + 64 * 1024) << "memory taken for what the modules do not hold";
    }
}

// The real transfer through its catalogue: the dialogue's image.
TEST(CommandLine, RealTransferIsTheDialoguesImage)
{
    const std::string ldef = real_module("1107ldef.ddf"), cel0 = real_module("1107cel0.ddf");
    if (ldef.empty() || cel0.empty())
        GTEST_SKIP() << "the real USGS modules are not in, or not whole in, " << QUORVEL_FIXTURES;
    TempDir dir;
    // This run is given just the folder and has to find the modules itself; the second is told
    // both module paths as answers. Equal images show that the two ways in lead to the same
    // conversion.
    Program cli = run_program("", dir.path, {}, {"-q", "-o", "cli.tga", fs::path(ldef).parent_path().string()});
    ASSERT_EQ(cli.status, 0) << cli.err;
    Program dialogue = run_program(answers(ldef, cel0, "dialogue.tga"), dir.path);
    ASSERT_EQ(dialogue.status, 0) << dialogue.err;
    EXPECT_TRUE(read_file(dir / "cli.tga") == read_file(dir / "dialogue.tga"));
}

// The georeference as a structured value, read from the spatial modules:
// datum, system, the first cell's corner and the cells' size; a transfer
// that cannot be placed has a reason instead, not an exception.
TEST(Georeference, ReadAsAStructuredPlace)
{
    auto module = [](const std::string& name, std::string bytes) {
        NamedModule m;
        m.name = name;
        m.bytes = ModuleBytes(std::move(bytes));
        return m;
    };
    const NamedModule ldef = module("LDEF.DDF", sdts::layer_definition(7, 6));
    const NamedModule none;
    struct Case {
        const char* name;
        std::string xref; // its bytes, "" for none
        bool placed;
        const char* datum_or_reason;
        int zone;
        double cell = 30, x = 600015, y = 5000000; // IREF's spacing, RSDF's first cell
    };
    const Case cases[] = {
        {"NAD27 / UTM 16", sdts::external_reference("UTM", "NAS", "16"), true, "NAS", 16},
        {"WGS 84 geographic", sdts::external_reference("GEO", "WGE", ""), true, "WGE", 0, 0.25, -105.125, 40.125},
        {"no XREF", "", false, "the transfer has no XREF module", 0},
        {"a datum not known", sdts::external_reference("UTM", "XYZ", "16"), false,
         "XREF.DDF: horizontal datum XYZ is not one this program knows (NAS, NAX, WGC, WGE)", 0},
        {"a zone that does not exist", sdts::external_reference("UTM", "NAX", "61"), false,
         "XREF.DDF: UTM zone 61 does not exist", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placement p = read_placement(ldef, module("IREF.DDF", sdts::internal_reference(c.cell)),
                                           module("XREF.DDF", c.xref),
                                           module("RSDF.DDF", sdts::raster_definition(7, 6, c.x, c.y)), none);
        ASSERT_EQ(p.where.has_value(), c.placed) << p.why_not;
        if (!c.placed) {
            EXPECT_EQ(p.why_not, c.datum_or_reason);
            continue;
        }
        EXPECT_STREQ(p.where->datum->code, c.datum_or_reason);
        EXPECT_EQ(p.where->utm_zone, c.zone);
        EXPECT_EQ(p.where->geographic(), c.zone == 0);
        // The address is the first cell's centre (INTR CE, or none): its
        // corner is half a cell west and north.
        EXPECT_EQ(p.where->west, c.x - c.cell / 2);
        EXPECT_EQ(p.where->north, c.y + c.cell / 2);
        EXPECT_EQ(p.where->cell_width, c.cell);
        EXPECT_EQ(p.where->cell_height, c.cell);
    }
}
