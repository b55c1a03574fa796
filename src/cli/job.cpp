// One transfer's conversion in a batch.
#include "cli/job.h"
#include "raster/grid/georeferenced_grid.h"
#include "output/formats.h"
#include "output/sidecars.h"
#include "platform/file_names.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// One file of an image's set: its name, what it is (for the messages) and
// its bytes.
struct OutputFile {
    std::string name;
    const char* what;
    std::function<bool(std::streambuf&)> write;
    std::function<void(const char*, std::size_t)> watch = {}; // shown the bytes as they go out
};

// An image's set written beside its names (the image first in `outputs`)
// into `c.files`, each file finished, its bytes put on the disk as `when`
// says; "" when it was, else why not, with nothing of it left.
std::string write_set(const std::vector<OutputFile>& outputs, int slot, OnDisk when, Converted& c)
{
    // Rows smaller than this are gathered here and go out in whole blocks;
    // a sidecar is a few hundred bytes.
    constexpr std::size_t block_bytes = std::size_t{1} << 18, text_bytes = std::size_t{1} << 12;
    std::vector<std::unique_ptr<char[]>> buffers;
    c.files.clear();
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::size_t size = k == 0 ? block_bytes : text_bytes;
        buffers.emplace_back(new char[size]);
        c.files.push_back(std::make_unique<ImageFile>(slot + static_cast<int>(k)));
        std::string why;
        // The image through a link at its name, as it always was; a
        // sidecar in place of one.
        if (!c.files[k]->open(outputs[k].name, buffers[k].get(), size, why, k == 0)) {
            c.files.clear();
            return "cannot open " + outputs[k].name + " as the output file: " + why;
        }
        c.files[k]->write_back_as_written(when != OnDisk::whenever);
        if (outputs[k].watch)
            c.files[k]->watch_bytes(outputs[k].watch);
        c.names.push_back(outputs[k].name);
        c.whats.push_back(outputs[k].what);
    }
    // A file written through a link may be on another file system than the
    // output folder's, which a group's flush covers: the set flushes its own.
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (when == OnDisk::soon && c.files[k]->target() != outputs[k].name)
            when = OnDisk::now;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const bool written = outputs[k].write(*c.files[k]->bytes());
        const bool finished = c.files[k]->finish(when);
        const int cause = finished ? 0 : errno;
        if (!finished || !written) {
            std::string why = write_failure(outputs[k].name, *c.files[k], cause, outputs[k].what);
            c.files.clear();
            return why;
        }
    }
    c.flushed = when != OnDisk::soon;
    return "";
}

// "1,234": thousands apart, as the clamping line shows them.
std::string with_separators(std::size_t n)
{
    std::string digits = std::to_string(n), shown;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            shown += ',';
        shown += digits[i];
    }
    return shown;
}

// Whether the file `name` holds exactly `text` (a sidecar this run would
// write again).
bool holds_exactly(const std::string& name, const std::string& text)
{
    std::error_code absent;
    if (fs::file_size(path_of(name), absent) != text.size() || absent)
        return false;
    std::ifstream in(path_of(name), std::ios::binary);
    std::string bytes(text.size(), '\0');
    return in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == text;
}

// Whether the PAM sidecar `name` holds `text` but for the image it names,
// and the image in place, `image`, is that one: its size, then the CRC-32
// of its bytes. An image left beside sidecars written for another (a run
// ended between their renames) is not.
bool describes_image_in_place(const std::string& name, const std::string& text, const std::string& image)
{
    std::error_code absent;
    const std::uintmax_t size = fs::file_size(path_of(name), absent);
    if (absent || size < text.size() || size > text.size() + 256)
        return false;
    std::ifstream in(path_of(name), std::ios::binary);
    std::string held(static_cast<std::size_t>(size), '\0'), rest;
    if (!in.read(held.data(), static_cast<std::streamsize>(held.size())))
        return false;
    const std::optional<ImageIdentity> named = image_named(held, rest);
    if (!named || rest != text || fs::file_size(path_of(image), absent) != named->size || absent)
        return false;
    std::ifstream bytes(path_of(image), std::ios::binary);
    std::vector<char> block(std::size_t{1} << 18);
    ImageIdentity found;
    while (bytes) {
        bytes.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(bytes.gcount());
        found.size += got;
        found.crc = static_cast<std::uint32_t>(crc32_z(found.crc, reinterpret_cast<const Bytef*>(block.data()), got));
    }
    return bytes.eof() && found == *named;
}

