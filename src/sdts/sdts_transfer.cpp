// Reading a transfer's grid by its modules' own descriptions.
#include "sdts/sdts_transfer.h"
#include "platform/file_names.h"
#include "platform/tga_limits.h"
#include "sdts/iso8211.h"
#include "platform/failure.h"
#include "sdts/samples.h"
#include "work_pool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

using failure = Failure;

namespace {

// The file `path` opened for reading, and its size (-1 where the system
// cannot tell, as for a pipe), to read it in one piece.
std::streamoff open_for_reading(const std::string& path, std::ifstream& file)
{
    // Opening a stream need not set errno, so an older error left there could be reported as this
    // one's cause. Zero after a failed open means no reason is known, and the message falls back
    // on plain words.
    errno = 0;
    file.open(path_of(path), std::ios::binary);
    if (!file)
        throw failure(path + ": " + (errno ? std::strerror(errno) : "it cannot be read"));
    // The size is the offset of the end. Where seeking fails, tellg() gives -1 and the stream
    // stays failed, since seeking back does not clear that state.
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0);
    return size;
}

} // namespace

ModuleBytes read_module_file(const std::string& path, std::size_t limit, unsigned threads)
{
    std::ifstream file;
    // A file growing meanwhile is cut at the size it had.
    const std::streamoff size = open_for_reading(path, file);
    if (size < 0 || !file)
        throw failure(path + ": its size cannot be known");
    if (static_cast<std::uintmax_t>(size) > limit)
        throw failure(path + ": larger than any module of its kind (" + std::to_string(limit) + " bytes at most)");
    const std::size_t whole = static_cast<std::size_t>(size);
    // Every byte is read over: no need to clear them first.
    auto bytes = std::make_unique_for_overwrite<char[]>(whole + 1);
    // A large file in pieces of at least 4 MiB, each through a stream of its
    // own on its own thread: the time goes in faulting in the fresh memory
    // the bytes are copied to (28 ms for the largest grid's 33 MB on one
    // thread, where cat reads it in 4), which threads share.
    constexpr std::size_t least_piece = std::size_t{4} << 20;
    const std::size_t pieces = std::max<std::size_t>(1, std::min<std::size_t>(std::max(1u, threads), whole / least_piece));
    std::vector<std::size_t> got(pieces, 0);
    std::vector<int> failed(pieces, 0); // errno, EIO where unknown
    auto read_piece = [&](std::size_t k, std::ifstream& in) {
        const std::size_t from = whole * k / pieces, to = whole * (k + 1) / pieces;
        errno = 0;
        if (k > 0)
            in.seekg(static_cast<std::streamoff>(from));
        if (in)
            in.read(bytes.get() + from, static_cast<std::streamsize>(to - from));
        got[k] = static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount()));
        if (in.bad() || (k > 0 && in.fail() && !in.eof()))
            failed[k] = errno ? errno : EIO;
    };
    if (pieces == 1) {
        read_piece(0, file);
    } else {
        on_pool(pieces, static_cast<unsigned>(pieces - 1), [&](std::size_t k, unsigned) {
            if (k == 0) {
                read_piece(0, file);
                return;
            }
            std::ifstream piece(path_of(path), std::ios::binary);
            if (!piece)
                failed[k] = errno ? errno : EIO;
            else
                read_piece(k, piece);
        });
    }
    // What was read up to the first piece cut short (a file that shrank
    // meanwhile ends there, as one read of it would).
    std::size_t read = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
        if (failed[k])
            throw failure(path + ": " + std::strerror(failed[k]));
        read += got[k];
        if (got[k] < whole * (k + 1) / pieces - whole * k / pieces)
            break;
    }
    return ModuleBytes(std::move(bytes), read);
}

