/*
 * Runs the converter for a test, either in-process with string streams and a map of files, or as a
 * child process behind Started. Started's constructor launches the child from a Launch, State
 * holds what both sides need until the end, and finish() turns it into a Program. On POSIX a
 * reader thread drains the output pipes while the test goes on; on Windows the output lands in
 * files that finish() reads. The remaining helpers make temporary folders, write transfers into
 * them and read files back, and most of them report trouble by throwing or by returning a text
 * that says why.
 */
#include "run_helpers.h"

#include "grid_cells.h"
#include "platform/file_names.h"

#include <chrono>
#include <cstdio>
#include <cctype>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testing_support {

// The first key has no newline after it, so the first name follows it directly: names a, b and c
// give "ka\nb\nc\nk".
std::string answers(const std::string& ldef, const std::string& cel0, const std::string& out)
{
    return "k" + ldef + "\n" + cel0 + "\n" + out + "\nk";
}

// A quorvel::failure becomes the text in `failure` and leaves the fields not yet filled at their
// defaults; another exception passes through to the test.
Conversion convert_in_memory(const std::string& ldef, const std::string& cel0)
{
    Conversion c;
    c.files = {{"a_ldef.ddf", ldef}, {"a_cel0.ddf", cel0}};
    std::istringstream in(answers("a_ldef.ddf", "a_cel0.ddf", "a.tga"));
    std::ostringstream out, err;
    try {
        // The converter works on c.files through a pointer, so c has to outlive q, which ends with
        // the try block.
        quorvel q(quorvel::Io{in, out, &c.files, err});
        c.nrows = q.rows();
        c.ncols = q.cols();
        c.highest = q.highest();
        c.lowest = q.lowest();
        // The column count cuts the flat grids into rows, so ncols must be set before these three
        // calls.
        c.raw = cells_of(q.raw(), c.ncols);
        c.processed = cells_of(q.processed(), c.ncols);
        c.mirror = cells_of(q.mirror(), c.ncols);
    } catch (const quorvel::failure& f) {
        c.failure = f.what();
    }
    // Read after the catch, so a failed run also keeps what it had printed up to then.
    c.screen = out.str();
    c.refusals = err.str();
    return c;
}

