// What the finder's parts share: an input's files by name, the desktop's
// clutter among them, an SDTS transfer's catalogue module and the choice of
// its modules, and the archives. Only the finder's own units and the
// input rows include it.
#ifndef QUORVEL_TRANSFER_FILES_H
#define QUORVEL_TRANSFER_FILES_H

#include "cli/command_line.h"
#include "sdts/sdts_transfer.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The files of a transfer by name: a folder's regular files, or an archive's
// members' base names.
using Listing = std::vector<std::string>;

// A folder's regular files but the desktop's clutter, sorted (messages that
// name two files name them in one order); throws Failure when it cannot be
// read.
Listing folder_listing(const std::filesystem::path& folder);

// How much of a file the finder reads to tell what it is: a whole
// catalogue module and one byte more.
constexpr std::size_t head_bytes = largest_small_module + 1;

// A member's name without any folder part: the key it is known by, never a
// path on this machine (a member may be named ../x or /etc/x).
std::string base_name(const std::string& member);

// What a desktop leaves beside a download and inside the archives it makes:
// macOS's AppleDouble files (._1107CATD.DDF, beside every file on a FAT
// stick) and their __MACOSX/ folder in a zip, .DS_Store, Windows' Thumbs.db
// and desktop.ini. None is a module, whatever its name ends in.
bool is_desktop_clutter(const std::string& member);

// A catalogue module is a few kilobytes; a larger file is not one.
constexpr std::size_t largest_catalogue = largest_small_module;

// The module files the catalogue names, by module name in upper case.
std::vector<std::pair<std::string, std::string>> read_catalogue(const std::string& bytes, const std::string& name);

std::string join_two(const std::vector<std::string>& names);

std::vector<std::string> ending_in(const Listing& files, const std::string& tail);

// The modules' names among `files`: as the catalogue names them, or, in a
// transfer without one, the one file of each ending. The schema (DDSH) may
// be missing: a 30 m transfer's samples are BI16 in metres without it.
void choose_modules(const Listing& files, const std::string* catalogue_bytes, const std::string& catalogue_name,
                    Transfer& t);

// A control character (below space, or DEL), which no image's name holds.
inline bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Whether a stem names no file of its own ("", ".", ".."), so that an image
// needs another name.
inline bool names_no_file(const std::string& stem)
{
    return stem.empty() || stem == "." || stem == "..";
}

// The input's own name up to its first dot, its control characters turned
// into _ (no image is named with one): an image's name where its files'
// names give none.
std::string own_stem(const std::string& source);

// The magic numbers of the compressions tar archives travel in, of tar
// itself and of the other archives transfers are passed on in: enough to
// tell an archive from a module where no archive library is at hand.
bool looks_like_archive(const std::string& head);

#if defined(QUORVEL_ARCHIVES)
// An archive input's files by their member names, through the rows of the
// inputs; false when the file is not an archive. A file that is a hard link
// is read from the member it links to.
// `head`: the file's first bytes, already read (all of them in a file
// shorter than what was asked for), which are not read again.
bool find_in_archive(const std::string& source, std::string_view head, Transfer& t);
#endif

#endif