std::string read_file_start(const std::string& path, std::size_t limit)
{
    std::ifstream in;
    // As much as the file holds, not the whole limit: a catalogue is a few
    // kilobytes, and a batch reads thousands.
    const std::streamoff size = open_for_reading(path, in);
    // A size of 0 also takes the whole limit, since some special files report 0 and still hold
    // bytes. A file of 5,000 bytes under a limit of 1 MiB gets a buffer of 5,000.
    std::string bytes(size > 0 ? std::min(limit, static_cast<std::size_t>(size)) : limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Without this cut a short read would leave the buffer's zero bytes at the end as if they were
    // the file's.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

namespace {

// The counts and the first row's index, from LDEF: NROW, NCOL, SORI.
struct LayerDefinition {
    std::size_t rows = 0, columns = 0;
    long long first_row = 1;
};

LayerDefinition read_layer_definition(const NamedModule& m)
{
    const std::string refused = m.name + ": not a layer-definition module this program can read";
    iso8211::Module module(m.bytes.view(), m.name);
    iso8211::Record record;
    const iso8211::Field* field = nullptr;
    if (!module.next(record) || !(field = record.find("LDEF")))
        throw failure(refused + " (no LDEF field)");
    LayerDefinition d;
    const long long rows = module.integer(record, *field, "NROW"), columns = module.integer(record, *field, "NCOL");
    for (auto [count, what] : {std::pair{rows, "row count"}, std::pair{columns, "column count"}})
        if (count < 0 || static_cast<unsigned long long>(count) > tga_largest_side)
            throw failure(refused + " (" + what + " " + std::to_string(count) +
                          ", more than the 65,535 a TGA image holds)");
    d.rows = static_cast<std::size_t>(rows);
    d.columns = static_cast<std::size_t>(columns);
    const iso8211::FieldDefinition* definition = field->definition;
    for (const iso8211::SubfieldDefinition& s : definition->subfields)
        if (s.label == "SORI")
            d.first_row = module.integer(record, *field, "SORI");
    return d;
}

// The samples' format and unit, from the DDSH record that describes the
// cell-values module (its NAME is CEL0): BI16 or BFP32, METERS or FEET.
void read_schema(const NamedModule& m, HeightGrid& grid)
{
    if (m.bytes.view().empty())
        return; // a 30 m transfer without a schema: BI16 in metres
    iso8211::Module module(m.bytes.view(), m.name);
    iso8211::Record record;
    while (module.next(record)) {
        const iso8211::Field* field = record.find("DDSH");
        if (!field || module.text(record, *field, "NAME") != "CEL0")
            continue;
        const std::string_view format = module.text(record, *field, "FMT");
        if (format == "BFP32")
            grid.floats = true;
        else if (format != "BI16")
            throw failure(m.name + ": sample format " + iso8211::shown(format) +
                          " is not one this program reads (BI16, BFP32)");
        grid.feet = module.text(record, *field, "UNIT") == "FEET";
        return;
    }
    throw failure(m.name + ": no record describes the cell-values module CEL0");
}

// `count` big-endian samples at `from` as the grid's heights (the machine's
// order, voids settled) at `to`, which is at most `from`: a block at a time
// through buffers of its own, so that each block is read whole before any
// of it is written over, and each loop is vector operations (a float's two
// halves swapped each as a 16-bit sample is, then joined, which needs no
// more of the machine than a 16-bit swap does).
void settle_row(const char* from, char* to, std::size_t count, bool floats)
{
    constexpr std::size_t block = 64;
    std::uint16_t halves[2 * block];
    std::uint32_t bits[block];
    float heights[block];
    std::int16_t whole[block];
    const std::size_t size = floats ? 4 : 2;
    for (std::size_t j = 0; j < count; j += block) {
        const std::size_t n = std::min(block, count - j);
        const auto* p = reinterpret_cast<const unsigned char*>(from) + j * size;
        if (floats) {
            for (std::size_t i = 0; i < 2 * n; ++i)
                halves[i] = static_cast<std::uint16_t>(int16_at(p + 2 * i));
            for (std::size_t i = 0; i < n; ++i)
                bits[i] = std::uint32_t{halves[2 * i]} << 16 | halves[2 * i + 1];
            for (std::size_t i = 0; i < n; ++i)
                heights[i] = settled(std::bit_cast<float>(bits[i]));
            std::memcpy(to + j * size, heights, n * size);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                whole[i] = settled(int16_at(p + 2 * i));
            std::memcpy(to + j * size, whole, n * size);
        }
    }
}

// Where row k's heights go: the boundary of its kind at or before its first
// sample, less than a sample back, so that the rows stay in order and apart
// (a row is a whole number of samples) and each lies in the module's bytes.
char* settled_start(char* bytes, const char* found, std::size_t size)
{
    const std::size_t at = static_cast<std::size_t>(found - bytes);
    return bytes + at - reinterpret_cast<std::uintptr_t>(found) % size;
}

// Whether row k may be settled before row k - 1 is read: its new place
// begins after the last byte of the row before's samples. The one way a row
// reaches into another's bytes is over the end of the row just before it,
// when no more than a sample's bytes part them in the module.
bool begins_clear(char* bytes, const std::vector<const char*>& found, std::size_t k, std::size_t size,
                  std::size_t row_bytes)
{
    return k == 0 || settled_start(bytes, found[k], size) >= found[k - 1] + row_bytes;
}

// The rows found at `found` (in the order they stand in the module `bytes`,
// none overlapping the next) made the grid's, each settled into its place
// (settled_start), in order within a band of rows, the bands on up to
// `threads` threads. A band begins only at a row that begins clear, so that
// no band writes over what another has still to read; where each row goes
// depends on nothing but its own place in the module, so the grid is the
// same at any number of threads.
void settle_rows(char* bytes, const std::vector<const char*>& found, HeightGrid& grid, unsigned threads)
{
    const std::size_t size = grid.sample_bytes(), row_bytes = grid.columns * size;
    grid.row_starts.resize(found.size());
    auto settle_band = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            char* to = settled_start(bytes, found[k], size);
            settle_row(found[k], to, grid.columns, grid.floats);
            grid.row_starts[k] = to;
        }
    };
    // A band at least a megabyte of samples: less is settled sooner than
    // handed to a helper.
    constexpr std::size_t least_band = std::size_t{1} << 20;
    const std::size_t most = std::max<std::size_t>(1, found.size() * row_bytes / least_band);
    const std::size_t bands = std::min<std::size_t>(std::max(1u, threads), most);
    if (bands <= 1) {
        settle_band(0, found.size());
        return;
    }
    // Each band's first row: the first that begins clear at or after its
    // even share (a band with none is empty, its rows its neighbour's).
    std::vector<std::size_t> starts(bands + 1, found.size());
    for (std::size_t b = 0; b < bands; ++b) {
        std::size_t k = std::max(found.size() * b / bands, b ? starts[b - 1] : 0);
        while (k < found.size() && !begins_clear(bytes, found, k, size, row_bytes))
            ++k;
        starts[b] = k;
    }
    on_pool(bands, static_cast<unsigned>(bands - 1),
            [&](std::size_t b, unsigned) { settle_band(starts[b], starts[b + 1]); });
}

} // namespace