// Whether a name is there (a file, or a link, even one that leads nowhere).
bool is_there(const std::string& name)
{
    std::error_code absent;
    return fs::exists(fs::symlink_status(path_of(name), absent));
}

} // namespace

void read_modules(const Transfer& t, bool with_placing, TransferModules& m, bool with_heights)
{
    const InputFormat& format = *t.format;
    for (const std::string& part : format.parts)
        if (const std::string& file = t.file(part); !file.empty() && (with_placing || !format.placing_part(part)))
            m.part(part).name = file;
    if (t.archive) {
        read_archive_modules(t, m.members, with_heights);
        // Hard links make one member stand for several files: it is copied
        // for all but the last.
        std::map<std::string, int> uses;
        for (const auto& [part, one] : m.parts)
            ++uses[one.name];
        for (auto& [part, one] : m.parts) {
            std::string& bytes = m.members.files[one.name];
            one.bytes = ModuleBytes(--uses[one.name] == 0 ? std::move(bytes) : std::string(bytes));
        }
    } else {
        for (const std::string& part : format.parts) {
            auto named = m.parts.find(part);
            if (named == m.parts.end())
                continue;
            if (part != format.heights_part)
                named->second.bytes = read_module_file(named->second.name, largest_small_module);
            else if (with_heights)
                named->second.bytes = read_module_file(named->second.name, largest_cell_values, m.threads);
        }
    }
    if (format.as_read)
        format.as_read(m);
}

GeoreferencedGrid read_grid(const Transfer& t, TransferModules& m, bool placing)
{
    return t.format->read_grid(t, m, placing);
}

// The set of `c` renamed into place as one (see commit_together); "" when
// it was, else why not.
std::string commit_set(Converted& c)
{
    std::vector<ImageFile*> set;
    for (auto& f : c.files)
        set.push_back(f.get());
    std::size_t failed = 0;
    std::string why;
    if (!commit_together(set.data(), set.size(), failed, c.stale))
        why = write_failure(c.names[failed], *c.files[failed], errno, c.whats[failed]);
    c.files.clear();
    return why;
}

// The transfer's grid read by name, then its image (and with -g its
// sidecars) written beside the names and committed together. `range`: the
// map's, null for the transfer's own extremes; see job.h.
Converted convert_transfer(const Transfer& t, const std::string& image, int slot, const Options& options,
                           const HeightRange* range, int jobs, OnDisk when)
{
    TransferModules m;
    const Format& format = format_of(options.format);
    const bool placing = options.georef || format.placed_inside || format.kind == FormatKind::picture;
    // The processors the run's jobs leave, for a large heights file's
    // reading, a large grid's rows and a large PNG's or a GeoTIFF's deflate.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::max(1u, processors / static_cast<unsigned>(std::max(1, jobs)));
    m.threads = threads;
    read_modules(t, placing, m);
    const GeoreferencedGrid placed = read_grid(t, m, placing);
    Converted c = write_placed(placed, image, slot, options, range, threads, when);
    // An input whose row says so says why it cannot be placed even where
    // its image needs no place (a place its kind gives that no output keeps).
    if (t.format->unplaced_said && !placing && !placed.place.where && c.failure.empty() && !c.skipped)
        c.warnings.push_back("the image is not placed: " + placed.place.why_not);
    return c;
}

GeoreferencedGrid read_placement_only(const Transfer& t, TransferModules& m)
{
    return t.format->read_placement(t, m);
}

GeoreferencedGrid read_placed(const Transfer& t, TransferModules& m)
{
    read_modules(t, true, m);
    return read_grid(t, m, true);
}

