/*
 * Builds transfer modules and tar archives as byte strings in memory, so that tests can choose
 * sizes, layouts and even malformed values. A module starts with a descriptive record, made from
 * ddr_head plus the module's own field descriptions, and its data records follow. iso8211_record
 * frames both kinds with leader and directory, except in the packed cell modules, which write
 * their data leader by hand because their fields overlap. placed_transfer joins five modules into
 * one named set, and sample_terrain supplies heights for it. Nothing is kept between calls, and a
 * number too wide for its place throws std::invalid_argument.
 */
#include "sdts_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sdts {

namespace {

// UT stands between the parts of a field, FT closes a field or a directory. The lengths in a
// directory count the FT, so it has to be appended before a field is measured.
const char UT = 0x1F; // unit terminator
const char FT = 0x1E; // field terminator

// printf's width is only a minimum, so the length is checked afterwards: number(42, 5) is "00042",
// while 100000 in five places throws instead of shifting all that follows.
std::string number(long value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    std::string s(text);
    if (static_cast<int>(s.size()) != width)
        throw std::invalid_argument("ISO 8211 number does not fit its width: " + s);
    return s;
}

std::string with_ft(const std::string& s) { return s + FT; }

// The two fields every module's DDR starts with: the file title and the
// record identifier.
std::vector<Field> ddr_head(const std::string& module_file)
{
    // A description has three parts: title, labels and formats. These two fields have neither
    // labels nor formats, so two unit terminators stand side by side at the end.
    return {{"0000", with_ft(std::string("0000;&") + module_file + UT + UT)},
            {"0001", with_ft(std::string("0100;&DDF RECORD IDENTIFER") + UT + UT)}};
}

// The cast to unsigned comes before the shift, so -2 is 0xFFFE and gives the bytes FF FE. A row of
// 339 samples makes 679 bytes with its terminator.
std::string big_endian(const std::vector<int16_t>& samples)
{
    std::string bytes;
    bytes.reserve(2 * samples.size() + 1);
    for (int16_t s : samples) {
        uint16_t u = static_cast<uint16_t>(s);
        bytes += static_cast<char>(u >> 8);
        bytes += static_cast<char>(u & 0xFF);
    }
    return with_ft(bytes);
}

} // namespace

// One 8-byte field "0001" with widths 2 and 1 gets the entry "0001080"; with its terminator the
// directory has 8 bytes, so the base is 24 + 8 = 32 and the record 40 bytes long. The leader then
// reads "00040 D 1   00032   2104".
std::string iso8211_record(bool descriptive, char leader_id, const std::vector<Field>& fields, int length_size,
                           int position_size)
{
    const int tag_size = 4;
    std::string directory;
    long position = 0;
    for (const Field& f : fields) {
        // Positions count from the start of the field area, so the first is 0. A field too long
        // for length_size, such as 100 bytes in two digits, throws here.
        directory += f.tag + number(static_cast<long>(f.bytes.size()), length_size) + number(position, position_size);
        position += static_cast<long>(f.bytes.size());
    }
    directory += FT;
    // 24 is the leader's fixed size. Base and length have five digits each, which bounds a record
    // at 99999 bytes.
    long base = 24 + static_cast<long>(directory.size());
    long length = base + position;

    // Leader: record length, interchange level, leader identifier, inline code
    // extension, version, application indicator, field control length (DDR
    // only), base address of field area, extended character set, entry map.
    std::string leader = number(length, 5);
    leader += descriptive ? '2' : ' ';
    leader += leader_id;
    // Both forms are five characters long, which keeps the base address at the same place in the
    // leader.
    leader += descriptive ? " 1 06" : " 1   ";
    leader += number(base, 5);
    leader += "   ";
    // The entry map tells a reader how to cut the directory. Both widths must be single digits, or
    // the leader would outgrow its 24 bytes.
    leader += std::to_string(length_size) + std::to_string(position_size) + "0" + std::to_string(tag_size);

    std::string record = leader + directory;
    for (const Field& f : fields)
        record += f.bytes;
    return record;
}

