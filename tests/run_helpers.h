// Running a conversion in the tests: in-process with the console and the files
// in memory, or as the real program through a pipe.
#ifndef QUORVEL_RUN_HELPERS_H
#define QUORVEL_RUN_HELPERS_H

#include "dialogue/quorvel.h"
#include "platform/file_names.h"
#include "sdts_builder.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <array>
#include <filesystem>
#include <string>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace testing_support {

// A whole in-process run: the answers are the console's input, the files live
// in `files` by name.
struct Conversion {
    std::string screen;
    std::string failure; // empty after a complete run
    std::string refusals; // what a script is told of names that could not be opened
    quorvel::MemoryFiles files;
    // Filled in when the run completed.
    std::vector<std::vector<int32_t>> raw, processed, mirror;
    int16_t nrows = 0, ncols = 0, highest = 0, lowest = 0;
};
Conversion convert_in_memory(const std::string& ldef, const std::string& cel0);

// The console answers of a complete run: a key, three names, a key.
std::string answers(const std::string& ldef, const std::string& cel0, const std::string& out);

// What the program did.
struct Program {
    int status = -1;      // exit status, or 128 + signal
    std::string out, err; // what it wrote on standard output and error, with
                          // Windows line ends turned into newlines there
    std::string raw_out;  // standard output byte for byte
    long max_rss_kib = 0; // its peak resident memory
};
constexpr std::uint64_t unlimited = ~std::uint64_t{0};
struct Limits {
    std::uint64_t file_size = unlimited; // RLIMIT_FSIZE, SIGXFSZ left as it is (POSIX only)
    int timeout_seconds = 60;
    bool as_nobody = false; // drop root's rights first (POSIX only)
    const char* binary = QUORVEL_BINARY; // the program to run
    const char* standard_output = nullptr; // a file for standard output instead of the pipe (POSIX only)
    std::array<int, 3> ignored_signals = {}; // as nohup or trap '' leave them, 0 for none (POSIX only)
};
// Whether the launcher can set a file size limit, switch users, keep a pipe
// open to the program and give it a terminal here.
#if defined(_WIN32)
constexpr bool posix_launcher = false;
#else
constexpr bool posix_launcher = true;
#endif

#if !defined(_WIN32)
// Whether the user nobody can run `program`: every folder above it must be
// open to others, which a clone in root's home or a mktemp -d folder is not.
bool nobody_can_run(const std::string& program);
#endif

// How a test starts the real program: every test that runs it goes through
// Started, whether it pipes answers in, talks to it through a pipe kept open
// or gives it a pseudo-terminal.
struct Launch {
    std::vector<std::string> args; // after the program's name; none for the dialogue
    std::filesystem::path cwd;
    std::string input;         // standard input's bytes, from a file
    bool input_pipe = false;   // standard input a pipe that stays open for give() (POSIX only)
    int terminal = -1;         // a pseudo-terminal's slave side: the program's terminal and its
                               // standard input, output and error (POSIX only)
    bool output_discarded = false; // standard output and error to the null device
    Limits limits = {};
    std::function<void()> in_child = {}; // run in the child just before the program starts (POSIX only)
};

class Started {
public:
    explicit Started(const Launch& launch);
    ~Started(); // a program still running is killed
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Bytes for the input pipe; false when the program no longer reads it.
    bool give(const std::string& bytes);
    void close_input();
    // False once the program has ended (its status is kept for finish()).
    bool running();
    // Waits for the end (at most the time limit), with what it wrote.
    Program finish();

#if !defined(_WIN32)
    pid_t pid = -1;
#endif

private:
    struct State;
    std::unique_ptr<State> state;
};

// The program as a user's script runs it: `input` on standard input, the
// dialogue when `args` is empty.
Program run_program(const std::string& input, const std::filesystem::path& cwd, Limits limits = {},
                    std::vector<std::string> args = {});

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
    // The file `name` (UTF-8) in it, as UTF-8.
    std::string operator/(const std::string& name) const { return name_of(path / path_of(name)); }
};

#if !defined(_WIN32)
// As root every file is readable and every folder writable: a test of
// permissions then runs the program as nobody, from a copy in `dir` whose
// name `copy` keeps for `limits`. False when nobody cannot reach the copy.
bool without_root(const TempDir& dir, Limits& limits, std::string& copy);
#endif

#if !defined(_WIN32)
// A shell command that runs the program with `args` under strace, the
// system calls `calls` (strace's trace= list) logged into `log`, children
// followed; LeakSanitizer, where the program is built with it, cannot work
// under ptrace, so its leak check is off for that run.
std::string traced_program(const std::string& calls, const std::string& log, const std::vector<std::string>& args);
#endif

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// A transfer of these rows in `folder` (made if missing), its modules named
// after `prefix`, placed in UTM `zone` of `datum` (NAS: NAD27, NAX: NAD83)
// with square cells of `cell` metres, its north-west cell's centre at (x, y).
void write_placed(const std::filesystem::path& folder, const std::string& prefix, const sdts::Rows& rows, double x,
                  double y, const std::string& zone = "16", double cell = 30, const std::string& datum = "NAS");

// The files in `dir` and below it whose names hold ".quorvel": what the
// program makes beside its outputs while it writes them (an unfinished
// image, a spool, a scratch file), none of which a run that has ended
// leaves, whether it finished or failed.
std::vector<std::string> left_by_the_program(const std::filesystem::path& dir);

// A block of `down` by `across` transfers of `rows` by `columns` posts on one
// 30 m lattice of UTM zone 16 in `datum`, neighbours sharing their edge
// posts, the block's north-west post at (500015, 4000015): the transfers
// counted row by row from the north-west, the k-th named `first` + k, in
// the folder of that name in `dir`; the post at the block's row r and column
// c is height(r, c). Their names, in that order.
std::vector<std::string> write_block(const std::filesystem::path& dir, int first, int rows, int columns, int down,
                                     int across, const std::function<int(int, int)>& height,
                                     const std::string& datum = "NAS");

// The real USGS module named (in lower case; found in any case), or "" when
// the fixtures are not there, or hold only part of the transfer (a
// cell-values module of another size than the real one's).
std::string real_module(const std::string& name);
constexpr std::uintmax_t real_cell_values_size = 333944; // 472 rows of 339 samples in the 30 m layout

// Rows of samples as the grid holds them.
std::vector<std::vector<int32_t>> widen(const std::vector<std::vector<int16_t>>& rows);

// The real cell-values module's samples, decoded here from its own layout: a
// 188-byte DDR, a 759-byte first record whose samples start 52 + 28 bytes in,
// then records of the field area alone (707 bytes), samples 28 bytes in.
std::vector<std::vector<int32_t>> decode_real_module(const std::string& cel0);

// Why the tests cannot read images back with Python's `module` (`what`,
// Debian's `package`) through /usr/bin/python3; "" when they can.
std::string python_lacks(const char* module, const char* what, const char* package);
// What a Python script printed, run with /usr/bin/python3 in `dir` (or
// "python failed: " and its errors).
std::string python(const TempDir& dir, const std::string& script);

// Whether this build runs under AddressSanitizer, whose shadow memory and
// quarantine count in a run's peak resident memory, so that a peak held to
// the program's own budget cannot be measured.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif
constexpr const char* sanitizer_peak = "AddressSanitizer's shadow memory counts in the peak: the memory bound is held in the plain build";

// The number after `label` in a line of settings, or not a number (and a
// failure) where the label is not in it.
double number_after(const std::string& line, const std::string& label);

} // namespace testing_support

#endif
