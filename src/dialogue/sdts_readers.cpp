// SDTS module readers: ISO 8211 fields read byte by byte from infile1, the
// grid size from the layer-definition module, the elevation samples from the
// cell-values module.
#include "dialogue/quorvel.h"
#include "platform/file_names.h"

#include <algorithm>

namespace {

constexpr quorvel::BYTE unit_terminator = 0x1F;
constexpr quorvel::BYTE field_terminator = 0x1E;

// An ISO 8211 record gives its length in five digits.
constexpr long largest_record = 99999;

// In a USGS 30 m layer-definition module the row count stands here as text,
// followed by the column count, each closed by a unit terminator.
constexpr long ldef_counts_offset = 267;

// The running extremes in the block path's form, with no branch the
// compiler cannot turn into vector minimum and maximum: a sample at or below
// -1000 takes part as a value that changes neither.
inline void take_extremes(int v, int& lowest, int& highest)
{
    int for_lowest = v > -1000 ? v : INT16_MAX, for_highest = v > -1000 ? v : INT16_MIN;
    lowest = for_lowest < lowest ? for_lowest : lowest;
    highest = for_highest > highest ? for_highest : highest;
}

} // namespace

// ---- Field-reading primitives ----

// Bytes come from infile1 in large blocks; taking one is a compare and an
// increment, with no sentry, virtual call or system call per byte.
quorvel::BYTE quorvel::ReadOneByte(std::istream& someFile)
{
    if (in_next == in_end)
        refill(someFile);
    return *in_next++;
}

void quorvel::refill(std::istream& someFile)
{
    std::streamsize got = someFile.rdbuf()->sgetn(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
    if (got <= 0)
        end_of_file();
    in_next = reinterpret_cast<const BYTE*>(read_buffer.data());
    in_end = in_next + got;
}

void quorvel::strip(std::istream& someFile, long ddr_bytes)
{
    for (long i = 0; i < ddr_bytes; ++i)
        ReadOneByte(someFile);
}

// Reads byte_number + 1 characters as a decimal number.
int16_t quorvel::get_length(std::istream& someFile, int16_t byte_number)
{
    char ddr_length[6];
    int count = std::min<int>(byte_number + 1, sizeof ddr_length);
    for (int i = 0; i < count; ++i)
        ddr_length[i] = static_cast<char>(ReadOneByte(someFile));
    return decimal_value(ddr_length, count);
}

// Reads a decimal number closed by a unit terminator, consuming the terminator.
int16_t quorvel::get_target(std::istream& someFile)
{
    char target[6];
    for (int i = 0;; ++i) {
        if (i == static_cast<int>(sizeof target))
            throw failure(ldef_fileBuffer + ": not a layer-definition module this program can read (" +
                          (stage == Stage::ldef_row_count ? "the row count at byte 267" : "the column count after it") +
                          " has more than five characters)");
        target[i] = static_cast<char>(ReadOneByte(someFile));
        if (static_cast<BYTE>(target[i]) == unit_terminator) {
            target_value = wide_decimal_value(target, i);
            return decimal_value(target, i);
        }
    }
}

uint16_t quorvel::LittleEndian(BYTE first, BYTE second)
{
    return static_cast<uint16_t>(first << 8 | second);
}

// Leading white space, an optional sign, then digits up to the first other
// character; accumulated in 32 bits and kept as its low 16 bits, so a
// five-digit field above 32767 reads as a negative number.
int16_t quorvel::decimal_value(const char* chars, int count)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(wide_decimal_value(chars, count))));
}