namespace {

// The counts come as text so that a test can also write something that is no plain number. The two
// widths apply to the data record alone; the descriptive record keeps 2 and 2.
std::string layer_definition_of(const std::string& nrow, const std::string& ncol, int length_size, int position_size)
{
    std::vector<Field> ddr = ddr_head("1107LDEF.DDF");
    ddr.push_back({"LDEF", with_ft(std::string("1600;&Layer Definition") + UT +
                                   "MODN!RCID!CMNM!LLBL!CODE!NROW!NCOL!SORI!SOCI!RWOO!CLOO!INTR" + UT +
                                   "(A,I,3A,6I,A)")});
    std::string module = iso8211_record(true, 'L', ddr, 2, 2);

    // Twelve values in the order of the twelve labels above, matching 1 + 1 + 3 + 6 + 1 in the
    // format. A value added here needs its label and its format too.
    std::string ldef = std::string("LDEF") + UT + "1" + UT + "CEL0" + UT + "ELEVATION" + UT + "V" + UT + nrow + UT +
                       ncol + UT + "1" + UT + "1" + UT + "0" + UT + "0" + UT + "CE";
    module += iso8211_record(false, 'D', {{"0001", with_ft("0000001")}, {"LDEF", with_ft(ldef)}}, length_size,
                             position_size);
    return module;
}

} // namespace

std::string layer_definition(const std::string& nrow, const std::string& ncol)
{
    // One digit is enough for positions: the identifier field takes 8 bytes, so LDEF starts at 8.
    // Its length must stay below 100.
    return layer_definition_of(nrow, ncol, 2, 1);
}

std::string layer_definition(int nrows, int ncols)
{
    return layer_definition(std::to_string(nrows), std::to_string(ncols));
}

// Lets a test vary how the data record's directory is laid out while the values stay the same.
std::string layer_definition(int nrows, int ncols, int length_size, int position_size)
{
    return layer_definition_of(std::to_string(nrows), std::to_string(ncols), length_size, position_size);
}

// Entries are numbered from 1 in the order given, in the identifier field with seven digits and in
// CATD without padding. No entries give the descriptive record alone.
std::string catalogue(const std::vector<CatalogueEntry>& entries)
{
    std::vector<Field> ddr = ddr_head("1107CATD.DDF");
    ddr.push_back({"CATD", with_ft(std::string("1600;&Catalog/Directory") + UT + "MODN!RCID!NAME!TYPE!FILE!EXTR!MVER" +
                                   UT + "(A,I,5A)")});
    std::string module = iso8211_record(true, 'L', ddr, 2, 2);
    long id = 0;
    for (const CatalogueEntry& e : entries) {
        ++id;
        std::string catd = std::string("CATD") + UT + std::to_string(id) + UT + e.module + UT + "Module " + e.module +
                           UT + e.file + UT + "N" + UT + "1";
        module += iso8211_record(false, 'D', {{"0001", with_ft(number(id, 7))}, {"CATD", with_ft(catd)}}, 3, 2);
    }
    return module;
}

std::string tar_header(const std::string& name, std::uint64_t size)
{
    // The name's place is 100 bytes, so this limit leaves at least one null after it.
    if (name.size() > 99)
        throw std::invalid_argument("a ustar name of this builder is at most 99 bytes: " + name);
    std::string header(512, '\0');
    // Copies text over the zeroed block without adding a null. Each value is one byte shorter than
    // its place, so the zero already there ends it.
    auto put = [&header](std::size_t at, const std::string& text) {
        std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    };
    char octal[24];
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Sizes are octal: 1000 becomes "00000001750". Eleven digits suffice below 8 GiB.
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    put(124, octal);
    put(136, "00000000000");
    put(156, "0");
    // The literal is split because "\000" would be read as one octal escape. The length 8 is given
    // because the text contains a null.
    put(257, std::string("ustar\0" "00", 8));
    // The checksum counts its own field as spaces.
    put(148, "        ");
    unsigned long sum = 0;
    // Added as unsigned bytes, since a name outside ASCII would otherwise count as negative. The
    // greatest possible sum, 512 * 255, is 377000 in octal and fits the six digits.
    for (char c : header)
        sum += static_cast<unsigned char>(c);
    std::snprintf(octal, sizeof octal, "%06lo", sum);
    // Six digits, a null and a space fill exactly the eight bytes that were blank during the sum.
    put(148, std::string(octal) + std::string(1, '\0') + " ");
    return header;
}

