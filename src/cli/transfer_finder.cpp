// Finding a transfer's layer-definition and cell-values modules: in a folder,
// through the transfer's catalogue module, from any one of its module files,
// or among the members of an archive (archive.cpp); the catalogue and the
// choice of the modules are catalogue.cpp's.
#include "cli/command_line.h"
#include "cli/transfer_files.h"
#include "output/formats.h"
#include "platform/file_names.h"
#include "sdts/iso8211.h"
#include "sdts/sdts_transfer.h"
#include "usgsdem/usgs_dem.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using failure = Failure;

// A member's name without any folder part: the key it is known by, never a
// path on this machine (a member may be named ../x or /etc/x).
std::string base_name(const std::string& member)
{
    std::size_t slash = member.find_last_of("/\\");
    return slash == std::string::npos ? member : member.substr(slash + 1);
}

// What a desktop leaves beside a download and inside the archives it makes:
// macOS's AppleDouble files (._1107CATD.DDF, beside every file on a FAT
// stick) and their __MACOSX/ folder in a zip, .DS_Store, Windows' Thumbs.db
// and desktop.ini. None is a module, whatever its name ends in.
bool is_desktop_clutter(const std::string& member)
{
    const std::string name = base_name(member), lower = lower_case(name);
    if (name.compare(0, 2, "._") == 0 || lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini")
        return true;
    const std::string path = "/" + member;
    return path.find("/__MACOSX/") != std::string::npos;
}

std::string catalogue_too_large(const std::string& name)
{
    return name + " is larger than any catalogue module (1 MiB)";
}

// The image's name: what the two modules' names share at their start
// (1107LDEF.DDF and 1107CEL0.DDF: 1107), or else (nothing shared, or a
// control character in it) the transfer's own name up to its first dot, its
// control characters turned into _.
std::string image_stem(const std::string& ldef, const std::string& cel0, const std::string& source)
{
    const std::string a = base_name(ldef), b = base_name(cel0);
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && std::tolower(static_cast<unsigned char>(a[n])) ==
                                                std::tolower(static_cast<unsigned char>(b[n])))
        ++n;
    std::string stem = b.substr(0, n);
    auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    if (stem.empty() || stem == "." || stem == ".." || std::any_of(stem.begin(), stem.end(), is_control)) {
        std::string own = name_of(path_of(source).lexically_normal().filename());
        if (own.empty())
            own = name_of(fs::absolute(path_of(source)).lexically_normal().parent_path().filename());
        stem = own.substr(0, own.find('.'));
        // No image is named with a control character.
        std::replace_if(stem.begin(), stem.end(), is_control, '_');
    }
    return stem.empty() ? "transfer" : stem;
}

std::string gunzipped(std::string_view gzip, std::size_t limit, bool whole)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw failure("not enough memory to read the gzip");
    std::string out;
    char block[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(gzip.size(), UINT32_MAX));
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof block;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
        if (out.size() > limit) {
            inflateEnd(&z);
            if (!whole)
                return out.substr(0, limit);
            throw failure("the gzip holds more than any USGS DEM (" + std::to_string(limit) + " bytes at most)");
        }
        if (status == Z_BUF_ERROR && z.avail_in == 0 && !whole)
            break; // the start of a file read for its first bytes
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END && (whole || status != Z_BUF_ERROR))
        throw failure(std::string("the gzip is damaged: ") + (z.msg ? z.msg : "it ends early"));
    return out;
}

// A DEM's image is named by its file's name up to the .dem or .dem.gz (or
// .gz) it ends in: 1107.dem, 1107.dem.gz: 1107.
std::string dem_stem(const std::string& name)
{
    std::string stem = base_name(name);
    for (const char* tail : {".gz", ".dem"})
        if (stem.size() > std::strlen(tail) && ends_with_nocase(stem, tail))
            stem.resize(stem.size() - std::strlen(tail));
    auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    std::replace_if(stem.begin(), stem.end(), is_control, '_');
    return stem.empty() || stem == "." || stem == ".." ? "dem" : stem;
}

