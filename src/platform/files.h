// Files being written: the platform's part of writing an image so that
// nothing is lost (the rest is image_file.cpp): a new file created beside
// the image's name, written in large blocks, put on disk and renamed over
// the name; the signals that end the program (signals.h) remove it first.
#ifndef QUORVEL_FILES_H
#define QUORVEL_FILES_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

// The running program's own file, as UTF-8; "" where it cannot be told.
std::string program_file();

// What a file is, the same for all of its names (a symbolic or hard link, a
// path through ..): its device and its number there.
struct FileIdentity {
    unsigned long long device = 0, number = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// The file `path` names, links followed; false when it names none. `regular`
// says whether it is a regular file (not a folder, a FIFO, a device).
bool identify_file(const std::string& path, FileIdentity& identity, bool& regular);
// The same for an open descriptor (standard output, standard error).
bool identify_descriptor(int descriptor, FileIdentity& identity);

// Creates the file `path` for writing; it must not exist yet. When `like` is
// not empty the new file takes the permission bits of that existing file,
// otherwise the usual ones for a new file. The descriptor, or -1 with errno.
int create_new_file(const std::string& path, const std::string& like);
// Writes every byte; false with errno when that fails.
bool write_all(int descriptor, const char* bytes, std::size_t count);
// Starts putting the `length` bytes from `offset` on the disk and returns at
// once (where the system can: Linux), so that a flush to come has less to
// wait for.
void start_write_back(int descriptor, std::uint64_t offset, std::uint64_t length);
// When a file's bytes go to the disk: before it is closed; soon, its
// write-back started now for a flush of the whole file system to come
// (flush_file_system); or whenever the system likes (scratch output).
enum class OnDisk { now, soon, whenever };
// Closes the file, its bytes put on the disk as `when` says; false with errno.
bool finish_file(int descriptor, OnDisk when = OnDisk::now);
// Puts on the disk every file written on the file system that holds
// `folder`, at one flush of the device: what a group of files finished
// without their own flush needs before it is renamed into place. False with
// errno when that failed; false with ENOSYS where the platform cannot
// (grouped_flush_supported()).
bool flush_file_system(const std::string& folder);
bool grouped_flush_supported();
// Closes a file whose bytes no longer matter.
void close_file(int descriptor);
// Renames `from` over `to`, replacing a file there; false with errno.
bool replace_file(const std::string& from, const std::string& to);
// Whether this process may write the existing file `path` (a read-only image
// is not replaced).
bool may_write(const std::string& path);
// Removes a file; safe in a signal handler.
void remove_file_now(const char* path);

#endif