// Contents are filled up to a multiple of 512: 1000 bytes get 24 more. The outer remainder turns
// 512 into 0 for contents that already fit or are empty. Two zero blocks end the archive.
std::string tar_archive(const std::vector<Member>& members)
{
    std::string archive;
    for (const Member& m : members)
        archive += tar_header(m.name, m.bytes.size()) + m.bytes + std::string((512 - m.bytes.size() % 512) % 512, '\0');
    return archive + std::string(1024, '\0');
}

namespace {

std::string big_endian_floats(const std::vector<float>& samples)
{
    std::string bytes;
    for (float f : samples) {
        uint32_t u;
        // memcpy takes the float's bits without converting the value; 1.0 is 0x3F800000 and gives
        // 3F 80 00 00.
        std::memcpy(&u, &f, sizeof u);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>(u >> shift & 0xFF);
    }
    return with_ft(bytes);
}

// The module from each row's CVLS field, its values in `format`.
std::string cell_module(const std::vector<std::string>& values, const char* format, const CellForm& form)
{
    // Each element of `values` is a finished field with its terminator, so this code does not
    // depend on the sample type; `format` has to match how the caller encoded them.
    std::vector<Field> ddr = ddr_head("1107CEL0.DDF");
    ddr.push_back({"CELL", with_ft(std::string("1600;&Cell") + UT + "MODN!RCID!ROWI!COLI" + UT + "(A(4),3I(5))")});
    ddr.push_back({"CVLS", with_ft(std::string("2600;&Cell Values") + UT + "*ELEVATION" + UT + format)});
    std::string module = iso8211_record(true, 'L', ddr, 2, 2);

    for (std::size_t i = 0; i < values.size(); ++i) {
        long id = static_cast<long>(i) + 1;
        // A row beyond the end of row_indexes takes its own number: three rows with row_indexes
        // {5} are written as 5, 2 and 3. The record's identifier counts on regardless.
        long row = i < form.row_indexes.size() ? form.row_indexes[i] : id;
        std::vector<Field> fields = {{"0001", with_ft(number(id, 7))},
                                     {"CELL", with_ft("CEL0" + number(id, 5) + number(row, 5) + number(1, 5))},
                                     {"CVLS", values[i]}};
        // In this layout each record describes itself, so rows may differ in length. In the other
        // one only the first record has a leader and directory, and the rest are bare fields. CVLS
        // starts at 8 + 20 = 28, so two digits of position are enough there.
        if (form.layout == Layout::leader_every_record) {
            module += iso8211_record(false, 'D', fields, form.field_length_size, 3);
        } else if (i == 0) {
            module += iso8211_record(false, 'R', fields, form.field_length_size, 2);
        } else {
            // The 'R' leader's directory stands for this record too: the
            // fields must have the first record's lengths.
            if (values[i].size() != values[0].size())
                throw std::invalid_argument("rows after an 'R' leader must match its field lengths");
            for (const Field& f : fields)
                module += f.bytes;
        }
    }
    return module;
}

} // namespace

// Encodes each row as 16-bit integers with a terminator; cell_module then wraps the rows in
// records as `form` asks.
std::string cell_values(const Rows& rows, const CellForm& form)
{
    std::vector<std::string> values;
    for (const auto& row : rows)
        values.push_back(big_endian(row));
    return cell_module(values, "(B(16))", form);
}

std::string cell_values(const Rows& rows, Layout layout, int field_length_size)
{
    return cell_values(rows, CellForm{layout, field_length_size});
}

// The same framing with four bytes a sample, which the format "(B(32))" declares.
std::string float_cell_values(const FloatRows& rows, const CellForm& form)
{
    std::vector<std::string> values;
    for (const auto& row : rows)
        values.push_back(big_endian_floats(row));
    return cell_module(values, "(B(32))", form);
}

