// The kinds of input the command line reads, a row each (as the outputs'
// formats are): how an input is recognised (a folder's or an archive's
// files by name, a file by its first bytes), which files make one input,
// and how its grid and its place are read. The finder, the archive reader
// and the job go through the rows and name no format; a new kind of input
// is its reader's folder, a file in inputs/ declaring its row, and that
// row's line in the table (inputs.cpp).
#ifndef QUORVEL_INPUTS_H
#define QUORVEL_INPUTS_H

#include "cli/transfer_files.h"
#include "raster/grid/georeferenced_grid.h"
#include "sdts/sdts_transfer.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The files of an input read for its conversion, by the part each plays.
struct TransferModules {
    std::map<std::string, NamedModule> parts;
    ArchiveModules members;                // holds an archive's share of the run's memory
    std::shared_ptr<const void> heights;   // what a grid's rows point into, where not into a part's bytes
    unsigned threads = 1;                  // for a large heights file's reading and a grid's rows
    // The part, with no name and no bytes where the input has none.
    const NamedModule& part(const std::string& name) const
    {
        static const NamedModule none;
        auto found = parts.find(name);
        return found == parts.end() ? none : found->second;
    }
    NamedModule& part(const std::string& name) { return parts[name]; }
};

// What one pass over an archive's members found, for the rows to choose
// their input from.
struct ArchiveFound {
    Listing members;                         // every member's name, in the archive's order
    std::map<std::string, std::string> links; // a hard link's name: the member it links to
    std::string index;                        // the member that names the others, "" for none
    std::string index_bytes;                  // its bytes
    std::map<const struct InputFormat*, std::vector<std::string>> recognised; // members a row knows by their bytes
};

// What a member of an archive is to a row, by its name.
enum class MemberUse {
    other, // none of its files: offered to the rows that know theirs by their bytes
    part,  // one of its files, kept as it goes by for the conversion
    index, // the file that names the others, read while the archive is found
};

struct InputFormat {
    // The parts in the order they are read (and a failure to read one said).
    std::vector<std::string> parts;
    // The part holding the heights: the one large file, counted alone
    // against the run's bound for archive members, and not read where only
    // the place is wanted.
    std::string heights_part;
    // Whether a part is read only to place the grid (-g, the GeoTIFF, the
    // pictures, the mosaic).
    bool (*placing_part)(const std::string& part);

    // ---- Recognised ----
    // Whether a file's first bytes begin one input of this kind by
    // themselves; null for a kind of many files.
    bool (*begins_one)(std::string_view head);
    // Whether a folder's files hold an input of this kind, by their names
    // alone; null for a kind a folder never holds.
    bool (*held_in)(const Listing& files);
    // The input of the folder into `t`: false when it holds none, unless
    // `must`, when it is read as one and what it lacks said. Null for a
    // kind a folder never holds.
    bool (*in_folder)(const std::filesystem::path& folder, const Listing& files, Transfer& t, bool must);
    // The input the file `source` is, or is a file of, into `t` (`head`:
    // its first bytes, as many as the finder reads); false when it is no
    // file of this kind.
    bool (*from_file)(const std::string& source, const std::string& head, Transfer& t);
    // Why a file that is no input but is named as this kind's files are
    // is not one; "" for another name.
    std::string (*why_not)(const std::string& source, const std::string& head);
    // What a member of an archive is, by its name; `found`: what the
    // archive held before it. Throws where the member makes the archive
    // none of this kind's (a second index).
    MemberUse (*member_use)(const std::string& member, const ArchiveFound& found);
    // Why the index member is refused for its size.
    std::string (*index_too_large)(const std::string& member);
    // The input of the archive `source` into `t`, from what its members
    // were found to be: false when it holds none, unless `must`, as
    // in_folder(). Hard links among the parts are followed afterwards.
    bool (*in_archive)(const std::string& source, const ArchiveFound& found, Transfer& t, bool must);

    // ---- Read ----
    // The files as the reader takes them, once read (a gzipped .dem
    // inflated), so that two copies of one input are known alike; null
    // where they are read as they are.
    void (*as_read)(TransferModules& m);
    // The grid of the parts read into `m` (read_modules()), its rows in
    // `m`, with its place where `placing`. Throws Failure saying why not.
    GeoreferencedGrid (*read_grid)(const Transfer& t, TransferModules& m, bool placing);
    // The place alone, with the grid's size, reading no more than places
    // it (an SDTS transfer's spatial modules and its layer definition; a
    // .dem's A record): the form is as far as that tells.
    GeoreferencedGrid (*read_placement)(const Transfer& t, TransferModules& m);
    // An image that needs no place still says why the input has none (a
    // .dem's State Plane coordinates, which no output keeps).
    bool unplaced_said;
};

// The rows, in the order the finder tries them. The first is what a folder
// or an archive that holds no input is read as, to say what it lacks.
const std::vector<const InputFormat*>& input_formats();

// The parts of the input `t` into `m`: with those that only place it when
// `with_placing`, without its heights unless `with_heights`.
void read_modules(const Transfer& t, bool with_placing, TransferModules& m, bool with_heights = true);

#endif
