// Inputs in archives: the archive library loaded when first needed, each
// member read through it and offered to the rows of the inputs, what the
// conversions hold of members bounded for the whole run.
#include "cli/inputs.h"
#include "cli/transfer_files.h"
#include "platform/failure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#if defined(QUORVEL_ARCHIVES)
#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <condition_variable>
#include "platform/file_names.h"
#include "platform/shared_library.h"
#include <filesystem>
#include <fstream>
#include <mutex>
#endif

using failure = Failure;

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
namespace {

// The archive library, loaded when the first archive is opened, so that a
// run of the dialogue never pays for loading it and its own libraries; or,
// where it is linked into the program (the Windows build), its functions.
struct ArchiveLibrary {
    decltype(&archive_read_new) read_new = nullptr;
    // The compressions read: all of them, or, linked, those that need no
    // library but zlib (the others it would hand to programs of the
    // machine's, which a Windows machine has not).
    std::vector<decltype(&archive_read_support_filter_all)> support_filters;
    // Every format the library reads but mtree and raw: an mtree file is a
    // text that names files of this machine, which the library would open
    // and read as its members; "raw" takes any file for a one-member archive.
    std::vector<decltype(&archive_read_support_format_tar)> support_formats;
    // The archive read through callbacks of ours instead, from the bytes
    // the finder has already read of it and then the file after them.
    decltype(&archive_read_set_callback_data) set_callback_data = nullptr;
    decltype(&archive_read_set_read_callback) set_read_callback = nullptr;
    decltype(&archive_read_set_skip_callback) set_skip_callback = nullptr;
    decltype(&archive_read_set_seek_callback) set_seek_callback = nullptr;
    decltype(&archive_read_open1) open1 = nullptr;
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

#if defined(QUORVEL_ARCHIVES_LINKED)
const ArchiveLibrary& archive_library()
{
    static const ArchiveLibrary library = [] {
        ArchiveLibrary l;
        l.read_new = archive_read_new;
        l.support_filters = {archive_read_support_filter_gzip, archive_read_support_filter_compress,
                             archive_read_support_filter_uu, archive_read_support_filter_rpm};
        l.support_formats = {archive_read_support_format_tar,   archive_read_support_format_zip,
                             archive_read_support_format_7zip,  archive_read_support_format_ar,
                             archive_read_support_format_cab,   archive_read_support_format_cpio,
                             archive_read_support_format_empty, archive_read_support_format_iso9660,
                             archive_read_support_format_lha,   archive_read_support_format_rar,
                             archive_read_support_format_rar5,  archive_read_support_format_warc,
                             archive_read_support_format_xar};
        l.set_callback_data = archive_read_set_callback_data;
        l.set_read_callback = archive_read_set_read_callback;
        l.set_skip_callback = archive_read_set_skip_callback;
        l.set_seek_callback = archive_read_set_seek_callback;
        l.open1 = archive_read_open1;
        l.next_header = archive_read_next_header;
        l.read_data = archive_read_data;
        l.read_free = archive_read_free;
        l.error_string = archive_error_string;
        l.format = archive_format;
        l.filter_count = archive_filter_count;
        l.entry_pathname = archive_entry_pathname;
        l.entry_hardlink = archive_entry_hardlink;
        l.entry_filetype = archive_entry_filetype;
        l.entry_size = archive_entry_size;
        l.entry_size_is_set = archive_entry_size_is_set;
        l.loaded = true;
        return l;
    }();
    return library;
}

// The compressions the linked library does not read, by their magic
// numbers: said by name, not taken for damage.
const char* compression_not_read(const std::string& head)
{
    static const struct {
        std::string magic;
        const char* name;
    } unread[] = {
        {"BZh", "bzip2"},
        {std::string("\xfd" "7zXZ\0", 6), "xz"},
        {std::string("\x28\xb5\x2f\xfd", 4), "zstd"},
        {std::string("\x04\x22\x4d\x18", 4), "lz4"},
        {"LZIP", "lzip"},
        {std::string("\x5d\0\0", 3), "lzma"},
    };
    for (const auto& u : unread)
        if (head.compare(0, u.magic.size(), u.magic) == 0)
            return u.name;
    return nullptr;
}
#else
// The formats' support functions the library has; tar and zip it must.
bool formats_found(void* handle, std::vector<decltype(&archive_read_support_format_tar)>& into)
{
    for (const char* format : {"tar", "zip", "7zip", "ar", "cab", "cpio", "empty", "iso9660", "lha", "rar", "rar5",
                               "warc", "xar"}) {
        void* found = shared_library_symbol(handle, ("archive_read_support_format_" + std::string(format)).c_str());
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
        void* handle = load_shared_library({"libarchive.so.13"});
        if (!handle)
            return;
        auto find = [handle](auto& into, const char* name) {
            return find_symbol(handle, name, into);
        };
        decltype(&archive_read_support_filter_all) all = nullptr;
        library.loaded = find(library.read_new, "archive_read_new") &&
                         find(all, "archive_read_support_filter_all") &&
                         formats_found(handle, library.support_formats) &&
                         find(library.set_callback_data, "archive_read_set_callback_data") &&
                         find(library.set_read_callback, "archive_read_set_read_callback") &&
                         find(library.set_skip_callback, "archive_read_set_skip_callback") &&
                         find(library.set_seek_callback, "archive_read_set_seek_callback") &&
                         find(library.open1, "archive_read_open1") &&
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
        library.support_filters = {all};
    });
    return library;
}

// Every compression is read where the library is loaded.
const char* compression_not_read(const std::string&)
{
    return nullptr;
}
#endif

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

// Members kept from an archive's finding for its conversion, in all: what
// fits below this is kept, never waited for; the rest is read again when it
// is converted. Apart from the conversions' bound, so that a conversion
// never waits for memory that members kept for later ones hold. Keeping
// saves little time and much memory (the README's speed section has the
// figures), so a batch keeps what 64 MiB holds, and a mosaic, read three
// times otherwise, the same.
constexpr std::size_t kept_memory_bound = std::size_t{64} << 20;
std::atomic<std::size_t> kept_memory_held{0};

bool take_kept_memory(std::size_t bytes)
{
    std::size_t held = kept_memory_held.load();
    do {
        if (held + bytes > kept_memory_bound)
            return false;
    } while (!kept_memory_held.compare_exchange_weak(held, held + bytes));
    return true;
}

void give_back_kept_memory(std::size_t bytes)
{
    kept_memory_held -= bytes;
}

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

// The archive's bytes as the library asks for them: first those the finder
// has already read from its start (`head`), then the file after them, so
// that each byte of the archive is read from the disk once. The file is
// opened by its name in the platform's own characters (UTF-16 on Windows).
class ArchiveSource {
public:
    ArchiveSource(const std::string& path, std::string_view head) : head(head)
    {
        file.open(path_of(path), std::ios::binary);
        if (file) {
            file.seekg(0, std::ios::end);
            size = file.tellg();
            file.seekg(0);
        }
    }