namespace {

// The packed module of rows already in their big-endian bytes (see
// packed_cell_values).
std::string packed_module(const std::vector<std::string>& rows, const char* format, int padding)
{
    std::vector<Field> ddr = ddr_head("1107CEL0.DDF");
    ddr.push_back({"CELL", with_ft(std::string("1600;&Cell") + UT + "ROWI" + UT + "(I(6))")});
    ddr.push_back({"CVLS", with_ft(std::string("2600;&Cell Values") + UT + "*ELEVATION" + UT + format)});
    std::string module = iso8211_record(true, 'L', ddr, 2, 2);
    // The first row sets the length that the single leader declares for all rows. Without rows the
    // module ends after that leader and its directory.
    const long row_bytes = rows.empty() ? 0 : static_cast<long>(rows[0].size());
    // Both fields start at position 0, so the first six bytes of a row are its number's digits and
    // its first samples at once. Row 1 begins "000001", which read as 16-bit samples is 12336,
    // 12336, 12337.
    std::string directory = "CELL" + number(6, 7) + number(0, 6) + "CVLS" + number(row_bytes, 7) + number(0, 6);
    // Each round adds an empty field's entry of 4 + 7 + 6 = 17 bytes. That moves the base address,
    // 59 without padding and 93 with two rounds, and leaves the data alone.
    for (int k = 0; k < padding; ++k)
        directory += "0001" + number(0, 7) + number(0, 6);
    directory += FT;
    const long base = 24 + static_cast<long>(directory.size());
    // Hand-written leader of 5 + 7 + 5 + 7 = 24 characters; "7604" must agree with the widths 7
    // and 6 used in the directory above.
    module += number(base + row_bytes, 5) + " R 1   " + number(base, 5) + "   7604" + directory;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row that broke either rule would make the shared directory wrong for it. Rows shorter
        // than six bytes fail the digits test as well.
        if (rows[i].size() != static_cast<std::size_t>(row_bytes) || rows[i].compare(0, 6, number(static_cast<long>(i) + 1, 6)) != 0)
            throw std::invalid_argument("packed rows must be alike in length and start with their number's digits");
        module += rows[i];
    }
    return module;
}

} // namespace

// The samples must already spell the row's number, so a row needs at least three of them. Each row
// takes just twice its sample count in bytes, and the next follows with no gap.
std::string packed_cell_values(const Rows& rows, int padding)
{
    std::vector<std::string> bytes;
    for (const auto& row : rows) {
        bytes.push_back(big_endian(row));
        bytes.back().pop_back(); // no field terminator
    }
    return packed_module(bytes, "(B(16))", padding);
}

// As for integers, with the digits reaching over the first sample and half of the second, so a row
// needs at least two.
std::string packed_float_cell_values(const FloatRows& rows, int padding)
{
    std::vector<std::string> bytes;
    for (const auto& row : rows) {
        bytes.push_back(big_endian_floats(row));
        bytes.back().pop_back();
    }
    return packed_module(bytes, "(B(32))", padding);
}

namespace {

// A module of one described field (after 0000 and 0001) and one record.
std::string one_record_module(const std::string& file, const std::vector<Field>& described,
                              const std::vector<Field>& record)
{
    // `described` and `record` have to name the same fields: nothing here checks that a field in
    // the record has its description. The widths of 3 allow fields of up to 999 bytes.
    std::vector<Field> ddr = ddr_head(file);
    ddr.insert(ddr.end(), described.begin(), described.end());
    std::string module = iso8211_record(true, 'L', ddr, 3, 3);
    std::vector<Field> fields = {{"0001", with_ft("0000001")}};
    fields.insert(fields.end(), record.begin(), record.end());
    return module + iso8211_record(false, 'D', fields, 3, 3);
}

// Reals are written as text with eight decimals: 30 gives "30.00000000".
std::string text_real(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.8f", v);
    return text;
}

// The separator goes before each part but the first, so an empty part still keeps its place: a,
// nothing, b becomes a UT UT b FT.
std::string joined(const std::vector<std::string>& subfields)
{
    std::string data;
    for (std::size_t i = 0; i < subfields.size(); ++i)
        data += (i ? std::string(1, UT) : std::string()) + subfields[i];
    return with_ft(data);
}

} // namespace

// The cell size fills the last two values alike, which makes the cells square; the four before
// them stay at 1, 1, 0 and 0.
std::string internal_reference(double cell)
{
    return internal_reference(ReferenceText{"1.00000000", "1.00000000", "0.00000000", "0.00000000", text_real(cell),
                                            text_real(cell)});
}

