// Finding a transfer's layer-definition and cell-values modules: in a folder,
// through the transfer's catalogue module, from any one of its module files,
// or among the members of an archive: a tar archive as USGS delivers
// transfers (1107.DEM.SDTS.TAR.GZ), or any other the archive library reads.
#include "cli/command_line.h"
#include "output/formats.h"
#include "platform/file_names.h"
#include "sdts/iso8211.h"
#include "sdts/sdts_transfer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#if defined(QUORVEL_ARCHIVES)
#include <archive.h>
#include <archive_entry.h>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#endif

namespace fs = std::filesystem;
using failure = Failure;

namespace {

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

// A catalogue module is a few kilobytes; a larger file is not one.
constexpr std::size_t largest_catalogue = largest_small_module;

std::string catalogue_too_large(const std::string& name)
{
    return name + " is larger than any catalogue module (1 MiB)";
}

// The first `limit` bytes of the file `path`, or all of it if shorter.
std::string read_file_start(const std::string& path, std::size_t limit)
{
    errno = 0;
    std::ifstream in(path_of(path), std::ios::binary);
    if (!in)
        throw failure(path + ": " + (errno ? std::strerror(errno) : "it cannot be read"));
    // As much as the file holds, not the whole limit: a catalogue is a few
    // kilobytes, and a batch reads thousands.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    std::string bytes(size > 0 ? std::min(limit, static_cast<std::size_t>(size)) : limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// ---- The catalogue module ----
//
// Its DDR describes the field CATD, whose subfields (MODN!RCID!NAME!TYPE!
// FILE!...) name in each data record a module (NAME: LDEF, CEL0, ...) and
// the file holding it (FILE).

// The module files the catalogue names, by module name in upper case.
std::vector<std::pair<std::string, std::string>> read_catalogue(const std::string& bytes, const std::string& name)
{
    const failure not_a_catalogue(name + ": not a catalogue module this program can read");
    std::unique_ptr<iso8211::Module> module;
    try {
        module = std::make_unique<iso8211::Module>(bytes, name);
    } catch (const Failure&) {
        throw not_a_catalogue;
    }
    const iso8211::FieldDefinition* catd = module->definition("CATD");
    auto has = [catd](const char* label) {
        return std::any_of(catd->subfields.begin(), catd->subfields.end(),
                           [label](const iso8211::SubfieldDefinition& s) { return s.label == label; });
    };
    if (!catd || !has("NAME") || !has("FILE"))
        throw not_a_catalogue;
    std::vector<std::pair<std::string, std::string>> modules;
    iso8211::Record record;
    for (;;) {
        try {
            if (!module->next(record))
                break;
            const iso8211::Field* field = record.find("CATD");
            if (!field)
                continue;
            std::string module_name(module->text(record, *field, "NAME"));
            for (char& c : module_name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            modules.emplace_back(module_name, std::string(module->text(record, *field, "FILE")));
        } catch (const Failure&) {
            throw failure(name + ": the catalogue module is damaged after " + std::to_string(modules.size()) +
                          " records");
        }
    }
    return modules;
}

// ---- Choosing the two modules among a transfer's files ----

// The files of a transfer by name: a folder's regular files, or an archive's
// members' base names.
using Listing = std::vector<std::string>;

std::string join_two(const std::vector<std::string>& names)
{
    return names[0] + " and " + names[1];
}

std::vector<std::string> ending_in(const Listing& files, const std::string& tail)
{
    std::vector<std::string> found;
    for (const std::string& f : files)
        if (ends_with_nocase(f, tail))
            found.push_back(f);
    return found;
}

// The one file whose name is `wanted` but for case.
std::string matching(const Listing& files, const std::string& wanted, const std::string& catalogue)
{
    std::vector<std::string> found;
    for (const std::string& f : files)
        if (lower_case(base_name(f)) == lower_case(wanted))
            found.push_back(f);
    if (found.empty())
        throw failure(catalogue + " names " + wanted + ", which is not in the transfer");
    if (found.size() > 1)
        throw failure("two files stand for " + wanted + ": " + join_two(found));
    return found[0];
}

std::string the_one(const Listing& files, const std::string& tail, const char* what)
{
    std::vector<std::string> found = ending_in(files, tail);
    if (found.empty())
        throw failure(std::string("no ") + what + " (a file whose name ends in " + tail + ")");
    if (found.size() > 1)
        throw failure(std::string("two ") + what + "s, " + join_two(found));
    return found[0];
}

// The modules that place a grid on the Earth, for the sidecars.
const char* const spatial_modules[] = {"IREF", "XREF", "RSDF", "IDEN"};

// The modules' names among `files`: as the catalogue names them, or, in a
// transfer without one, the one file of each ending. The schema (DDSH) may
// be missing: a 30 m transfer's samples are BI16 in metres without it.
void choose_modules(const Listing& files, const std::string* catalogue_bytes, const std::string& catalogue_name,
                    Transfer& t)
{
    if (!catalogue_bytes) {
        t.ldef = the_one(files, "ldef.ddf", "layer-definition module");
        t.cel0 = the_one(files, "cel0.ddf", "cell-values module");
        std::vector<std::string> schemas = ending_in(files, "ddsh.ddf");
        t.ddsh = schemas.size() == 1 ? schemas[0] : "";
        for (const char* module : spatial_modules) {
            std::vector<std::string> found = ending_in(files, lower_case(module) + ".ddf");
            if (found.size() == 1)
                t.spatial[module] = found[0];
        }
        return;
    }
    std::string ldef_file, cel0_file, ddsh_file;
    for (const auto& [module, file] : read_catalogue(*catalogue_bytes, catalogue_name)) {
        for (auto [wanted, into] : {std::pair{"LDEF", &ldef_file}, std::pair{"CEL0", &cel0_file},
                                    std::pair{"DDSH", &ddsh_file}})
            if (module == wanted && into->empty())
                *into = file;
        // The modules a sidecar needs, where the transfer holds them.
        for (const char* wanted : spatial_modules)
            if (module == wanted && !t.spatial.count(module))
                try {
                    t.spatial[module] = matching(files, file, catalogue_name);
                } catch (const failure&) {
                }
    }
    for (const auto& [file, module] : {std::pair{&ldef_file, "LDEF"}, std::pair{&cel0_file, "CEL0"}})
        if (file->empty())
            throw failure(catalogue_name + " names no " + module + " module");
    t.ldef = matching(files, ldef_file, catalogue_name);
    t.cel0 = matching(files, cel0_file, catalogue_name);
    t.ddsh = ddsh_file.empty() ? "" : matching(files, ddsh_file, catalogue_name);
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

// ---- Archives ----

// The magic numbers of the compressions tar archives travel in, of tar
// itself and of the other archives transfers are passed on in: enough to
// tell an archive from a module where no archive library is at hand.
bool looks_like_archive(const std::string& head)
{
    static const std::string magics[] = {
        std::string("\x1f\x8b", 2),         std::string("\x1f\x9d", 2), "BZh",
        std::string("\xfd" "7zXZ\0", 6),    std::string("\x28\xb5\x2f\xfd", 4),
        std::string("\x04\x22\x4d\x18", 4), "LZIP", std::string("\x5d\0\0", 3),
        "PK\x03\x04",                      "PK\x05\x06", "7z\xbc\xaf\x27\x1c", "Rar!\x1a\x07",
    };
    for (const std::string& m : magics)
        if (head.compare(0, m.size(), m) == 0)
            return true;
    return head.size() >= 262 && head.compare(257, 5, "ustar") == 0;
}

#if defined(QUORVEL_ARCHIVES)
// The archive library, loaded when the first archive is opened, so that a
// run of the dialogue never pays for loading it and its own libraries.
struct ArchiveLibrary {
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_support_filter_all) support_filter_all = nullptr;
    // Every format the library reads but mtree and raw: an mtree file is a
    // text that names files of this machine, which the library would open
    // and read as its members; "raw" takes any file for a one-member archive.
    std::vector<decltype(&archive_read_support_format_tar)> support_formats;
    decltype(&archive_read_open_filename) open_filename = nullptr;
    decltype(&archive_read_next_header) next_header = nullptr;
    decltype(&archive_read_data) read_data = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_format) format = nullptr;
    decltype(&archive_filter_count) filter_count = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_size) entry_size = nullptr;
    decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
    bool loaded = false;
};

// The formats' support functions the library has; tar and zip it must.
bool formats_found(void* handle, std::vector<decltype(&archive_read_support_format_tar)>& into)
{
    for (const char* format : {"tar", "zip", "7zip", "ar", "cab", "cpio", "empty", "iso9660", "lha", "rar", "rar5",
                               "warc", "xar"}) {
        void* found = dlsym(handle, ("archive_read_support_format_" + std::string(format)).c_str());
        if (found)
            into.push_back(reinterpret_cast<decltype(&archive_read_support_format_tar)>(found));
        else if (std::string_view(format) == "tar" || std::string_view(format) == "zip")
            return false;
    }
    return true;
}

const ArchiveLibrary& archive_library()
{
    static ArchiveLibrary library;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        auto find = [handle](auto& into, const char* name) {
            into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(dlsym(handle, name));
            return into != nullptr;
        };
        library.loaded = find(library.read_new, "archive_read_new") &&
                         find(library.support_filter_all, "archive_read_support_filter_all") &&
                         formats_found(handle, library.support_formats) &&
                         find(library.open_filename, "archive_read_open_filename") &&
                         find(library.next_header, "archive_read_next_header") &&
                         find(library.read_data, "archive_read_data") &&
                         find(library.read_free, "archive_read_free") &&
                         find(library.error_string, "archive_error_string") &&
                         find(library.format, "archive_format") &&
                         find(library.filter_count, "archive_filter_count") &&
                         find(library.entry_pathname, "archive_entry_pathname") &&
                         find(library.entry_hardlink, "archive_entry_hardlink") &&
                         find(library.entry_filetype, "archive_entry_filetype") &&
                         find(library.entry_size, "archive_entry_size") &&
                         find(library.entry_size_is_set, "archive_entry_size_is_set");
    });
    return library;
}

