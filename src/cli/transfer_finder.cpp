// Finding an input's files: a folder's, a file's own or the folder's it
// belongs to, or among the members of an archive (archive.cpp), through the
// rows of the table of inputs (inputs.h), which say what each kind is.
#include "cli/command_line.h"
#include "cli/inputs.h"
#include "cli/transfer_files.h"
#include "output/formats.h"
#include "platform/file_names.h"

#include <algorithm>
#include <filesystem>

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

// The input's own name up to its first dot, its control characters turned
// into _ (no image is named with one).
std::string own_stem(const std::string& source)
{
    std::string own = name_of(path_of(source).lexically_normal().filename());
    if (own.empty())
        own = name_of(fs::absolute(path_of(source)).lexically_normal().parent_path().filename());
    std::string stem = own.substr(0, own.find('.'));
    std::replace_if(stem.begin(), stem.end(), is_control, '_');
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

namespace {

// What a TRANSFER may be, for a name that is none of them.
const char not_a_transfer[] =
    "not a transfer (a TRANSFER is a folder of a transfer's modules, one of its module files, or an archive of it)";

// How many inputs a folder that is none holds one level down (the parent
// of many downloads, given as one): its archives, its files that are an
// input by themselves, and its folders that hold one.
std::size_t transfers_within(const fs::path& folder, const Listing& files)
{
    const std::vector<const InputFormat*>& formats = input_formats();
    std::size_t count = 0;
    for (const std::string& file : files) {
        const std::string head = read_file_start(name_of(folder / path_of(file)), 1024);
        if (looks_like_archive(head) || std::any_of(formats.begin(), formats.end(), [&](const InputFormat* f) {
                return f->begins_one && f->begins_one(head);
            }))
            ++count;
    }
    std::error_code unreadable;
    for (const auto& entry : fs::directory_iterator(folder, unreadable)) {
        std::error_code not_a_folder;
        if (!entry.is_directory(not_a_folder) || is_desktop_clutter(name_of(entry.path().filename())))
            continue;
        try {
            const Listing inside = folder_listing(entry.path());
            if (std::any_of(formats.begin(), formats.end(),
                            [&](const InputFormat* f) { return f->held_in && f->held_in(inside); }))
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
    const std::vector<const InputFormat*>& formats = input_formats();
    // Which row's input it is, once it is found.
    auto found = [&t](const InputFormat* format) {
        t.format = format;
        return t;
    };
    std::error_code absent;
    const fs::path path = path_of(source);
    const fs::file_status status = fs::status(path, absent);
    if (fs::is_directory(status)) {
        const Listing files = folder_listing(path);
        for (const InputFormat* format : formats)
            if (format->in_folder && format->in_folder(path, files, t, false))
                return found(format);
        if (const std::size_t within = transfers_within(path, files); within > 0)
            throw failure("a folder of " + std::to_string(within) + (within == 1 ? " transfer" : " transfers") +
                          ", not the modules of one; give " + name_of(path / "*") + " to convert each");
        formats.front()->in_folder(path, files, t, true);
        return found(formats.front());
    }
    if (!fs::is_regular_file(status)) {
        if (absent)
            throw failure(absent.message());
        throw failure(not_a_transfer);
    }
    const std::string head = read_file_start(source, head_bytes);
    const std::string own_name = name_of(path.filename());
    for (const InputFormat* format : formats)
        if (format->from_file && format->from_file(source, head, t))
            return found(format);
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
    // The images and sidecars of an earlier run, which a batch over a
    // folder of its own images meets again.
    if (format_by_extension(own_name))
        throw failure("an image, not a transfer");
    for (const char* suffix : sidecar_endings())
        if (ends_with_nocase(own_name, suffix))
            throw failure("an image's sidecar, not a transfer");
    // A file named as one kind's are, said in that kind's terms.
    for (const InputFormat* format : formats)
        if (format->why_not)
            if (const std::string why = format->why_not(source, head); !why.empty())
                throw failure(why);
    throw failure(not_a_transfer);
}