    void read_through(const ArchiveLibrary& lib, struct archive* a)
    {
        lib.set_callback_data(a, this);
        lib.set_read_callback(a, [](struct archive*, void* self, const void** buffer) {
            return static_cast<ArchiveSource*>(self)->next(buffer);
        });
        lib.set_skip_callback(a, [](struct archive*, void* self, la_int64_t request) -> la_int64_t {
            ArchiveSource& s = *static_cast<ArchiveSource*>(self);
            const la_int64_t from = s.at;
            s.at = std::max(from, std::min(from + request, s.size));
            return s.at - from;
        });
        lib.set_seek_callback(a, [](struct archive*, void* self, la_int64_t offset, int whence) -> la_int64_t {
            ArchiveSource& s = *static_cast<ArchiveSource*>(self);
            const la_int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.at : s.size;
            return s.place(from + offset);
        });
    }

private:
    la_ssize_t next(const void** buffer)
    {
        if (size < 0) // not opened, or of no size the system can tell
            return -1;
        if (at < static_cast<la_int64_t>(head.size())) {
            *buffer = head.data() + at;
            const la_int64_t n = static_cast<la_int64_t>(head.size()) - at;
            at += n;
            return static_cast<la_ssize_t>(n);
        }
        if (at >= size)
            return 0;
        if (file_at != at) {
            file.clear();
            file.seekg(at);
            file_at = at;
        }
        file.read(block, sizeof block);
        const std::streamsize n = file.gcount();
        if (n <= 0)
            return file.bad() ? -1 : 0;
        *buffer = block;
        at += n;
        file_at = at;
        return static_cast<la_ssize_t>(n);
    }

    // The place the next read starts from; negative where it is outside
    // the file.
    la_int64_t place(la_int64_t to)
    {
        if (to < 0 || to > size)
            return ARCHIVE_FATAL;
        return at = to;
    }

