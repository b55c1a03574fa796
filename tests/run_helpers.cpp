#include "run_helpers.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    std::ostringstream out;
    try {
        quorvel q(quorvel::Io{in, out, &c.files});
        c.nrows = q.rows();
        c.ncols = q.cols();
        c.highest = q.highest();
        c.lowest = q.lowest();
        auto copy = [&](const quorvel::Grid& grid) {
            std::vector<std::vector<int32_t>> cells;
            for (const quorvel::Row& row : grid)
                cells.emplace_back(row.get(), row.get() + c.ncols);
            return cells;
        };
        c.raw = copy(q.raw());
        c.processed = copy(q.processed());
        c.mirror = copy(q.mirror());
    } catch (const quorvel::failure& f) {
        c.failure = f.what();
    }
    c.screen = out.str();
    return c;
}

Program run_program(const std::string& input, const fs::path& cwd, Limits limits)
{
    TempDir io;
    write_file(io / "stdin", input);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open((io / "stdin").c_str(), O_RDONLY);
        int out = open((io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (limits.file_size != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{limits.file_size, limits.file_size};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        execl(QUORVEL_BINARY, "quorvel", static_cast<char*>(nullptr));
        _exit(127);
    }
    Program p;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeout_seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            p.err = "(killed: no end after " + std::to_string(limits.timeout_seconds) + " s)";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.out = read_file(io / "stdout");
    p.err = read_file(io / "stderr") + p.err;
    return p;
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // A test may have taken permissions away; give them back to clean up.
    for (auto& entry : fs::recursive_directory_iterator(path, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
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

std::string real_module(const std::string& name)
{
    fs::path p = fs::path(QUORVEL_FIXTURES) / name;
    return fs::is_regular_file(p) ? p.string() : std::string();
}

} // namespace testing_support