namespace {

Listing folder_listing(const fs::path& folder)
{
    Listing files;
    std::error_code unreadable;
    for (const auto& entry : fs::directory_iterator(folder, unreadable)) {
        std::error_code not_regular;
        if (entry.is_regular_file(not_regular) && !is_desktop_clutter(name_of(entry.path().filename())))
            files.push_back(name_of(entry.path().filename()));
    }
    if (unreadable)
        throw failure("the folder cannot be read: " + unreadable.message());
    std::sort(files.begin(), files.end()); // messages that name two files name them in one order
    return files;
}

} // namespace

namespace {

// What a TRANSFER may be, for a name that is none of them.
const char not_a_transfer[] =
    "not a transfer (a TRANSFER is a folder of a transfer's modules, one of its module files, or an archive of it)";

const char not_a_usgs_dem[] = "not a USGS DEM (no A record where the file begins)";

// The name before the module's own: 1107 in 1107LDEF.DDF, which every
// module of that transfer starts with.
std::string transfer_prefix(const std::string& module_file)
{
    const std::size_t code = std::string("LDEF.DDF").size();
    return module_file.size() > code && ends_with_nocase(module_file, ".ddf")
               ? module_file.substr(0, module_file.size() - code)
               : std::string();
}

// The folder's catalogue module, if any, with its bytes. For a module file
// named as the transfer (`module_file`), the catalogue that names that file:
// a folder may hold several transfers.
std::string folder_catalogue(const fs::path& folder, const Listing& files, const std::string* module_file,
                             std::string& bytes)
{
    std::vector<std::string> catalogues = ending_in(files, "catd.ddf");
    std::map<std::string, std::string> read;
    auto bytes_of = [&](const std::string& catalogue) -> const std::string& {
        if (!read.count(catalogue)) {
            std::string& into = read[catalogue];
            into = read_file_start(name_of(folder / path_of(catalogue)), largest_catalogue + 1);
            if (into.size() > largest_catalogue)
                throw failure(catalogue_too_large(catalogue));
        }
        return read[catalogue];
    };
    if (module_file)
        std::erase_if(catalogues, [&](const std::string& catalogue) {
            try {
                const auto modules = read_catalogue(bytes_of(catalogue), catalogue);
                return std::none_of(modules.begin(), modules.end(), [&](const auto& module) {
                    return lower_case(module.second) == lower_case(*module_file);
                });
            } catch (const failure&) {
                return true; // a catalogue that cannot be read names nothing
            }
        });
    if (catalogues.size() > 1)
        throw failure("two catalogue modules, " + join_two(catalogues) + " (name one: " +
                      name_of(folder / path_of(catalogues[0])) + ")");
    if (catalogues.empty())
        return "";
    bytes = bytes_of(catalogues[0]);
    return catalogues[0];
}

// Whether the bytes start an ISO 8211 module that describes a catalogue's
// field CATD. Throws when they start no module.
bool defines_catalogue(const std::string& head, const std::string& name)
{
    const iso8211::Module module(head, name);
    return module.definition("CATD") != nullptr;
}

// How many transfers a folder that is none holds one level down (the
// parent of many downloads, given as one): its folders with a catalogue or
// layer-definition module, its archives and its USGS DEMs.
std::size_t transfers_within(const fs::path& folder, const Listing& files)
{
    std::size_t count = 0;
    for (const std::string& file : files) {
        const std::string head = read_file_start(name_of(folder / path_of(file)), 1024);
        if (looks_like_archive(head) || usgsdem::looks_like_usgs_dem(head))
            ++count;
    }
    std::error_code unreadable;
    for (const auto& entry : fs::directory_iterator(folder, unreadable)) {
        std::error_code not_a_folder;
        if (!entry.is_directory(not_a_folder) || is_desktop_clutter(name_of(entry.path().filename())))
            continue;
        try {
            const Listing inside = folder_listing(entry.path());
            if (!ending_in(inside, "ldef.ddf").empty() || !ending_in(inside, "catd.ddf").empty())
                ++count;
        } catch (const failure&) {
            // a folder that cannot be read is no transfer found
        }
    }
    return count;
}

} // namespace