    std::string_view head;
    std::ifstream file;
    la_int64_t size = -1, at = 0, file_at = 0;
    char block[1 << 16];
};

// Reads the archive `path` member by member, in any format and compression
// the library reads; `visit(member, read)` is called for each regular file
// and each hard link, and may call read(limit) for the member's bytes, which
// refuses a member larger than `limit` from its header, before reading it,
// and in any case stops reading at the limit (read(limit, why): refused in
// the words `why` gives the member's name). False when the file is not an
// archive. `head`: the file's first bytes where they have been read (all
// of them in a file shorter than what was asked for), else empty.
template <class Visit>
bool each_member(const std::string& path, Visit visit, std::string_view head = {})
{
    const ArchiveLibrary& lib = archive_library();
    const auto source = std::make_unique<ArchiveSource>(path, head); // outlives the library's reading
    struct archive* a = lib.read_new();
    if (!a)
        throw std::bad_alloc();
    struct Free {
        const ArchiveLibrary& lib;
        struct archive* a;
        ~Free() { lib.read_free(a); }
    } free_it{lib, a};
    auto start = [&](std::size_t n) { return head.empty() ? read_file_start(path, n) : std::string(head.substr(0, n)); };
    if (const char* unread = compression_not_read(start(16)))
        throw failure(std::string("this archive is compressed with ") + unread +
                      ", which the Windows build does not read; unpack it first");
    for (auto support : lib.support_filters)
        support(a);
    for (auto support : lib.support_formats)
        support(a);
    // Opening reads the start and names the compression and the format.
    source->read_through(lib, a);
    if (lib.open1(a) != ARCHIVE_OK) {
        failure trouble = archive_trouble(lib, a);
        if (std::string_view(trouble.what()).find("ends early") != std::string_view::npos || lib.format(a) != 0)
            throw trouble;
        if (lib.filter_count(a) > 1) // a compression ("none" is the first filter)
            throw failure("a compressed file, but not of an archive");
        // A compression's or an archive's magic number, and the library could
        // not start reading it: damaged where it starts.
        if (looks_like_archive(start(512)))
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
        auto read = [&](std::size_t limit, std::string (*why)(const std::string&) = nullptr) {
            const failure too_large(why ? why(member.name)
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

// An index member read from the archive: the member `name`, or the member
// it is a hard link to.
std::string archive_index(const std::string& source, const std::string& name, const std::string& link,
                          std::string (*too_large)(const std::string&))
{
    std::string bytes;
    bool found = false;
    each_member(source, [&](const Member& member, auto read) {
        if (!found && member.name == (link.empty() ? name : link) && member.link.empty()) {
            bytes = read(largest_small_member, too_large);
            found = true;
        }
    });
    if (!found)
        throw failure(name + " in the archive is a hard link to " + link + ", which is not in the archive");
    return bytes;
}

} // namespace

// An archive input's files by their member names, through the rows of the
// inputs; false when the file is not an archive. A file that is a hard link
// is read from the member it links to. `head`: the file's first bytes,
// already read, which are not read again.
bool find_in_archive(const std::string& source, std::string_view head, Transfer& t)
{
    const std::vector<const InputFormat*>& formats = input_formats();
    const InputFormat* indexed = nullptr; // the row whose index the archive holds
    ArchiveFound found;
    auto kept = std::make_shared<KeptMembers>();
    bool keeping = true; // until a file kept by its name does not fit the bound
    const bool by_bytes = std::any_of(formats.begin(), formats.end(), [](const InputFormat* f) { return f->begins_one; });
    bool archive = each_member(source, [&](const Member& member, auto read) {
        found.members.push_back(member.name);
        if (!member.link.empty())
            found.links[member.name] = member.link;
        MemberUse use = MemberUse::other;
        const InputFormat* user = nullptr;
        for (const InputFormat* format : formats)
            if (format->member_use && use == MemberUse::other) {
                use = format->member_use(member.name, found);
                user = format;
            }
        // Every file a row knows by its name kept as it goes by, for the
        // conversion: which of them it needs is known only at the end.
        if (use == MemberUse::part && keeping && member.link.empty()) {
            keeping = member.size_known && take_kept_memory(member.size);
            if (keeping) {
                kept->held[member.name] = member.size;
                kept->files[member.name] = read(largest_member);
            }
        }
        // A member no row knows by its name is read for the rows that know
        // their inputs by their first bytes, and kept where one does.
        if (use == MemberUse::other && by_bytes && member.link.empty()) {
            const bool keep = keeping && member.size_known && take_kept_memory(member.size);
            std::string bytes = read(largest_member);
            bool known = false;
            for (const InputFormat* format : formats)
                if (format->begins_one && format->begins_one(bytes)) {
                    found.recognised[format].push_back(member.name);
                    known = true;
                    break;
                }
            if (known && keep) {
                kept->held[member.name] = member.size;
                kept->files[member.name] = std::move(bytes);
            } else if (keep) {
                give_back_kept_memory(member.size);
            }
            return;
        }
        if (use != MemberUse::index)
            return;
        found.index = member.name;
        indexed = user;
        if (member.link.empty())
            found.index_bytes = read(largest_small_member, user->index_too_large);
    }, head);
    if (!archive)
        return false;
    if (found.links.count(found.index))
        found.index_bytes = archive_index(source, found.index, found.links[found.index], indexed->index_too_large);
    t.archive = true;
    t.format = nullptr;
    for (const InputFormat* format : formats)
        if (format->in_archive(source, found, t, false)) {
            t.format = format;
            break;
        }
    if (!t.format) {
        formats.front()->in_archive(source, found, t, true);
        t.format = formats.front();
    }
    auto linked = [&](std::string& name) {
        auto link = found.links.find(name);
        if (link == found.links.end())
            return;
        if (std::find(found.members.begin(), found.members.end(), link->second) == found.members.end() ||
            found.links.count(link->second))
            throw failure(name + " in the archive is a hard link to " + link->second +
                          ", which is not in the archive");
        name = link->second;
    };
    for (const std::string& part : t.format->parts)
        if (auto file = t.files.find(part); file != t.files.end())
            linked(file->second);
    // The files the conversion reads, kept if every one of them was; the
    // others' share given back now.
    std::vector<std::string> needed;
    for (const auto& [part, name] : t.files)
        needed.push_back(name);
    const bool all_kept = std::all_of(needed.begin(), needed.end(), [&](const std::string& name) {
        return kept->files.count(name) > 0;
    });
    for (auto it = kept->files.begin(); it != kept->files.end();) {
        if (all_kept && std::find(needed.begin(), needed.end(), it->first) != needed.end()) {
            ++it;
            continue;
        }
        give_back_kept_memory(kept->held[it->first]);
        kept->held.erase(it->first);
        it = kept->files.erase(it);
    }
    if (all_kept)
        t.kept = kept;
    return true;
}
#endif

bool reads_archives()
{
#if defined(QUORVEL_ARCHIVES)
    return archive_library().loaded;
#else
    return false;
#endif
}

ArchiveModules::~ArchiveModules()
{
#if defined(QUORVEL_ARCHIVES)
    if (held > 0 || kept > 0) {
        files.clear();
        give_back_member_memory(held);
        give_back_kept_memory(kept);
    }
#endif
}

KeptMembers::~KeptMembers()
{
#if defined(QUORVEL_ARCHIVES)
    for (const auto& [name, bytes] : held)
        give_back_kept_memory(bytes);
#endif
}

namespace {

#if defined(QUORVEL_ARCHIVES)
// The files from those kept when the input was found: false when they are
// not all there (its heights taken by an earlier reading) or a file other
// than its heights is larger than its kind's, which the archive's reading
// refuses in its own words.
bool from_kept(const Transfer& t, ArchiveModules& into, bool with_heights)
{
    if (!t.kept)
        return false;
    KeptMembers& kept = *t.kept;
    std::lock_guard<std::mutex> hold(kept.lock);
    const std::string& heights = t.file(t.format->heights_part);
    std::vector<std::string> small;
    for (const auto& [part, name] : t.files)
        if (part != t.format->heights_part)
            small.push_back(name);
    for (const std::string& name : small)
        if (!kept.files.count(name) || kept.files[name].size() > largest_small_member)
            return false;
    if (with_heights && !kept.files.count(heights))
        return false;
    for (const std::string& name : small)
        into.files[name] = kept.files[name];
    if (with_heights && std::find(small.begin(), small.end(), heights) == small.end()) {
        into.files[heights] = std::move(kept.files[heights]);
        into.kept += kept.held[heights];
        kept.files.erase(heights);
        kept.held.erase(heights);
    }
    return true;
}
#endif

} // namespace

void read_archive_modules(const Transfer& t, ArchiveModules& into, bool with_heights)
{
    const std::string& heights = t.file(t.format->heights_part);
#if defined(QUORVEL_ARCHIVES)
    if (from_kept(t, into, with_heights))
        return;
    each_member(t.source, [&](const Member& member, auto read) {
        bool small = false;
        for (const auto& [part, file] : t.files)
            small = small || (part != t.format->heights_part && member.name == file);
        if (member.name != heights && !small)
            return;
        if (member.name == heights && !with_heights && !small)
            return;
        if (member.name != heights) {
            into.files[member.name] = read(largest_small_member);
            return;
        }
        // Only the heights count against the bound: a conversion never
        // waits while it holds a share, so none waits forever.
        if (member.size_known && member.size > largest_member)
            read(largest_member); // refused from its header
        into.held += take_member_memory(member.size_known ? member.size : largest_member);
        into.files[member.name] = read(largest_member);
    });
#endif
    // Every file but those that only place the grid, which it may lack.
    for (const std::string& part : t.format->parts) {
        const std::string& name = t.file(part);
        if (!name.empty() && !into.files.count(name) && (with_heights || part != t.format->heights_part) &&
            !t.format->placing_part(part))
            throw failure(name + " is no longer in the archive");
    }
}