// The largest members read into memory, as the largest module files.
constexpr std::size_t largest_small_member = largest_small_module;
constexpr std::size_t largest_member = largest_cell_values;

// The memory the conversions under way hold for archive members, in all: a
// conversion waits until its share fits (or nothing else is held), so that
// many jobs reading large members at once cannot exhaust the machine.
constexpr std::size_t member_memory_bound = std::size_t{512} << 20;
std::mutex member_memory_lock;
std::condition_variable member_memory_freed;
std::size_t member_memory_held = 0;

std::size_t take_member_memory(std::size_t bytes)
{
    std::unique_lock<std::mutex> hold(member_memory_lock);
    member_memory_freed.wait(hold, [&] {
        return member_memory_held == 0 || member_memory_held + bytes <= member_memory_bound;
    });
    member_memory_held += bytes;
    return bytes;
}

void give_back_member_memory(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> hold(member_memory_lock);
        member_memory_held -= bytes;
    }
    member_memory_freed.notify_all();
}

// One member as visit() sees it: its name in the archive (folder parts and
// all: the key it is known by, never a path on this machine), the member it
// is a hard link to ("" for none: a tar archive stores a file's second name
// as a link to the first, with no bytes of its own), and its size as the
// archive's header gives it (when it does).
struct Member {
    std::string name, link;
    bool size_known = false;
    std::size_t size = 0;
};