HeightGrid read_grid_shape(const NamedModule& layer_definition, const NamedModule& schema)
{
    const LayerDefinition ldef = read_layer_definition(layer_definition);
    HeightGrid grid;
    grid.rows = ldef.rows;
    grid.columns = ldef.columns;
    read_schema(schema, grid);
    return grid;
}

HeightGrid read_elevation_grid(const NamedModule& layer_definition, NamedModule& cell_values,
                               const NamedModule& schema, unsigned threads)
{
    const LayerDefinition ldef = read_layer_definition(layer_definition);
    HeightGrid grid;
    grid.rows = ldef.rows;
    grid.columns = ldef.columns;
    read_schema(schema, grid);

    const std::string_view bytes = cell_values.bytes.view();
    const std::string& name = cell_values.name;
    std::unique_ptr<iso8211::Module> opened;
    try {
        opened = std::make_unique<iso8211::Module>(bytes, name);
    } catch (const iso8211::truncated&) {
        throw failure(name + ": the cell-values module ends inside its data descriptive record");
    }
    iso8211::Module& module = *opened;
    const iso8211::FieldDefinition* values = module.definition("CVLS");
    if (!values || !values->repeating || values->subfields.size() != 1 || values->subfields[0].type != 'B')
        throw failure(name + ": no field CVLS of repeated binary values, as a cell-values module has");
    const std::size_t bits = values->subfields[0].width;
    if (bits != 8 * grid.sample_bytes())
        throw failure(name + ": field CVLS holds " + std::to_string(bits) + "-bit values, the schema says " +
                      (grid.floats ? "BFP32" : "BI16"));
    const std::size_t row_bytes = grid.columns * grid.sample_bytes();
    iso8211::Record record;
    auto next_record = [&] {
        try {
            return module.next(record);
        } catch (const iso8211::truncated&) {
            throw failure(name + ": the cell-values module ends in row " + std::to_string(record.number) + " of " +
                          std::to_string(grid.rows));
        }
    };
    // Where a record's samples stand, once it is checked to be the row it
    // should be; from any thread (the module is only read).
    auto row_samples = [&](const iso8211::Record& r) {
        if (r.number > grid.rows)
            throw failure(name + ": the cell-values module holds more than the " + std::to_string(grid.rows) +
                          " rows the layer definition says");
        const iso8211::Field* cell = r.find("CELL");
        const iso8211::Field* samples = r.find("CVLS");
        if (!cell || !samples)
            throw failure(name + ": record " + std::to_string(r.number) + " has no field " +
                          (cell ? "CVLS" : "CELL"));
        const long long row = module.integer(r, *cell, "ROWI");
        const long long expected = ldef.first_row + static_cast<long long>(r.number) - 1;
        if (row != expected)
            throw failure(name + ": record " + std::to_string(r.number) + " is row " + std::to_string(row) +
                          ", expected row " + std::to_string(expected));
        if (samples->data.size() < row_bytes || samples->data.size() % grid.sample_bytes() != 0)
            module.fail(r, *samples, "ends before its " + std::to_string(grid.columns) + " values");
        if (samples->data.size() > row_bytes)
            module.fail(r, *samples, "holds " + std::to_string(samples->data.size() / grid.sample_bytes()) +
                                         " values, the layer definition says " + std::to_string(grid.columns) +
                                         " columns");
        return samples->data.data();
    };
    std::vector<const char*> found; // each row's samples where they stand
    found.reserve(std::min<std::size_t>(grid.rows, bytes.size() / (row_bytes + 1) + 1));
    if (next_record())
        found.push_back(row_samples(record));
    // The records of most modules lie at a fixed distance apart past the
    // first: then each knows its place, and they are checked in bands on
    // the run's helpers rather than one after another (the scan of a large
    // module touches a cache line or two of every record, in order). Where
    // any is not as it should be, they are read again below one by one, so
    // that the message is that of the first that does not fit.
    if (found.size() == 1 && grid.rows > 1 && module.fixed_records() == grid.rows) {
        constexpr std::size_t least_band = 1024; // records: fewer are checked sooner than handed over
        const std::size_t bands = std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(1, grid.rows / least_band));
        std::vector<const char*> rest(grid.rows);
        std::vector<char> clear(bands, 1);
        on_pool(bands, static_cast<unsigned>(bands - 1), [&](std::size_t b, unsigned) {
            iso8211::Record r;
            const std::size_t from = 1 + (grid.rows - 1) * b / bands, to = 1 + (grid.rows - 1) * (b + 1) / bands;
            try {
                for (std::size_t k = from; k < to && clear[b]; ++k) {
                    if (module.record_at(k + 1, r))
                        rest[k] = row_samples(r);
                    else
                        clear[b] = 0;
                }
            } catch (const std::exception&) {
                clear[b] = 0;
            }
        });
        if (std::find(clear.begin(), clear.end(), 0) == clear.end()) {
            rest[0] = found[0];
            found = std::move(rest);
        }
    }
    if (found.size() < grid.rows || grid.rows <= 1)
        while (next_record())
            found.push_back(row_samples(record));
    if (found.size() < grid.rows)
        throw failure(name + ": the cell-values module ends in row " + std::to_string(found.size() + 1) + " of " +
                      std::to_string(grid.rows));
    // The module is read through: its bytes may become the grid's.
    opened.reset();
    settle_rows(cell_values.bytes.writable(), found, grid, threads);
    return grid;
}
