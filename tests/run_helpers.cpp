#include "run_helpers.h"

#include "grid_cells.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testing_support {

std::string answers(const std::string& ldef, const std::string& cel0, const std::string& out)
{
    return "k" + ldef + "\n" + cel0 + "\n" + out + "\nk";
}

Conversion convert_in_memory(const std::string& ldef, const std::string& cel0)
{
    Conversion c;
    c.files = {{"a_ldef.ddf", ldef}, {"a_cel0.ddf", cel0}};
    std::istringstream in(answers("a_ldef.ddf", "a_cel0.ddf", "a.tga"));
    std::ostringstream out, err;
    try {
        quorvel q(quorvel::Io{in, out, &c.files, err});
        c.nrows = q.rows();
        c.ncols = q.cols();
        c.highest = q.highest();
        c.lowest = q.lowest();
        c.raw = cells_of(q.raw(), c.ncols);
        c.processed = cells_of(q.processed(), c.ncols);
        c.mirror = cells_of(q.mirror(), c.ncols);
    } catch (const quorvel::failure& f) {
        c.failure = f.what();
    }
    c.screen = out.str();
    c.refusals = err.str();
    return c;
}

#if !defined(_WIN32)
Program run_program(const std::string& input, const fs::path& cwd, Limits limits)
{
    TempDir io;
    write_file(io / "stdin", input);
    // Output through pipes: the file size limit must not reach them.
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open((io / "stdin").c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(limits.standard_output ? open(limits.standard_output, O_WRONLY) : out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (limits.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        for (int sig : limits.ignored_signals)
            if (sig != 0)
                signal(sig, SIG_IGN);
        if (limits.file_size != unlimited) {
            rlimit r{static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        execl(limits.binary, "quorvel", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Program p;
    std::string* sinks[2] = {&p.out, &p.err};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeout_seconds);
    bool timed_out = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    p.max_rss_kib = usage.ru_maxrss;
    p.raw_out = p.out;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (timed_out)
        p.err += "(killed: no end after " + std::to_string(limits.timeout_seconds) + " s)";
    return p;
}

#else
// Windows: the program through CreateProcess, its standard input from a file
// and its output into files, which are read back with the line ends that
// text mode writes turned into newlines.
namespace {

HANDLE inheritable(const fs::path& path, bool write)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string without_carriage_returns(std::string text)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

} // namespace

Program run_program(const std::string& input, const fs::path& cwd, Limits limits)
{
    TempDir io;
    write_file(io / "stdin", input);
    HANDLE in = inheritable(io.path / "stdin", false), out = inheritable(io.path / "stdout", true),
           err = inheritable(io.path / "stderr", true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command = L"\"" + fs::path(limits.binary).wstring() + L"\"";
    PROCESS_INFORMATION process{};
    // Wine, with many tests starting programs at once, now and then fails a
    // start that succeeds when tried again.
    bool started = false;
    DWORD why = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(200);
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.wstring().c_str(),
                                 &startup, &process);
        why = started ? 0 : GetLastError();
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("CreateProcess failed for " + std::string(limits.binary) + " (error " +
                                 std::to_string(why) + ")");
    Program p;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limits.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 137);
        WaitForSingleObject(process.hProcess, INFINITE);
        p.err = "(killed: no end after " + std::to_string(limits.timeout_seconds) + " s)";
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    p.status = static_cast<int>(status);
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
        p.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    p.raw_out = read_file(io / "stdout");
    p.out = without_carriage_returns(p.raw_out);
    p.err = without_carriage_returns(read_file(io / "stderr")) + p.err;
    return p;
}
#endif

TempDir::TempDir()
{
    // A new folder of a name no other test has taken.
    static std::mt19937_64 names(std::random_device{}() ^
                                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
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
    std::error_code ignored;
    // A test may have taken permissions away; give them back to clean up.
    for (fs::recursive_directory_iterator entry(path, ignored), end; !ignored && entry != end;
         entry.increment(ignored))
        fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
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
        std::size_t at = i == 0 ? 188 + 52 + 28 : 188 + 759 + (i - 1) * 707 + 28;
        for (std::size_t j = 0; j < 339; ++j, at += 2)
            rows[i][j] = static_cast<int16_t>(static_cast<unsigned char>(cel0[at]) << 8 |
                                              static_cast<unsigned char>(cel0[at + 1]));
    }
    return rows;
}

std::string real_module(const std::string& name)
{
    fs::path p = fs::path(QUORVEL_FIXTURES) / name;
    return fs::is_regular_file(p) ? p.string() : std::string();
}

} // namespace testing_support