Transfer find_transfer(const std::string& source)
{
    Transfer t;
    t.source = source;
    std::error_code absent;
    const fs::path path = path_of(source);
    const fs::file_status status = fs::status(path, absent);
    // The folder holding the modules, and the catalogue module there, if any.
    fs::path folder;
    std::string catalogue, bytes;
    Listing files;
    if (fs::is_directory(status)) {
        folder = path;
        files = folder_listing(folder);
        catalogue = folder_catalogue(folder, files, nullptr, bytes);
        if (catalogue.empty() && ending_in(files, "ldef.ddf").empty())
            if (const std::size_t within = transfers_within(folder, files); within > 0)
                throw failure("a folder of " + std::to_string(within) + (within == 1 ? " transfer" : " transfers") +
                              ", not the modules of one; give " + name_of(folder / "*") + " to convert each");
    } else if (fs::is_regular_file(status)) {
        const std::string head = read_file_start(source, largest_catalogue + 1);
        const std::string own_name = name_of(path.filename());
        // A USGS DEM, plain or gzipped, is known by its A record, whatever
        // its name.
        if (usgsdem::looks_like_usgs_dem(head)) {
            t.usgs_dem = true;
        } else if (head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b') {
            try {
                t.usgs_dem = t.gzipped = usgsdem::looks_like_usgs_dem(gunzipped(head, 4096, false));
            } catch (const failure&) {
                // not a gzip this reads: the archive's reading says why
            }
        }
        if (t.usgs_dem) {
            t.cel0 = source;
            t.stem = dem_stem(own_name);
            return t;
        }
        folder = path.parent_path();
        std::optional<bool> catalogue_module;
        std::string not_a_module;
        try {
            catalogue_module = defines_catalogue(head, source);
        } catch (const failure& f) {
            not_a_module = f.what();
        }
        if (catalogue_module == true) {
            if (head.size() > largest_catalogue)
                throw failure("larger than any catalogue module (1 MiB)");
            files = folder_listing(folder.empty() ? fs::path(".") : folder);
            catalogue = own_name;
            bytes = head;
        } else if (catalogue_module == false) {
            // Another module of a transfer: the transfer in its folder that
            // the module belongs to, through the catalogue that names it or,
            // without one, among the files whose names start as its own.
            const std::string prefix = transfer_prefix(own_name);
            files = folder_listing(folder.empty() ? fs::path(".") : folder);
            catalogue = folder_catalogue(folder, files, &own_name, bytes);
            if (catalogue.empty())
                std::erase_if(files, [&](const std::string& f) {
                    return lower_case(f).compare(0, prefix.size(), lower_case(prefix)) != 0;
                });
        } else {
#if defined(QUORVEL_ARCHIVES)
            if (reads_archives()) {
                if (find_in_archive(source, head, t))
                    return t;
            } else if (looks_like_archive(head)) {
                throw failure("the archive library (libarchive.so.13) is not installed; unpack the archive first");
            }
#else
            if (looks_like_archive(head))
                throw failure("this build reads transfer folders; unpack the archive first");
#endif
            // The images and sidecars of an earlier run, which a batch over
            // a folder of its own images meets again.
            if (format_by_extension(own_name))
                throw failure("an image, not a transfer");
            for (const char* suffix : sidecar_endings())
                if (ends_with_nocase(own_name, suffix))
                    throw failure("an image's sidecar, not a transfer");
            // The module reader's reason ("NAME: why"), without the name
            // the batch shows before it.
            if (ends_with_nocase(own_name, ".ddf"))
                throw failure(not_a_module.compare(0, source.size() + 2, source + ": ") == 0
                                  ? not_a_module.substr(source.size() + 2)
                                  : not_a_module);
            if (ends_with_nocase(own_name, ".dem") || ends_with_nocase(own_name, ".dem.gz"))
                throw failure(not_a_usgs_dem);
            throw failure(not_a_transfer);
        }
    } else if (absent) {
        throw failure(absent.message());
    } else {
        throw failure(not_a_transfer);
    }
    choose_modules(files, catalogue.empty() ? nullptr : &bytes, catalogue, t);
    auto in_folder = [&folder](const std::string& file) { return name_of(folder / path_of(file)); };
    if (!catalogue.empty())
        t.catalogue = in_folder(catalogue);
    t.ldef = in_folder(t.ldef);
    t.cel0 = in_folder(t.cel0);
    if (!t.ddsh.empty())
        t.ddsh = in_folder(t.ddsh);
    for (auto& [module, file] : t.spatial)
        file = in_folder(file);
    t.stem = image_stem(t.ldef, t.cel0, source);
    return t;
}