// Takes the six reals as text, so a test can write them in any form, including ones that text_real
// would never produce.
std::string internal_reference(const ReferenceText& n)
{
    return one_record_module(
        "1107IREF.DDF",
        {{"IREF", with_ft(std::string("1600;&Internal Spacial Reference") + UT +
                          "MODN!RCID!SATP!XLBL!YLBL!HFMT!SFAX!SFAY!XORG!YORG!XHRS!YHRS" + UT + "(A,I,4A,6R)")}},
        {{"IREF", joined({"IREF", "1", "2-TUPLE", "Easting", "Northing", "R", n.sfax, n.sfay, n.xorg, n.yorg, n.xhrs,
                          n.yhrs})}});
}

std::string external_reference(const std::string& system, const std::string& datum, const std::string& zone,
                               const std::string& vertical_datum)
{
    std::vector<Field> described = {{"XREF", with_ft(std::string("1600;&External Spatial Reference") + UT +
                                                     "MODN!RCID!COMT!RSNM!HDAT!ZONE" + UT + "(A,I,4A)")}};
    // The third value is left empty on purpose of position: its separator keeps the system, datum
    // and zone under their labels.
    std::vector<Field> record = {{"XREF", joined({"XREF", "1", "", system, datum, zone})}};
    // The description and the data of VATT are added together or not at all, so the record never
    // holds a field that its module does not describe.
    if (!vertical_datum.empty()) {
        described.push_back({"VATT", with_ft(std::string("1600;&Vertical Attributes") + UT + "VDAT!VEM!ATLB!AUTH" +
                                             UT + "(4A)")});
        record.push_back({"VATT", joined({vertical_datum, "CELL", "ELEVATION", "USGS/NMD"})});
    }
    return one_record_module("1107XREF.DDF", described, record);
}

// Only formats the coordinates; the overload with text builds the module.
std::string raster_definition(int nrows, int ncols, double x, double y)
{
    return raster_definition(nrows, ncols, text_real(x), text_real(y));
}

// The coordinates go into a field of their own, SADR, after the thirteen values of RSDF. Both
// fields need their description, in the same order as the data.
std::string raster_definition(int nrows, int ncols, const std::string& x, const std::string& y)
{
    return one_record_module(
        "1107RSDF.DDF",
        {{"RSDF", with_ft(std::string("1600;&Raster Definition") + UT +
                          "MODN!RCID!OBRP!CSCD!DEFI!RWXT!CLXT!SCOR!TIDX!ALTN!FSCN!ASPR!NLAY" + UT +
                          "(A,I,3A,2I,2A,I,A,R,I)")},
         {"SADR", with_ft(std::string("1600;&Spatial Address") + UT + "X!Y" + UT + "(2R)")}},
        {{"RSDF", joined({"RSDF", "1", "G2", "GI", "DEF", std::to_string(nrows), std::to_string(ncols), "TL", "NOTESS",
                          "1", "R", "1.00000000", "1"})},
         {"SADR", joined({x, y})}});
}

// Only the title varies. The empty text after it holds the place of DAID, so the later values stay
// under their labels.
std::string identification(const std::string& title)
{
    return one_record_module(
        "1107IDEN.DDF",
        {{"IDEN", with_ft(std::string("1600;&Identification") + UT +
                          "MODN!RCID!STID!STVS!DOCU!PRID!PDOC!PRVS!TITL!DAID!DAST!MPDT!DCDT" + UT + "(A,I,11A)")}},
        {{"IDEN", joined({"IDEN", "1", "SPATIAL DATA TRANSFER STANDARD", "1998 JUNE 9", "ANSI NCITS 320-1998", "SRPE",
                          "FGDC", "1998", title, "", "DEM", "1998", "2001"})}});
}