#if !defined(_WIN32)
namespace {

// Uses the shell's convention: a child that exits with 3 gives 3, one killed by SIGKILL (9) gives
// 128 + 9 = 137.
int exit_status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace
#endif

// Launch's other members keep their defaults, so input comes from a file and output is collected.
// The temporary Started lives until finish() has returned, and its destructor then releases the
// pipes and the folder.
Program run_program(const std::string& input, const fs::path& cwd, Limits limits, std::vector<std::string> args)
{
    Launch launch;
    launch.args = std::move(args);
    launch.cwd = cwd;
    launch.input = input;
    launch.limits = limits;
    return Started(launch).finish();
}

#if !defined(_WIN32)
// The reader thread writes `sinks` and may set `timed_out` with no lock, so the test's thread may
// look at them only after joining it. `ended` means the child has been reaped; from then on its
// pid may belong to another process and must not be signalled.
struct Started::State {
    TempDir io;
    int input = -1;          // the input pipe's end of ours
    int from[2] = {-1, -1};  // our ends of the output and error pipes
    std::string sinks[2];
    std::thread reader;
    bool ended = false, timed_out = false;
    int status = -1;
    rusage usage{};
    std::chrono::steady_clock::time_point deadline;
    int timeout_seconds = 60;
};

namespace {

// Takes the descriptor by reference and marks it -1, so a second call, or a call for a pipe that
// was never made, does nothing.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Started::Started(const Launch& launch) : state(std::make_unique<State>())
{
    static const bool no_sigpipe = (signal(SIGPIPE, SIG_IGN), true); // a gone reader is give()'s false
    (void)no_sigpipe;
    State& s = *state;
    s.timeout_seconds = launch.limits.timeout_seconds;
    // The time limit runs from here, before the fork, and so includes whatever the test does
    // between the start and finish().
    s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.limits.timeout_seconds);
    // Input from a file cannot block the parent, however large it is, as a full pipe would.
    write_file(s.io / "stdin", launch.input);
    const std::string stdin_file = s.io / "stdin";
    int in_pipe[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // With a terminal or discarded output there are no output pipes and no reader thread, and
    // finish() returns empty `out` and, unless the time ran out, empty `err`.
    const bool piped_output = launch.terminal < 0 && !launch.output_discarded;
    // Output through pipes: the file size limit must not reach them.
    if ((launch.input_pipe && pipe(in_pipe) != 0) || (piped_output && (pipe(out) != 0 || pipe(err) != 0)))
        throw std::runtime_error("pipe failed");
    // Built before the fork, so that the child need not allocate for it. argv points into the
    // strings of `words`, which must not change until execv; the null at the end is what execv
    // stops at.
    std::vector<std::string> words = {"quorvel"};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves only through execv or _exit, which skips the exit handlers and the
    // unflushed stdio buffers it inherited from the test. As in a shell, 126 tells of a failed
    // set-up and 127 of a program that could not be started.
    if (pid == 0) {
        if (launch.terminal >= 0) {
            // login_tty starts a new session, makes the terminal its controlling one and puts it
            // on descriptors 0, 1 and 2, so no redirection follows.
            if (login_tty(launch.terminal) != 0)
                _exit(126);
        } else {
            dup2(launch.input_pipe ? in_pipe[0] : open(stdin_file.c_str(), O_RDONLY), 0);
            int null = launch.output_discarded ? open("/dev/null", O_WRONLY) : -1;
            const Limits& l = launch.limits;
            // Discarding wins over a named file, and a named file over the pipe. The file is
            // opened before chdir, so a relative name counts from the test's own folder. The
            // unused output pipe then closes at once and `out` stays empty.
            dup2(null >= 0 ? null : l.standard_output ? open(l.standard_output, O_WRONLY) : out[1], 1);
            dup2(null >= 0 ? null : err[1], 2);
        }
        // A copy of in_pipe[1] left open in the child would keep its own standard input from ever
        // ending. The test for fd > 2 skips the -1 of pipes not made and spares the three standard
        // streams.
        for (int fd : {in_pipe[0], in_pipe[1], out[0], out[1], err[0], err[1]})
            if (fd > 2)
                close(fd);
        // Entered before the switch to nobody, so a folder that only root can reach still works as
        // the working directory.
        if (chdir(launch.cwd.c_str()) != 0)
            _exit(126);
        const Limits& l = launch.limits;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (l.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // An ignored signal stays ignored across execv, whereas a handler would be reset.
        for (int sig : l.ignored_signals)
            if (sig != 0)
                signal(sig, SIG_IGN);
        // The parent ignores SIGPIPE and the child inherits that; the program has to start with
        // the default, as it would from a shell.
        signal(SIGPIPE, SIG_DFL);
        if (l.file_size != unlimited) {
            // The soft and hard limits are equal, so a program without root's rights cannot raise
            // the limit again.
            rlimit r{static_cast<rlim_t>(l.file_size), static_cast<rlim_t>(l.file_size)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        // Runs last, with the descriptors, folder, user and limits already those the program will
        // have.
        if (launch.in_child)
            launch.in_child();
        execv(l.binary, argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with a write end still open here, the
    // reader would never see the end of the output.
    close_fd(in_pipe[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    s.input = in_pipe[1];
    s.from[0] = out[0];
    s.from[1] = err[0];
    // Draining while the child runs keeps it from blocking on a full pipe. The reference to State
    // stays valid because the destructor joins this thread before State goes.
    if (piped_output)
        s.reader = std::thread([&s, child = pid] {
            pollfd fds[2] = {{s.from[0], POLLIN, 0}, {s.from[1], POLLIN, 0}};
            while (fds[0].fd >= 0 || fds[1].fd >= 0) {
                // Checked on each turn, and poll waits at most 100 ms, so a silent program is
                // killed about a tenth of a second after the deadline at the latest.
                if (std::chrono::steady_clock::now() > s.deadline) {
                    s.timed_out = true;
                    kill(child, SIGKILL);
                    break;
                }
                if (poll(fds, 2, 100) <= 0)
                    continue;
                for (int k = 0; k < 2; ++k) {
                    // A closed pipe may report POLLHUP without POLLIN; without that flag here its
                    // end would go unnoticed and the loop would run on to the deadline.
                    if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP)))
                        continue;
                    char buf[65536];
                    ssize_t n = read(fds[k].fd, buf, sizeof buf);
                    // Zero bytes or an error retires the stream: poll skips a negative fd. Only
                    // this local copy changes; the descriptor itself stays in `from` for the
                    // destructor to close.
                    if (n > 0)
                        s.sinks[k].append(buf, static_cast<std::size_t>(n));
                    else
                        fds[k].fd = -1;
                }
            }
        });
}

// The kill comes first because the reader stops only at the end of output or the deadline, so
// joining before it could wait long. The descriptors are closed last, when no thread reads them.
Started::~Started()
{
    if (!state->ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (state->reader.joinable())
        state->reader.join();
    for (int* fd : {&state->input, &state->from[0], &state->from[1]})
        close_fd(*fd);
}

// False also without an input pipe, after close_input(), or when only part of the bytes went in.
bool Started::give(const std::string& bytes)
{
    return state->input >= 0 && write(state->input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void Started::close_input()
{
    close_fd(state->input);
}

// With WNOHANG, wait4 returns 0 while the child lives. The call that returns the pid also reaps
// the child, so status and usage are stored then and `ended` prevents a second wait.
bool Started::running()
{
    State& s = *state;
    int wait_status = 0;
    if (!s.ended && wait4(pid, &wait_status, WNOHANG, &s.usage) == pid) {
        s.ended = true;
        s.status = exit_status_of(wait_status);
    }
    return !s.ended;
}

// The input pipe is not closed here: a program that reads to the end of its input needs
// close_input() first, or it runs into the time limit.
Program Started::finish()
{
    State& s = *state;
    if (s.reader.joinable())
        s.reader.join();
    // The end of output is not the end of the process, which may close its streams and go on.
    // Without a reader thread, this loop alone enforces the time limit.
    while (running()) {
        if (std::chrono::steady_clock::now() > s.deadline) {
            s.timed_out = true;
            kill(pid, SIGKILL);
            int wait_status = 0;
            // May block, since SIGKILL cannot be ignored; the status becomes 137.
            wait4(pid, &wait_status, 0, &s.usage);
            s.ended = true;
            s.status = exit_status_of(wait_status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Program p;
    p.status = s.status;
    p.out = p.raw_out = s.sinks[0];
    p.err = s.sinks[1];
    p.max_rss_kib = s.usage.ru_maxrss;
    if (s.timed_out)
        p.err += "(killed: no end after " + std::to_string(s.timeout_seconds) + " s)";
    return p;
}

// Whether the user nobody can run `program`: every folder above it must be
// open to others, which a clone in root's home or a mktemp -d folder is not.
bool nobody_can_run(const std::string& program)
{
    // A child does the test because a process that has given up root cannot take it back. Failure
    // to switch users (2) and no access (1) both give false. access() goes by the real user, which
    // setuid called by root changes too.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool without_root(const TempDir& dir, Limits& limits, std::string& copy)
{
    if (getuid() != 0)
        return true;
    copy = dir / "quorvel";
    limits.as_nobody = true;
    limits.binary = copy.c_str();
    fs::copy_file(QUORVEL_BINARY, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::others_read);
    return nobody_can_run(copy);
}

#else
// Windows: the program through CreateProcess, its standard input from a file
// and its output into files, which are read back with the line ends that
// text mode writes turned into newlines.
namespace {

// A child receives only handles marked inheritable, hence the TRUE. Sharing for reading and
// writing lets finish() open the files even while some process still holds them.
HANDLE inheritable(const fs::path& path, bool write)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Drops only a \r directly before a \n: "a\r\r\nb\r" becomes "a\r\nb\r".
std::string without_carriage_returns(std::string text)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

} // namespace

// The files in `io` take the place of pipes and reader thread, so this folder must last until
// finish() has read them.
struct Started::State {
    TempDir io;
    PROCESS_INFORMATION process{};
    bool ended = false;
    int status = -1;
    int timeout_seconds = 60;
    bool output_discarded = false;
};

Started::Started(const Launch& launch) : state(std::make_unique<State>())
{
    State& s = *state;
    if (launch.input_pipe || launch.terminal >= 0 || launch.in_child)
        throw std::runtime_error("an input pipe, a terminal and a child's set-up are the POSIX launcher's");
    s.timeout_seconds = launch.limits.timeout_seconds;
    s.output_discarded = launch.output_discarded;
    write_file(s.io / "stdin", launch.input);
    HANDLE in = inheritable(s.io.path / "stdin", false), out = inheritable(s.io.path / "stdout", true),
           err = inheritable(s.io.path / "stderr", true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // The quotes keep paths and arguments with spaces whole; an argument must hold no double quote
    // of its own.
    std::wstring command = L"\"" + fs::path(launch.limits.binary).wstring() + L"\"";
    for (const std::string& arg : launch.args)
        command += L" \"" + path_of(arg).wstring() + L"\"";
    // Wine, with many tests starting programs at once, now and then fails a
    // start that succeeds when tried again.
    bool started = false;
    DWORD why = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(200);
        // CreateProcessW may write into the command line, so it gets the string's own buffer. The
        // program's name is taken from the command's first quoted word.
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 launch.cwd.wstring().c_str(), &startup, &s.process);
        // Fetched at once, before Sleep or CloseHandle can replace the error.
        why = started ? 0 : GetLastError();
    }
    // The child has its own copies. Closing ours before the check releases them after a failed
    // start too.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("CreateProcess failed for " + std::string(launch.limits.binary) + " (error " +
                                 std::to_string(why) + ")");
}

// TerminateProcess returns before the process is gone, and its open files would keep the folder
// from being removed, hence the wait. 137 matches a SIGKILL on POSIX.
Started::~Started()
{
    if (!state->ended) {
        TerminateProcess(state->process.hProcess, 137);
        WaitForSingleObject(state->process.hProcess, INFINITE);
    }
    CloseHandle(state->process.hThread);
    CloseHandle(state->process.hProcess);
}

bool Started::give(const std::string&) { return false; }
void Started::close_input() {}

// A wait of 0 ms only asks. The process handle stays valid after the end, so finish() can still
// query it for memory.
bool Started::running()
{
    State& s = *state;
    if (!s.ended && WaitForSingleObject(s.process.hProcess, 0) == WAIT_OBJECT_0) {
        DWORD status = 0;
        GetExitCodeProcess(s.process.hProcess, &status);
        s.status = static_cast<int>(status);
        s.ended = true;
    }
    return !s.ended;
}

// Here the time limit counts from this call, not from the start as on POSIX.
Program Started::finish()
{
    State& s = *state;
    Program p;
    if (WaitForSingleObject(s.process.hProcess, static_cast<DWORD>(s.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(s.process.hProcess, 137);
        WaitForSingleObject(s.process.hProcess, INFINITE);
        p.err = "(killed: no end after " + std::to_string(s.timeout_seconds) + " s)";
    }
    // Called for its effect: the process has ended by now, so this stores its exit code in the
    // state.
    running();
    p.status = s.status;
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(s.process.hProcess, &memory, sizeof memory))
        p.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    p.raw_out = read_file(s.io / "stdout");
    p.out = without_carriage_returns(p.raw_out);
    // `p.err` may already hold the note about the time limit, which thus comes after the program's
    // own text.
    p.err = without_carriage_returns(read_file(s.io / "stderr")) + p.err;
    return p;
}
#endif

TempDir::TempDir()
{
    // A new folder of a name no other test has taken.
    static std::mt19937_64 names(std::random_device{}() ^
                                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // create_directory returns false without an error for a folder that already exists, so a taken
    // name just costs one attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name needs 13 + 16 characters and the closing null, 30 bytes in all.
        char name[32];
        std::snprintf(name, sizeof name, "quorvel-test-%016llx", static_cast<unsigned long long>(names()));
        fs::path candidate = fs::temp_directory_path() / name;
        std::error_code taken;
        if (fs::create_directory(candidate, taken) && !taken) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, taken);
            path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a folder in " + fs::temp_directory_path().string());
}

TempDir::~TempDir()
{
    // Every filesystem call here takes an error code, since an exception leaving a destructor
    // would end the test program. The iterator enters a folder only on increment, after that
    // folder has got its permissions back.
    std::error_code ignored;
    // A test may have taken permissions away; give them back to clean up.
    for (fs::recursive_directory_iterator entry(path, ignored), end; !ignored && entry != end;
         entry.increment(ignored))
        fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

// Replaces an existing file. Binary mode keeps each "\n" a single byte on Windows too.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path_of(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

#if !defined(_WIN32)
// Options already in ASAN_OPTIONS are kept: "a=1" becomes "a=1:detect_leaks=0", and an empty one
// adds no colon. The log's name and the arguments stand in single quotes and must not contain any.
std::string traced_program(const std::string& calls, const std::string& log, const std::vector<std::string>& args)
{
    std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -e trace=" + calls +
                          " -o '" + log + "' '" + std::string(QUORVEL_BINARY) + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    return command;
}
#endif

std::string python_lacks(const char* module, const char* what, const char* package)
{
#if defined(_WIN32)
    (void)module;
    (void)package;
    return std::string("the Windows build reads nothing back with ") + what + " (it runs no /usr/bin/python3)";
#else
    const std::string command = std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0)
        return "";
    return std::string(what) + " for /usr/bin/python3 is not installed (" + package + ")";
#endif
}

// Uses script.py, printed.txt and errors.txt in `dir`, overwriting those of an earlier call. The
// script runs inside `dir`, so it can name files there without a path.
std::string python(const TempDir& dir, const std::string& script)
{
    write_file(dir / "script.py", script);
    const std::string command =
        "cd '" + dir.path.string() + "' && /usr/bin/python3 script.py > printed.txt 2> errors.txt";
    if (std::system(command.c_str()) != 0)
        return "python failed: " + read_file(dir / "errors.txt");
    return read_file(dir / "printed.txt");
}

// A file that cannot be opened gives "", just like an empty one.
std::string read_file(const std::string& path)
{
    std::ifstream in(path_of(path), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_placed(const fs::path& folder, const std::string& prefix, const sdts::Rows& rows, double x, double y,
                  const std::string& zone, double cell, const std::string& datum)
{
    fs::create_directories(folder);
    for (const auto& [name, bytes] : sdts::placed_transfer(prefix, rows, x, y, zone, cell, datum))
        write_file((folder / name).string(), bytes);
}

std::vector<std::string> left_by_the_program(const fs::path& dir)
{
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".quorvel") != std::string::npos)
            left.push_back(e.path().string());
    return left;
}

std::vector<std::string> write_block(const fs::path& dir, int first, int rows, int columns, int down, int across,
                                     const std::function<int(int, int)>& height, const std::string& datum)
{
    std::vector<std::string> names;
    for (int tr = 0; tr < down; ++tr)
        for (int tc = 0; tc < across; ++tc) {
            // Neighbours share an edge, so the stride is one less than the size. With 3 by 3
            // posts, two across and `first` 10, the transfer at tr 1, tc 0 is "12"; its r0 is 2,
            // the last row of "10", and its y is 4000015 - 60 = 3999955.
            const int r0 = tr * (rows - 1), c0 = tc * (columns - 1);
            const std::string name = std::to_string(first + tr * across + tc);
            write_placed(dir / name, name, sdts::make_rows(rows, columns, [&](int i, int j) { return height(r0 + i, c0 + j); }),
                         500015 + 30.0 * c0, 4000015 - 30.0 * r0, "16", 30, datum);
            names.push_back(name);
        }
    return names;
}

std::vector<std::vector<int32_t>> widen(const std::vector<std::vector<int16_t>>& rows)
{
    std::vector<std::vector<int32_t>> cells;
    for (const auto& row : rows)
        cells.emplace_back(row.begin(), row.end());
    return cells;
}

std::vector<std::vector<int32_t>> decode_real_module(const std::string& cel0)
{
    std::vector<std::vector<int32_t>> rows(472, std::vector<int32_t>(339));
    for (std::size_t i = 0; i < 472; ++i) {
        // Row 0 starts at byte 268, row 1 at 975, and each later one 707 further on. Row 471
        // starts at 333265 and its 678 bytes plus a terminator end at 333944, the whole module's
        // size, so `cel0` must be complete.
        std::size_t at = i == 0 ? 188 + 52 + 28 : 188 + 759 + (i - 1) * 707 + 28;
        // The bytes go through unsigned char so that a low byte above 0x7F does not spoil the high
        // one; the int16_t then restores the sign, 0x80 0x01 giving -32767.
        for (std::size_t j = 0; j < 339; ++j, at += 2)
            rows[i][j] = static_cast<int16_t>(static_cast<unsigned char>(cel0[at]) << 8 |
                                              static_cast<unsigned char>(cel0[at + 1]));
    }
    return rows;
}

std::string real_module(const std::string& name)
{
    // USGS ships the names in capitals (1107CEL0.DDF), copies in any case.
    std::error_code absent;
    // With the error code, a missing folder yields an empty loop and so "".
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVEL_FIXTURES), absent)) {
        std::string found = entry.path().filename().string(), lower = found;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != name || !entry.is_regular_file(absent))
            continue;
        // A copy of part of the transfer (a cell-values module of a few
        // rows) is not the real one the tests know.
        if (lower.size() >= 8 && lower.compare(lower.size() - 8, 8, "cel0.ddf") == 0 &&
            fs::file_size(entry.path(), absent) != real_cell_values_size)
            return "";
        return entry.path().string();
    }
    return "";
}

// strtod skips blanks and stops at the first character that is not part of a number: "rows: 472 x"
// with the label "rows:" gives 472. A label with no number after it gives 0.
double number_after(const std::string& line, const std::string& label)
{
    const std::size_t at = line.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << label << "' in " << line;
        return std::nan("");
    }
    return std::strtod(line.c_str() + at + label.size(), nullptr);
}

} // namespace testing_support
