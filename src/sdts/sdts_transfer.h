// An SDTS DEM transfer read by name, as the command line reads it: the
// layer-definition module (LDEF) for the grid's size, the data
// dictionary/schema module (DDSH) for the samples' format and unit, the
// cell-values module (CEL0) for the samples, each through its own data
// descriptive record.
#ifndef QUORVEL_SDTS_TRANSFER_H
#define QUORVEL_SDTS_TRANSFER_H

#include "raster/grid/height_grid.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A module's bytes, however they were read (a file, an archive member).
class ModuleBytes {
public:
    ModuleBytes() = default;
    explicit ModuleBytes(std::string bytes) : owned(std::move(bytes)) {}
    ModuleBytes(std::unique_ptr<char[]> bytes, std::size_t size) : raw(std::move(bytes)), raw_size(size) {}
    std::string_view view() const { return raw ? std::string_view(raw.get(), raw_size) : std::string_view(owned); }
    // The same bytes, for a reader that turns them into what it reads in place.
    char* writable() { return raw ? raw.get() : owned.data(); }

private:
    std::string owned;
    std::unique_ptr<char[]> raw; // a file's bytes, not cleared before they are read
    std::size_t raw_size = 0;
};

// Reads the whole file `path`, if at most `limit` bytes, a large one in
// pieces on up to `threads` threads; throws Failure saying why it cannot.
ModuleBytes read_module_file(const std::string& path, std::size_t limit, unsigned threads = 1);

// The first `limit` bytes of the regular file `path`, or all of it if
// shorter; throws Failure when it cannot be opened.
std::string read_file_start(const std::string& path, std::size_t limit);

// The three modules of a conversion and the names the messages give them.
struct NamedModule {
    std::string name; // the file's path, or the archive member's name
    ModuleBytes bytes;
};

// Reads the grid of the transfer whose modules these are (`schema` with no
// bytes: the transfer has no DDSH, so its samples are BI16 in metres). Every
// data record must hold exactly as many values as there are columns, in row
// order, one record per row. Throws Failure naming the module, the
// record and the field of the first thing that does not fit.
// The samples (big-endian BI16 or BFP32) become the grid's heights where
// they stand: each row turned into the machine's order, its voids settled,
// and moved back to the boundary of its kind at or before its first sample,
// so that `cell_values` holds the grid's rows afterwards (and no longer a
// module) and must outlive the grid. A large grid's rows are settled in
// bands on up to `threads` threads, the same grid at any number.
HeightGrid read_elevation_grid(const NamedModule& layer_definition, NamedModule& cell_values,
                               const NamedModule& schema, unsigned threads = 1);

// The grid's size and its samples' form and unit alone, from LDEF and DDSH,
// as read_elevation_grid() reads them; no rows.
HeightGrid read_grid_shape(const NamedModule& layer_definition, const NamedModule& schema);

// The largest modules read, more than any real one of their kind holds: a
// catalogue, a layer definition or a schema is a few kilobytes, the
// cell-values module of the largest grid some megabytes.
constexpr std::size_t largest_small_module = std::size_t{1} << 20;
constexpr std::size_t largest_cell_values = std::size_t{1} << 30;

#endif
