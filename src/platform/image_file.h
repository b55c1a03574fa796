// Writing an image so that nothing is lost. The bytes go into a temporary
// file in the folder of the image's name (of the file a symbolic link there
// names: the link is kept), named .NAME.quorvel-XXXXXX; once every byte is
// written and on the disk, it is renamed over the name. Until then the name
// holds the previous image, if any: a failed write or a signal removes only
// the temporary file, and a killed run leaves at most that.
//
// This unit owns the list of the temporary files being written, which the
// handlers of the signals that end the program remove (remove_unfinished_files).
#ifndef QUORVEL_IMAGE_FILE_H
#define QUORVEL_IMAGE_FILE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/files.h"

// The file a name stands for: the name itself, or, through symbolic links,
// the file the last link names (which need not exist yet).
std::string link_target(const std::string& name);

class ImageFile {
public:
    // `slot`: its place among the files that may be written at once, 0 to
    // the count given to reserve_unfinished_slots() less one.
    explicit ImageFile(int slot = 0);
    ~ImageFile(); // a file not committed is removed
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Creates the temporary file for the image `name`; the bytes go out
    // through `buffer` (`size` bytes, kept by the caller until the file is
    // committed or abandoned). False with the reason in `why`. With
    // `through_links` false a symbolic link at the name is replaced, not
    // followed: a sidecar's name, which a folder of downloads may hold as a
    // link to any file, is never a way to write over that file.
    bool open(const std::string& name, char* buffer, std::size_t size, std::string& why, bool through_links = true);
    bool is_open() const;
    // Where the image's bytes go.
    std::streambuf* bytes();
    // Whether the disk is given the bytes as they are written (on after
    // open()), or only when the file is finished; off for output that is
    // not put on the disk before its rename.
    void write_back_as_written(bool on);
    // Each run of bytes shown to `watch` as it goes to the file, in order
    // (after open()): what a sidecar that names the image is made from.
    void watch_bytes(std::function<void(const char*, std::size_t)> watch);
    // Every byte written, on the disk and renamed over the name: true. False
    // with errno when any step failed; the temporary file is then removed.
    bool commit();
    // Every byte written and on the disk as `when` says (see finish_file:
    // soon for a caller that flushes a group of files at once), the file
    // still under its temporary name: true. False with errno when that
    // failed (the file is then removed). The first step of
    // commit_together(), which skips it for a file finished already.
    bool finish(OnDisk when = OnDisk::now);
    // Removes the temporary file, if any.
    void abandon();
    // The file the name stood for, links followed.
    const std::string& target() const { return target_name; }
    // The temporary file's own name while it is open or finished (a scratch
    // file read back, or one another library writes, before the rename).
    const std::string& temporary() const { return temporary_name; }

private:
    struct Sink;
    int slot;
    std::string target_name, temporary_name;
    std::unique_ptr<Sink> sink;
    bool finished = false; // on the disk, not yet renamed
    friend bool commit_together(ImageFile* const* files, std::size_t count, std::size_t& failed,
                                const std::vector<std::string>& stale);
};

// Commits one output's files as one: an image and its sidecars. Every file
// is finished before any is renamed; the signals that end the program are
// held from the first rename to the last, so that a handled signal never
// splits the set; files[0], the image, is renamed last, so that a kill
// between two renames (or the image's rename failing) leaves the old image
// whole until the new one is in place: the new sidecars then name an image
// that is not the one beside them, which a resumed run sees. True when all are in place; false with errno and the file that
// failed in `failed`, every temporary file removed and nothing renamed
// (unless a rename itself failed, which only a change to the folder
// during the run makes happen). The files named in `stale` (an old image's
// sidecars that this set does not replace) are removed once every file is
// in place, and kept where a rename failed.
bool commit_together(ImageFile* const* files, std::size_t count, std::size_t& failed,
                     const std::vector<std::string>& stale = {});

// Why the image `name` could not be written, with the system's reason
// `cause`: "NAME: writing the image failed (reason); the incomplete file was
// removed", naming the file a symbolic link leads to.
std::string write_failure(const std::string& name, const ImageFile& file, int cause,
                          const char* what = "the image");

// Before files are written at once by several threads: one slot for each.
// Called once, before the first file is opened.
void reserve_unfinished_slots(int count);

// Removes every temporary file being written. Safe in a signal handler: a
// handler calls it before the signal ends the program. From then on no file
// is committed.
void remove_unfinished_files();

// A working file beside an image (the spool of a GeoTIFF made in bands):
// `create` makes it (true when it did) while no signal can come between its
// making and its listing; from then until remove_working_file() removes it,
// the signals that remove unfinished images remove it too. Two at most (a
// mosaic's spooled rows and the GeoTIFF's tiles made of them), removed last
// made first; removing one that was never made does nothing.
bool create_working_file(const std::string& name, const std::function<bool()>& create);
// The name of a working file beside `image`: a dot, the image's name (its
// start alone where the whole would pass the 255 bytes a name may have,
// cut between characters) and `suffix`, in the image's folder.
std::string working_name_beside(const std::string& image, const std::string& suffix);
void remove_working_file(const std::string& name);

// Whether remove_unfinished_files() has run: a signal is ending the program,
// and nothing more is to be said to have been written.
bool program_is_ending();

// How many sets commit_together() has put in place. Safe in a signal
// handler: once remove_unfinished_files() has returned, no set is half
// renamed and every set in place is counted.
std::size_t sets_in_place();

#endif