Converted write_placed(const GeoreferencedGrid& placed, const std::string& image, int slot, const Options& options,
                       const HeightRange* range, unsigned threads, OnDisk when, const std::vector<char>* reached_tiles)
{
    Converted c;
    const Format& format = format_of(options.format);
    const bool placing = options.georef || format.placed_inside;
    const HeightGrid& grid = placed.grid;
    if ((grid.rows == 0 || grid.columns == 0) && !format.may_be_empty) {
        c.failure = "the grid has no cells (" + std::to_string(grid.rows) + " rows of " + std::to_string(grid.columns) +
                    " columns), and a " + format.name + " image holds at least one";
        return c;
    }
    // A transfer that cannot be placed gets its image and a line saying why
    // it has no sidecar, or why the image itself is not placed.
    const std::optional<Georeference>& where = placed.place.where;
    if (placing && !where)
        c.warnings.push_back((format.placed_inside ? "the image holds no georeference: "
                                                   : "no georeferencing sidecar was written: ") +
                             placed.place.why_not);
    if (format.kind == FormatKind::picture && !where)
        c.warnings.push_back("shaded as if its posts were 30 m apart, as nothing gives their spacing: " +
                             placed.place.why_not);
    // A heightmap's or a picture's own range, found once for the image and
    // its sidecar; nothing lies outside it, so nothing is clamped.
    const bool own_range = maps_own_range(format) && !range;
    const HeightRange own = own_range ? heights_of(grid).range : HeightRange{};
    const ImageRequest request{options.format, own_range ? &own : range, threads,
                               where ? &*where : nullptr,
                               relief_of(where ? &*where : nullptr, grid, options.z_factor), reached_tiles};
    std::size_t clamped = 0;
    // A sidecar is a text written whole; the PAM sidecar, first, names the
    // image as written, its bytes watched as they go out.
    std::vector<std::pair<std::string, std::string>> texts;
    if (where && options.georef) {
        const HeightRange& band = range ? *range : own;
        // Only a heightmap's values are heights a band's scale gives; a
        // preview's colours are none: its sidecar places it, and keeps the
        // range its colours span (a TGA's: a given range).
        const bool bands = format.kind == FormatKind::heightmap;
        if (format.sidecars & pam_sidecar_file)
            texts.emplace_back(aux_name(image), pam_sidecar(*where, bands ? &band : nullptr,
                                                            bands ? nullptr : request.range));
        if (format.sidecars & raw_header_file)
            texts.emplace_back(header_name(image), raw_header(grid.rows, grid.columns));
    }
    ImageIdentity written;
    std::vector<OutputFile> outputs{{image, "the image", [&](std::streambuf& out) {
                                         return write_image(grid, request, out, clamped);
                                     }}};
    if (!texts.empty())
        outputs[0].watch = [&written](const char* bytes, std::size_t count) {
            written.size += count;
            written.crc = static_cast<std::uint32_t>(
                crc32_z(written.crc, reinterpret_cast<const Bytef*>(bytes), count));
        };
    for (std::size_t k = 0; k < texts.size(); ++k)
        outputs.push_back({texts[k].first, "the sidecar", [&written, k, &text = texts[k].second](std::streambuf& out) {
                               const std::string bytes = k == 0 ? naming_the_image(text, written) : text;
                               return out.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) ==
                                      static_cast<std::streamsize>(bytes.size());
                           }});
    // An old image's sidecars that this set does not replace would place it,
    // or scale it, as the old one was: they go, as GIS removes a dataset's.
    std::vector<std::string> stale;
    for (const std::string& name : sidecar_names(image, options.format))
        if (std::none_of(texts.begin(), texts.end(), [&](const auto& x) { return x.first == name; }) && is_there(name))
            stale.push_back(name);
    // With --range=all a TGA's range is only in its sidecar: without one,
    // nothing says the image in place was mapped as this run maps.
    const bool range_checked = !options.range_of_all || !texts.empty();
    auto in_place = [&](std::size_t k) {
        return k == 0 ? describes_image_in_place(texts[k].first, texts[k].second, image)
                      : holds_exactly(texts[k].first, texts[k].second);
    };
    bool whole_set = options.no_clobber && range_checked && stale.empty() &&
                     image_is_whole(image, options.format, grid.rows, grid.columns);
    // The sidecars last: the first reads the image through.
    for (std::size_t k = texts.size(); whole_set && k-- > 0;)
        whole_set = in_place(k);
    if (whole_set) {
        c.skipped = true;
        return c;
    }
    c.failure = write_set(outputs, slot, when, c);
    if (!c.failure.empty())
        return c;
    c.stale = stale;
    if (clamped > 0)
        c.warnings.push_back(with_separators(clamped) + " samples outside the range " + options.range_text +
                             " were clamped");
    return c;
}