// Why the library stopped reading: the words its decompressors and readers
// use when the input ends in the middle of a stream, or another damage.
failure archive_trouble(const ArchiveLibrary& lib, struct archive* a)
{
    const char* said = lib.error_string(a);
    std::string why = said ? said : "it cannot be read";
    // Some of the library's messages end in a newline: the line is ours.
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back())))
        why.pop_back();
    for (const char* ended : {"runcated", "No progress is possible", "decompression failed (-5)"})
        if (why.find(ended) != std::string::npos)
            return failure("the archive ends early (an incomplete download?)");
    if (why.find("assphrase") != std::string::npos || why.find("ncrypt") != std::string::npos)
        return failure("the archive is encrypted; unpack it with its passphrase first");
    return failure("the archive is damaged: " + why);
}

// More members than any transfer has (eighteen modules, a few documents):
// an archive of many more is refused before they are all listed, each
// member's name costing memory.
constexpr std::size_t most_members = 10000;

// Reads the archive `path` member by member, in any format and compression
// the library reads; `visit(member, read)` is called for each regular file
// and each hard link, and may call read(limit) for the member's bytes, which
// refuses a member larger than `limit` from its header, before reading it,
// and in any case stops reading at the limit (read(limit, true): a
// catalogue module's, refused as one). False when the file is not an
// archive.
template <class Visit>
bool each_member(const std::string& path, Visit visit)
{
    const ArchiveLibrary& lib = archive_library();
    struct archive* a = lib.read_new();
    if (!a)
        throw std::bad_alloc();
    struct Free {
        const ArchiveLibrary& lib;
        struct archive* a;
        ~Free() { lib.read_free(a); }
    } free_it{lib, a};
    lib.support_filter_all(a);
    for (auto support : lib.support_formats)
        support(a);
    // Opening reads the start and names the compression and the format.
    if (lib.open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
        failure trouble = archive_trouble(lib, a);
        if (std::string_view(trouble.what()).find("ends early") != std::string_view::npos || lib.format(a) != 0)
            throw trouble;
        if (lib.filter_count(a) > 1) // a compression ("none" is the first filter)
            throw failure("a compressed file, but not of an archive");
        // A compression's or an archive's magic number, and the library could
        // not start reading it: damaged where it starts.
        if (looks_like_archive(read_file_start(path, 512)))
            throw trouble;
        return false;
    }
    archive_entry* entry = nullptr;
    int status;
    std::size_t members = 0;
    while ((status = lib.next_header(a, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        if (++members > most_members)
            throw failure("the archive holds more members than any transfer has (" + std::to_string(most_members) +
                          " at most)");
        const char* hardlink = lib.entry_hardlink(entry);
        if (lib.entry_filetype(entry) != AE_IFREG && !hardlink)
            continue;
        const char* pathname = lib.entry_pathname(entry);
        Member member{pathname ? pathname : "", hardlink ? hardlink : "", lib.entry_size_is_set(entry) != 0, 0};
        if (is_desktop_clutter(member.name))
            continue;
        if (member.size_known)
            member.size = static_cast<std::size_t>(std::max<la_int64_t>(lib.entry_size(entry), 0));
        auto read = [&](std::size_t limit, bool catalogue = false) {
            const failure too_large(catalogue ? catalogue_too_large(member.name)
                                              : member.name + " in the archive is larger than any module of its kind (" +
                                                    std::to_string(limit) + " bytes at most)");
            if (member.size_known && member.size > limit)
                throw too_large;
            // Never past the size the header gives: a member that inflates
            // to more (a zip whose header understates it, a WARC record
            // handed over with bytes past its Content-Length) is read no
            // further, so that what is held is what was counted.
            const std::size_t most = member.size_known ? member.size : limit;
            std::string bytes;
            bytes.reserve(member.size_known ? member.size : 0);
            char block[1 << 16];
            while (bytes.size() < most || !member.size_known) {
                const std::size_t want = member.size_known ? std::min(sizeof block, most - bytes.size()) : sizeof block;
                const la_ssize_t n = lib.read_data(a, block, want);
                if (n == 0)
                    break;
                if (n < 0)
                    throw archive_trouble(lib, a);
                if (static_cast<std::size_t>(n) > limit - bytes.size())
                    throw too_large;
                bytes.append(block, static_cast<std::size_t>(n));
            }
            // What follows is read and dropped, so the library can go on
            // to the next member (its WARC reader cannot skip from inside a
            // record), but only a little: more is a member that lies.
            std::size_t beyond = 0;
            for (la_ssize_t n; member.size_known && (n = lib.read_data(a, block, sizeof block)) != 0;) {
                if (n < 0)
                    throw archive_trouble(lib, a);
                if ((beyond += static_cast<std::size_t>(n)) > sizeof block)
                    throw failure("the archive is damaged: " + member.name + " holds more than the " +
                                  std::to_string(member.size) + " bytes its header gives");
            }
            return bytes;
        };
        visit(member, read);
    }
    if (status != ARCHIVE_EOF)
        throw archive_trouble(lib, a);
    return true;
}

// A catalogue module read from the archive: the member `name`, or the
// member it is a hard link to.
std::string archive_catalogue(const std::string& source, const std::string& name, const std::string& link)
{
    std::string bytes;
    bool found = false;
    each_member(source, [&](const Member& member, auto read) {
        if (!found && member.name == (link.empty() ? name : link) && member.link.empty()) {
            bytes = read(largest_catalogue, true);
            found = true;
        }
    });
    if (!found)
        throw failure(name + " in the archive is a hard link to " + link + ", which is not in the archive");
    return bytes;
}

// An archive transfer's modules by their member names; false when the file
// is not an archive. A second catalogue module is refused before it is
// read. A module that is a hard link is read from the member it links to.
bool find_in_archive(const std::string& source, Transfer& t)
{
    Listing members;
    std::map<std::string, std::string> links; // a hard link's name: the member it links to
    std::string catalogue, catalogue_bytes;
    bool archive = each_member(source, [&](const Member& member, auto read) {
        members.push_back(member.name);
        if (!member.link.empty())
            links[member.name] = member.link;
        if (!ends_with_nocase(member.name, "catd.ddf"))
            return;
        if (!catalogue.empty())
            throw failure("two catalogue modules, " + catalogue + " and " + member.name);
        catalogue = member.name;
        if (member.link.empty())
            catalogue_bytes = read(largest_catalogue, true);
    });
    if (!archive)
        return false;
    if (links.count(catalogue))
        catalogue_bytes = archive_catalogue(source, catalogue, links[catalogue]);
    t.archive = true;
    t.catalogue = catalogue;
    choose_modules(members, catalogue.empty() ? nullptr : &catalogue_bytes, catalogue, t);
    t.stem = image_stem(t.ldef, t.cel0, source);
    auto linked = [&](std::string& name) {
        auto link = links.find(name);
        if (link == links.end())
            return;
        if (std::find(members.begin(), members.end(), link->second) == members.end() || links.count(link->second))
            throw failure(name + " in the archive is a hard link to " + link->second +
                          ", which is not in the archive");
        name = link->second;
    };
    for (std::string* name : {&t.ldef, &t.cel0, &t.ddsh})
        linked(*name);
    for (auto& [module, name] : t.spatial)
        linked(name);
    return true;
}
#endif

} // namespace

std::string lower_case(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with_nocase(const std::string& name, const std::string& tail)
{
    return name.size() >= tail.size() && lower_case(name.substr(name.size() - tail.size())) == tail;
}

bool reads_archives()
{
#if defined(QUORVEL_ARCHIVES)
    return archive_library().loaded;
#else
    return false;
#endif
}

namespace {

// What a TRANSFER may be, for a name that is none of them.
const char not_a_transfer[] =
    "not a transfer (a TRANSFER is a folder of a transfer's modules, one of its module files, or an archive of it)";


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
    } else if (fs::is_regular_file(status)) {
        const std::string head = read_file_start(source, largest_catalogue + 1);
        const std::string own_name = name_of(path.filename());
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
                if (find_in_archive(source, t))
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

ArchiveModules::~ArchiveModules()
{
#if defined(QUORVEL_ARCHIVES)
    if (held > 0) {
        files.clear();
        give_back_member_memory(held);
    }
#endif
}

void read_archive_modules(const Transfer& t, ArchiveModules& into)
{
#if defined(QUORVEL_ARCHIVES)
    each_member(t.source, [&](const Member& member, auto read) {
        bool spatial = false;
        for (const auto& [module, file] : t.spatial)
            spatial = spatial || member.name == file;
        if (member.name != t.ldef && member.name != t.cel0 && member.name != t.ddsh && !spatial)
            return;
        if (member.name != t.cel0) {
            into.files[member.name] = read(largest_small_member);
            return;
        }
        // Only the cell-values module counts against the bound: a conversion
        // never waits while it holds a share, so none waits forever.
        if (member.size_known && member.size > largest_member)
            read(largest_member); // refused from its header
        into.held += take_member_memory(member.size_known ? member.size : largest_member);
        into.files[member.name] = read(largest_member);
    });
#endif
    for (const std::string* name : {&t.ldef, &t.cel0, &t.ddsh})
        if (!name->empty() && !into.files.count(*name))
            throw failure(*name + " is no longer in the archive");
}