std::string schema(const std::string& format, const std::string& unit)
{
    std::vector<Field> ddr = ddr_head("1107DDSH.DDF");
    ddr.push_back({"DDSH", with_ft(std::string("1600;&Data Dictionary/Schema") + UT +
                                   "MODN!RCID!NAME!TYPE!ATLB!AUTH!FMT!UNIT!PREC" + UT + "(A,I,6A,R)")});
    std::string module = iso8211_record(true, 'L', ddr, 2, 2);
    std::string ddsh = std::string("DDSH") + UT + "1" + UT + "CEL0" + UT + "CELL" + UT + "ELEVATION" + UT +
                       "USGS/NMD" + UT + format + UT + unit + UT + "1.00000000";
    // With two digits for a length, DDSH may have at most 99 bytes. The fixed parts take 49, which
    // leaves 50 for `format` and `unit` together; more throws.
    module += iso8211_record(false, 'D', {{"0001", with_ft("0000001")}, {"DDSH", with_ft(ddsh)}}, 2, 1);
    return module;
}

Rows sample_terrain(int nrows, int ncols)
{
    // Features scale with the grid, so that every size has the same slopes.
    const double size = std::max(1, std::min(nrows, ncols));
    // At least 1, so a grid of one row or column does not make the valley's length zero and divide
    // by it.
    const double last_row = std::max(nrows - 1, 1), last_col = std::max(ncols - 1, 1);
    // A bump of this height (in grid sizes) and spread, centred at a fraction
    // of the grid's width and height.
    auto hill = [&](double i, double j, double x, double y, double height, double spread) {
        // On a 101 by 101 grid the first hill below has its top at column 62 and row 35, rises
        // 40.4 and has a sigma of 30.3 cells.
        double dx = j - x * last_col, dy = i - y * last_row, sigma = spread * size;
        return height * size * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
    };
    // The valley runs from the west edge near the top to the east edge near
    // the bottom.
    const double x0 = 0, y0 = 0.1 * last_row, x1 = last_col, y1 = 0.95 * last_row;
    const double length = std::hypot(x1 - x0, y1 - y0);
    // The lowest height allowed. Ground that would fall below it is levelled, which gives the
    // terrain a flat part; a 100 by 100 grid has 252.8, rounded to 253.
    const double plain = 250 + 0.04 * nrows * 0.55 + 0.02 * ncols * 0.3;
    return make_rows(nrows, ncols, [&](int i, int j) {
        // Leaves a ragged strip of -32767 along the west edge. With 90 rows and 80 columns it is 2
        // cells wide in the first 30 rows, 3 in the next 30 and 4 in the last, because the integer
        // division steps through 0, 1 and 2.
        if (j < std::max(2, ncols / 40) + 3 * i / std::max(nrows, 1))
            return -32767;
        double ground = 250 + 0.04 * i + 0.02 * j;
        ground += hill(i, j, 0.62, 0.35, 0.40, 0.30);
        ground += hill(i, j, 0.25, 0.72, 0.22, 0.18);
        // The distance of the cell from the valley's line, at right angles to it; dividing by the
        // length turns the cross product into cells.
        double off_valley = std::abs((y1 - y0) * j - (x1 - x0) * i + x1 * y0 - y1 * x0) / length;
        double width = 0.07 * size;
        // The cut is a tenth of the grid's size deep on the line and fades out smoothly on both
        // sides.
        ground -= 0.10 * size * std::exp(-off_valley * off_valley / (2 * width * width));
        // Levelled before rounding. The cast to int is needed, since both returns of the lambda
        // must have the same type.
        return static_cast<int>(std::lround(std::max(ground, plain)));
    });
}

// The first row gives the column count, so `rows` must not be empty, and rows of unequal length
// throw in the shared-leader layout. The prefix names the files only; the titles inside the
// modules keep their fixed 1107 names.
std::vector<std::pair<std::string, std::string>> placed_transfer(const std::string& prefix, const Rows& rows, double x,
                                                                 double y, const std::string& zone, double cell,
                                                                 const std::string& datum)
{
    const int nrows = static_cast<int>(rows.size()), ncols = static_cast<int>(rows[0].size());
    return {{prefix + "ldef.ddf", layer_definition(nrows, ncols)},
            {prefix + "cel0.ddf", cell_values(rows, Layout::leader_once)},
            {prefix + "iref.ddf", internal_reference(cell)},
            {prefix + "xref.ddf", external_reference("UTM", datum, zone)},
            {prefix + "rsdf.ddf", raster_definition(nrows, ncols, x, y)}};
}

} // namespace sdts
