// One transfer's conversion in a batch: its modules read (from its folder
// or its archive), its grid, its image and sidecars written beside their
// names and finished, for the run to rename into place as one.
#ifndef QUORVEL_JOB_H
#define QUORVEL_JOB_H

#include "cli/command_line.h"
#include "cli/inputs.h"
#include "platform/heap_tuning.h"
#include "platform/failure.h"
#include "output/conversion.h"
#include "platform/image_file.h"
#include "platform/files.h"
#include "raster/grid/georeferenced_grid.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The grid of the files read into `m` (read_modules(), cli/inputs.h), its
// rows in `m`, with its place where `placing`: as the input's row reads it.
GeoreferencedGrid read_grid(const Transfer& t, TransferModules& m, bool placing);

// What a conversion asks for and what it tells: the failure ("" when the
// image was written) and the lines about it that are not failures.
struct Converted {
    std::string failure;
    std::vector<std::string> warnings;
    std::vector<std::string> notes; // said with -v only
    bool skipped = false;           // -n: its set is in place as this run would write it
    // The set written, not yet in place: the image, then its sidecars, with
    // their names and what each is, and the old sidecars it removes.
    std::vector<std::unique_ptr<ImageFile>> files;
    std::vector<std::string> names;
    std::vector<const char*> whats;
    std::vector<std::string> stale;
    bool flushed = false; // on the disk already, file by file (or never to be: --no-sync)
    int slot = 0;         // the first of its set's slots
};

// The set of `c` renamed into place as one (see commit_together); "" when
// it was, else why not.
std::string commit_set(Converted& c);

// The transfer's grid read by name, then its image (and with -g its
// sidecars) written beside the names and committed together. `range`: the
// map's, null for the transfer's own extremes. `slot`: the first of its
// set's slots; `jobs`: how many conversions run at once. The set is left
// written and finished, its bytes on the disk as `when` says, for the
// caller to rename into place (commit_set). With -n, a set in place that is
// what this run would write is left as it is: an image whole for its format
// and the grid's size, and with -g the same sidecars, byte for byte.
Converted convert_transfer(const Transfer& t, const std::string& image, int slot, const Options& options,
                           const HeightRange* range, int jobs, OnDisk when);

// The transfer's grid and its place (needed: the files that place it are
// read), its files in `m`, which the grid's rows point into.
GeoreferencedGrid read_placed(const Transfer& t, TransferModules& m);
// Its place alone, with the grid's size, reading no more than places it (as
// its row says, InputFormat::read_placement): its form is as far as that
// tells.
GeoreferencedGrid read_placement_only(const Transfer& t, TransferModules& m);

// The image of a placed grid (and with -g its sidecars) written beside the
// names, as convert_transfer() writes a transfer's, its deflate on up to
// `threads` threads; the place is used where -g or the format asks for it.
// A mosaic's GeoTIFF leaves the tiles `reached_tiles` says no transfer
// reaches sparse.
Converted write_placed(const GeoreferencedGrid& placed, const std::string& image, int slot, const Options& options,
                       const HeightRange* range, unsigned threads, OnDisk when,
                       const std::vector<char>* reached_tiles = nullptr);

// A conversion whose every exception is its transfer's failure.
template <class Work>
Converted guarded(Work work)
{
    Converted failed;
    try {
        reserve_thread_memory();
        return work();
    } catch (const Failure& f) {
        failed.failure = f.what();
    } catch (const std::bad_alloc&) {
        failed.failure = "not enough memory to convert it";
    } catch (const std::exception& e) { // a thread's work must not end the run
        failed.failure = e.what();
    }
    return failed;
}

#endif