// The same number before it is cut to 16 bits (at most five digits, so it
// always fits).
int32_t quorvel::wide_decimal_value(const char* chars, int count)
{
    int i = 0;
    while (i < count && (chars[i] == ' ' || (chars[i] >= '\t' && chars[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < count && (chars[i] == '+' || chars[i] == '-'))
        negative = chars[i++] == '-';
    uint32_t value = 0;
    for (; i < count && chars[i] >= '0' && chars[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(chars[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

// ---- Layer-definition module ----

void quorvel::get_rows_cols2()
{
    stage = Stage::ldef_row_count;
    strip(infile1, ldef_counts_offset);
    nrows = get_target(infile1);
    if (target_value < 0 || target_value > INT16_MAX)
        throw failure(ldef_fileBuffer + ": not a layer-definition module this program can read (row count " +
                      std::to_string(target_value) + ")");
    io.out << "\nnrows is:  " << nrows << '\n';
    stage = Stage::ldef_column_count;
    ncols = get_target(infile1);
    if (target_value < 0 || target_value > INT16_MAX)
        throw failure(ldef_fileBuffer + ": not a layer-definition module this program can read (column count " +
                      std::to_string(target_value) + ")");
    io.out << "ncols is:  " << ncols << '\n';
    close_input(infile1);
}

// ---- Cell-values module ----

void quorvel::strip_cel0_ddr()
{
    OpenForInput(infile1, infileBuffer);
    if (!open_input(infile1, infileBuffer))
        throw failure(infileBuffer + ": cannot open the cell-values module");
    stage = Stage::cel0_ddr;
    // The DDR leader starts with the DDR's own length; the first data record
    // follows it.
    ddr_bytes = get_length(infile1, 4);
    close_input(infile1);
    if (!open_input(infile1, infileBuffer))
        throw failure(infileBuffer + ": cannot open the cell-values module");
    strip(infile1, ddr_bytes);
}

// One data record, one grid row. The leader gives the record length (bytes 0
// to 4), the leader identifier (byte 6) and the base address of the field area
// B (bytes 12 to 16). The last directory entry ends just before the
// directory's field terminator at B - 1 and gives the sample field's length L
// and position P; the field holds (L - 1) / 2 big-endian samples and its own
// field terminator.
void quorvel::get_data(int16_t row_index)
{
    stage = Stage::cel0_rows;
    this->row_index = row_index;
    record_bytes = get_length(infile1, 4);
    strip(infile1, 1);
    leader_id = ReadOneByte(infile1);
    if (leader_id == 'D') {
        // Entries of a 3-character length and a 3-character position.
        read_last_entry(7);
        strip(infile1, data_offset + 1);
        expect_a_sample_a_column();
        read_samples();
    } else if (leader_id == 'R') {
        // Entries of a 3-character length and a 2-character position: the
        // position read as three characters takes in the directory's field
        // terminator, which the number conversion stops at.
        read_last_entry(6);
        strip(infile1, data_offset - 1);
        tempchar = ReadOneByte(infile1);
        expect_a_sample_a_column();
        read_samples();
    } else {
        // A record without leader and directory, as an 'R' leader announces:
        // its fields follow each other, the samples come after the first
        // field terminator, and their count is the last leader's.
        strip(infile1, 1);
        // No record is longer than its five-digit length allows.
        long scanned = 8;
        while (ReadOneByte(infile1) != field_terminator)
            if (++scanned > largest_record)
                not_30m_layout();
        // Without a leader before it, the record has no count to go by.
        if (data_elements != ncols)
            not_30m_layout();
        read_samples();
    }
    read_terminator();
}

// From byte 7 of the leader: B, then the last directory entry, which starts
// entry_before_base bytes before B; L and P are read as three characters each.
void quorvel::read_last_entry(int entry_before_base)
{
    strip(infile1, 5);
    data_pointer = get_length(infile1, 4);
    // The stream is at byte 17, just after B.
    strip(infile1, data_pointer - 17 - entry_before_base);
    int16_t field_length = get_length(infile1, 2);
    data_elements = static_cast<int16_t>((field_length - 1) / 2);
    data_offset = get_length(infile1, 2);
}

// Every row of a grid holds ncols samples: any other count is a module of
// another grid (a neighbouring quadrangle's, say), unless the record is not
// in this layout at all, which its field terminator tells.
void quorvel::expect_a_sample_a_column()
{
    if (data_elements == ncols)
        return;
    strip(infile1, 2L * data_elements);
    read_terminator();
    throw failure(infileBuffer + ": row " + std::to_string(row_index + 1) + " has " + std::to_string(data_elements) +
                  " samples, the layer definition says " + std::to_string(ncols) + " columns");
}

// After the last row the module must end: another record means the layer
// definition is of a smaller grid than the samples.
void quorvel::expect_end_of_module()
{
    if (in_next == in_end && infile1.rdbuf()->sgetn(read_buffer.data(), 1) <= 0)
        return;
    throw failure(infileBuffer + ": the cell-values module holds more than the " + std::to_string(nrows) +
                  " rows the layer definition says");
}

void quorvel::read_samples()
{
    add_row(row_index);
    int32_t* row = raw_array[static_cast<std::size_t>(row_index)].get();
    // The running values live in locals for the loop (a byte member could
    // alias anything) and are stored back once the row is read.
    int16_t lowest = min_elevation, highest = max_elevation;
    int16_t sample = elevation_value;
    BYTE high = highByte, low = lowByte;
    // The record holds exactly ncols samples (checked with its leader).
    const int count = data_elements;
    int b = 0;
    // Where the whole field is in the block already read, the samples are
    // taken from it directly, in a loop the compiler vectorises: the same
    // bytes, cells and extremes as one ReadOneByte pair a sample.
    if (!io.byte_by_byte && count > 0 && in_end - in_next >= 2 * static_cast<std::ptrdiff_t>(count)) {
        const BYTE* p = in_next;
        int lo = lowest, hi = highest;
        for (; b < count; ++b) {
            int v = static_cast<int16_t>(LittleEndian(p[2 * b], p[2 * b + 1]));
            row[b] = v;
            take_extremes(v, lo, hi);
        }
        lowest = static_cast<int16_t>(lo);
        highest = static_cast<int16_t>(hi);
        in_next += 2 * static_cast<std::ptrdiff_t>(count);
        high = p[2 * count - 2];
        low = p[2 * count - 1];
        sample = static_cast<int16_t>(LittleEndian(high, low));
    }
    for (; b < count; ++b) {
        high = ReadOneByte(infile1);
        low = ReadOneByte(infile1);
        sample = static_cast<int16_t>(LittleEndian(high, low));
        row[b] = sample;
        if (sample > -1000) {
            if (sample <= lowest)
                lowest = sample;
            if (sample >= highest)
                highest = sample;
        }
    }
    highByte = high;
    lowByte = low;
    elevation_value = sample;
    min_elevation = lowest;
    max_elevation = highest;
}

// The sample field ends with a field terminator where the 30 m layout puts it;
// anything else means the record is laid out otherwise (a 10 m DEM with
// four-digit field lengths, another module, a damaged file).
void quorvel::read_terminator()
{
    tempchar = ReadOneByte(infile1);
    if (tempchar != field_terminator)
        not_30m_layout();
}

void quorvel::not_30m_layout() const
{
    failure f(infileBuffer + ": row " + std::to_string(row_index + 1) +
              ": the cell-values module is not in the 30 m layout this program reads");
    // A 10 m transfer, most likely: the command line reads its modules by
    // their own descriptions. Said on a line of its own after the reason.
    const std::string folder = name_of(path_of(infileBuffer).parent_path());
    f.hint = "the command line reads it: quorvel " + (folder.empty() ? std::string(".") : folder);
    throw f;
}

void quorvel::end_of_file() const
{
    switch (stage) {
    case Stage::ldef_row_count:
    case Stage::ldef_column_count:
        throw failure(ldef_fileBuffer + ": the layer-definition module ends before its row and column counts");
    case Stage::cel0_ddr:
        throw failure(infileBuffer + ": the cell-values module ends inside its data descriptive record");
    case Stage::cel0_rows:
        break;
    }
    throw failure(infileBuffer + ": the cell-values module ends in row " + std::to_string(row_index + 1) + " of " +
                  std::to_string(nrows));
}
