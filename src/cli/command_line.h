// The command line: `quorvel [OPTIONS] TRANSFER...` converts each transfer
// without the dialogue. Three parts, each in a unit of its own: the
// arguments (arguments.cpp), finding an input's files in a folder, from one
// of its files or in an archive through the table of inputs
// (transfer_finder.cpp, archive.cpp, inputs.h), and running the batch
// (run.cpp) or the mosaic (mosaic_run.cpp).
#ifndef QUORVEL_COMMAND_LINE_H
#define QUORVEL_COMMAND_LINE_H

#include "output/conversion.h"
#include "platform/failure.h"
#include "text.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// ---- Arguments ----

struct Options {
    std::vector<std::string> transfers;
    std::string output; // -o: a folder, or with one transfer the image file; "" for the current folder
    int jobs = 0;       // -j: transfers converted at a time; 0 for one per processor
    bool quiet = false; // -q: nothing on standard output
    bool null = false;  // -0: each image listed ends with a NUL, not a newline
    ImageFormat format = ImageFormat::tga; // -f
    bool format_given = false;             // -f given (else -o NAME.png may choose it)
    bool verbose = false;                  // -v: skipped transfers and removed sidecars said, the summary anywhere
    bool ranged = false, range_of_all = false; // -r LOW:HIGH, -r all
    HeightRange range;                          // -r LOW:HIGH
    std::string range_text;                     // as the messages show it: "100:500"
    bool georef = false; // -g: a georeferencing sidecar beside each image
    bool no_clobber = false; // -n: a transfer whose image exists is skipped
    bool no_sync = false;    // --no-sync: images renamed into place without being put on the disk first
    std::string mosaic;      // -m, --mosaic: the one image every transfer is joined into; "" for a batch
    bool keep_going = false; // --keep-going: a mosaic of the transfers that can be read
    std::size_t size_columns = 0, size_rows = 0; // --size=WxH or N: the mosaic resampled to this; 0 for as it is
    bool size_square = false;                    // --size=N: its rectangle padded to a square first
    enum class Engine { none, unreal, unity, godot } engine = Engine::none; // --engine: what the mosaic is for
    bool fill = false; // --fill: every void of the mosaic filled from the heights around it
    bool keep_voids = false; // --keep-voids: an engine's mosaic written with its voids (else they are filled)
    std::string crs_datum;  // --crs=EPSG:N: the mosaic's datum (an XREF HDAT code), "" for the one most share
    int crs_zone = 0;       // its UTM zone, 0 for geographic
    double spacing = 0;     // --spacing=METRES or Ns: the mosaic's posts' spacing, 0 for the finest of the transfers'
    bool spacing_in_arc_seconds = false; // --spacing=Ns: in seconds of arc, for a mosaic in degrees
    unsigned long long memory = 0; // --memory=SIZE: the bytes a mosaic's run may hold, 0 for the machine's default
    double z_factor = 1;         // --zfactor=Z: a preview's heights raised Z times for its shading
    bool z_factor_given = false;
    const struct TileFormat* tiles = nullptr; // -f terrarium or terrain-rgb: web-map tiles into --mosaic's file
    int tile_size = 0;                        // --tile-size=256|512, 0 for 512
    int min_zoom = -1, max_zoom = -1;         // --zoom=MIN-MAX, -1 for the region's own
    // --within: the mosaic cut to a box, WEST,SOUTH,EAST,NORTH in degrees on
    // NAD83 or XMIN,YMIN,XMAX,YMAX in the system of EPSG:N (within_datum an
    // XREF HDAT code, within_zone 0 for geographic); none when not given.
    bool within = false;
    std::string within_datum;
    int within_zone = 0;
    double within_box[4] = {0, 0, 0, 0};
    std::size_t tile = 0; // --tile=N: an engine's mosaic written as N x N tiles; 0 for one file
};

enum class Request { convert, help, version, usage_error };

// Reads the arguments; on a usage error `problem` says what is wrong.
Request parse_arguments(int argc, char** argv, Options& options, std::string& problem);

// What --help prints.
extern const char usage_text[];

// ---- Transfers ----

// An input as the conversion reads it (an SDTS transfer, a USGS DEM): its
// kind's row and the files that make it, paths of files, or, for an
// archive, the names of its members (never paths of this machine).
struct Transfer {
    std::string source; // as named on the command line
    const struct InputFormat* format = nullptr; // its row (cli/inputs.h)
    std::map<std::string, std::string> files;   // by the part each plays in its kind (LDEF, CEL0, DEM, ...)
    std::string index; // the file that named the others (a catalogue module), not read again; "" for none
    std::string stem;  // the image's name before its extension
    bool archive = false;
    // An archive's files, kept from the finding's reading for the
    // conversion when they fit the run's bound for kept members (so that
    // the archive is decompressed once); null when they were not kept.
    std::shared_ptr<struct KeptMembers> kept;
    // The file of a part, "" where the input has none.
    const std::string& file(const std::string& part) const
    {
        static const std::string none;
        auto found = files.find(part);
        return found == files.end() ? none : found->second;
    }
};

// Members of an archive read while it was found, for its conversion: each
// file's bytes and its share of the run's bound for kept members, given
// back when it is taken or this goes.
struct KeptMembers {
    std::mutex lock;
    std::map<std::string, std::string> files; // by member name
    std::map<std::string, std::size_t> held;  // each file's share of the bound
    ~KeptMembers();
};

// Finds the files of the input `source` (a folder, one of its files, an
// archive; cli/inputs.h's rows say which); throws Failure saying why it
// cannot.
Transfer find_transfer(const std::string& source);

// The modules of an archive transfer, read from the archive. The memory
// the conversions under way hold for archive members is bounded for the
// whole run: a conversion waits for its share, which it holds until `files`
// is destroyed.
struct ArchiveModules {
    std::map<std::string, std::string> files; // by member name
    std::size_t held = 0; // bytes of the run's bound taken
    std::size_t kept = 0; // bytes of the bound for kept members, taken over with a kept member
    ArchiveModules() = default;
    ~ArchiveModules();
    ArchiveModules(const ArchiveModules&) = delete;
    ArchiveModules& operator=(const ArchiveModules&) = delete;
};
// The files, from those kept when the input was found where they were (its
// heights taken over, the others copied), else from the archive; without
// `with_heights`, all but its heights.
void read_archive_modules(const Transfer& transfer, ArchiveModules& into, bool with_heights = true);

// Whether this build reads archives (with the archive library at run time).
bool reads_archives();

// ---- The batch ----

// Converts every transfer of `options`; returns the exit status.
int run_batch(const Options& options);

// Joins every transfer of `options` into the one image options.mosaic;
// returns the exit status.
int run_mosaic(const Options& options);

// The whole command line, from the arguments to the exit status.
int run_command_line(int argc, char** argv);

// The error that writing standard output met (EPIPE, ENOSPC), 0 for none:
// for the line said at exit.
int standard_output_error();

#endif
