// A USGS ASCII DEM as an input: one file, plain or gzipped, or the one DEM
// among an archive's members, known by its A record whatever its name; its
// grid and place read by usgsdem/, its place alone from its header.
#include "cli/inputs/rows.h"
#include "platform/file_names.h"
#include "usgsdem/dem_grid.h"
#include "usgsdem/usgs_dem.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using failure = Failure;

namespace {

const char not_a_usgs_dem[] = "not a USGS DEM (no A record where the file begins)";

// The bytes a gzip file holds, up to `limit` of them; with `whole`, a file
// holding more is refused, else the first `limit` are enough. Members that
// follow one another (`cat a.gz b.gz`, bgzip's blocks) are one file, as
// gunzip reads them; bytes after the last that start no member are left, as
// gunzip leaves them. Never more than `limit` bytes are held, whatever the
// gzip claims or inflates to. Throws Failure saying why the gzip cannot be
// read.
std::string gunzipped(std::string_view gzip, std::size_t limit, bool whole)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw failure("not enough memory to read the gzip");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::string out;
    char block[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(gzip.size(), UINT32_MAX));
    int status = Z_OK;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof block;
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof block - z.avail_out;
        if (made > limit - out.size()) {
            if (!whole)
                return out.append(block, limit - out.size());
            throw failure("the gzip holds more than any USGS DEM (" + std::to_string(limit) + " bytes at most)");
        }
        // Grown by doubling, but never past the limit.
        if (out.size() + made > out.capacity())
            out.reserve(std::min(limit, std::max(out.capacity() * 2, out.size() + made)));
        out.append(block, made);
        if (status == Z_STREAM_END && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
            if (inflateReset(&z) != Z_OK)
                break;
            status = Z_OK;
            continue;
        }
        if (status != Z_OK)
            break;
    }
    if (status != Z_STREAM_END && (whole || status != Z_BUF_ERROR))
        throw failure(std::string("the gzip is damaged: ") + (z.msg ? z.msg : "it ends early"));
    return out;
}

bool gzip(std::string_view bytes)
{
    return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

bool no_part_places(const std::string&)
{
    return false;
}

bool begins_one(std::string_view head)
{
    return usgsdem::looks_like_usgs_dem(head);
}

// A DEM's image is named by its file's name up to the .dem or .dem.gz (or
// .gz) it ends in: 1107.dem, 1107.dem.gz: 1107.
std::string dem_stem(const std::string& name)
{
    std::string stem = base_name(name);
    for (const char* tail : {".gz", ".dem"})
        if (stem.size() > std::strlen(tail) && ends_with_nocase(stem, tail))
            stem.resize(stem.size() - std::strlen(tail));
    std::replace_if(stem.begin(), stem.end(), is_control, '_');
    return names_no_file(stem) ? "dem" : stem;
}

// Known by its A record, whatever its name; a gzip by the A record its
// first bytes inflate to.
bool from_file(const std::string& source, const std::string& head, Transfer& t)
{
    bool dem = usgsdem::looks_like_usgs_dem(head);
    if (!dem && gzip(head)) {
        try {
            dem = usgsdem::looks_like_usgs_dem(gunzipped(head, 4096, false));
        } catch (const failure&) {
            // not a gzip this reads: the archive's reading says why
        }
    }
    if (!dem)
        return false;
    t.files["DEM"] = source;
    t.stem = dem_stem(name_of(path_of(source).filename()));
    return true;
}

std::string why_not(const std::string& source, const std::string&)
{
    const std::string own_name = name_of(path_of(source).filename());
    return ends_with_nocase(own_name, ".dem") || ends_with_nocase(own_name, ".dem.gz") ? not_a_usgs_dem : "";
}

// The archive's one input where it holds no transfer.
bool in_archive(const std::string&, const ArchiveFound& found, Transfer& t, bool)
{
    const auto dems = found.recognised.find(&usgs_dem_input);
    if (dems == found.recognised.end() || dems->second.empty())
        return false;
    if (dems->second.size() > 1)
        throw failure("two USGS DEMs, " + join_two(dems->second) + " (an archive holds one transfer or one DEM)");
    t.files["DEM"] = dems->second[0];
    t.stem = dem_stem(dems->second[0]);
    return true;
}

// The file's bytes inflated where it is a gzip.
void as_read(TransferModules& m)
{
    NamedModule& file = m.part("DEM");
    if (gzip(file.bytes.view()))
        file.bytes = ModuleBytes(gunzipped(file.bytes.view(), largest_cell_values, true));
}

// A failure of the reader's, which names no file: an archive's member is
// named after the archive the batch names.
failure of_the_file(const Transfer& t, const Failure& f)
{
    return failure(t.archive ? t.file("DEM") + ": " + f.what() : f.what());
}

// Placed wherever it can be: an image that needs no place still says why
// it has none.
GeoreferencedGrid read_grid(const Transfer& t, TransferModules& m, bool)
{
    NamedModule& file = m.part("DEM");
    usgsdem::Dem dem;
    try {
        dem = usgsdem::read_usgs_dem(file.bytes.view());
    } catch (const Failure& f) {
        throw of_the_file(t, f);
    }
    file.bytes = ModuleBytes();
    m.heights = dem.heights;
    return usgsdem::placed_grid(dem);
}

// The A record and the first profile's start alone: of a file its first
// bytes (the first few kilobytes of a gzip, inflated; all of it where they
// do not hold them, as a gzip that inflates little may not); of an
// archive's member the whole member, which the archive's reading gives.
GeoreferencedGrid read_placement(const Transfer& t, TransferModules& m)
{
    auto framed = [&](std::string_view start) {
        try {
            return usgsdem::framed_grid(start);
        } catch (const Failure& f) {
            throw of_the_file(t, f);
        }
    };
    if (!t.archive) {
        const std::string head = read_file_start(t.file("DEM"), usgsdem::usgs_dem_frame_bytes);
        if (!gzip(head))
            return framed(head);
        try {
            return framed(gunzipped(read_file_start(t.file("DEM"), std::size_t{1} << 16),
                                    usgsdem::usgs_dem_frame_bytes, false));
        } catch (const Failure&) {
            // the whole file read below says why, or places it
        }
    }
    read_modules(t, true, m);
    const std::string start(m.part("DEM").bytes.view().substr(0, usgsdem::usgs_dem_frame_bytes));
    m.part("DEM").bytes = ModuleBytes();
    return framed(start);
}

} // namespace

const InputFormat usgs_dem_input{
    {"DEM"},
    "DEM",
    no_part_places,
    begins_one,
    nullptr,
    nullptr,
    from_file,
    why_not,
    nullptr,
    nullptr,
    in_archive,
    as_read,
    read_grid,
    read_placement,
    true,
};
