// The platform layer: the single-keystroke wait and the typed names of the
// console dialogue, the files being written and the signals that end the
// program.
#ifndef QUORVEL_CONSOLE_H
#define QUORVEL_CONSOLE_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The program's arguments as UTF-8 text, the text of every file name here.
// On Windows they come from the wide command line, and an argument with a
// wildcard (* or ?) in its last part stands for the names it matches, as
// cmd leaves wildcards to the program; elsewhere the shell has expanded them.
std::vector<std::string> program_arguments(int argc, char** argv);

// The running program's own file, as UTF-8; "" where it cannot be told.
std::string program_file();

// Waits for one key on `in`. When `in` is the standard input and that is a
// terminal, the key needs no Enter and is not echoed; the terminal's settings
// are given back afterwards, also when a signal ends the program during the
// wait, and `line` (the text that asked for the key) is shown again after
// Ctrl-Z and fg. Otherwise one key is taken from `in` (so piped answers stay
// in order); at the end of input the wait returns at once.
void wait_for_keystroke(std::istream& in, const char* line);

// A key from a pipe or a file: one byte, or the two of a Windows line end
// (an answer file written on Windows has \r\n where a key is a blank line).
inline void take_piped_key(std::istream& in)
{
    if (in.get() == '\r' && in.peek() == '\n')
        in.get();
}

// Reads one answer into `line`: the whole line, without its newline; false
// at the end of input. Where `in` is the standard input and standard input
// and output are both terminals, and the program has line editing, the line
// goes through the line editor: editing keys, the answers of this run under
// Up, file names completed with Tab, a leading ~/ standing for the home
// folder. Everywhere else (a pipe, a file, output to a log) the bytes are
// read as they come.
bool read_answer(std::istream& in, std::string& line);

// ---- Files being written ----
//
// The platform's part of writing an image so that nothing is lost (the rest
// is image_file.cpp): a new file created beside the image's name, written in
// large blocks, put on disk and renamed over the name; the signals that end
// the program remove it first.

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
// Holds back, on the calling thread, the signals that end the program, until
// release_ending_signals(): a step that no handler may split (a file created
// and known, a set of files renamed). A signal that comes meanwhile is
// handled on another thread or, when there is none, right after the release.
// On Windows a console's break is handled on a thread of its own anyway.
void hold_ending_signals();
void release_ending_signals();
// Waits for the signal being handled to end the program.
[[noreturn]] void wait_for_the_end();

// From now until keep_signals_as_before(), every signal that would end the
// program (Ctrl-C, kill, a closed terminal or pipe, a timer, a CPU limit)
// first calls the cleanup registered with clean_up_on_ending_signal() (the
// unfinished files removed), then the last words, then ends it as it would
// have; a file size limit makes a write fail with EFBIG instead.
// A signal the caller ignores stays ignored. The command line calls it once
// for its whole run; the dialogue around the image's write. On Windows the
// same holds for a console's Ctrl-C, Ctrl-Break and closing; a process
// ended by another (TerminateProcess) may leave the unfinished file.
void remove_unfinished_on_signals();
void keep_signals_as_before();

// What the signals of remove_unfinished_on_signals() do before the program
// ends: first `clean_up` (the writer of files registers the removal of its
// unfinished ones), then `say` (the command line's last line); null for
// nothing. Each must be safe in a signal handler.
void clean_up_on_ending_signal(void (*clean_up)());
void say_on_ending_signal(void (*say)());
// Writes to standard error at once; safe in a signal handler.
void write_error_now(const char* text, std::size_t length);

// Standard input, output and error that are closed at start-up are opened on
// the null device, so that no file the program opens becomes one of them.
void open_closed_standard_streams();

// Whether standard error is a terminal, where a progress line may redraw
// itself.
bool error_is_terminal();

// The width of the terminal standard error is, in columns; 0 when unknown.
std::size_t terminal_width();

// Whether `in` is the standard input and that is a terminal, where a person
// sees every message on the screen as it comes.
bool is_terminal(std::istream& in);

#endif
