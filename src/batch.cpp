// Running the command line's batch: every transfer found, every image name
// decided and checked, then the conversions, several at a time.
#include "command_line.h"
#include "console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs work(i, worker) for i in [0, count) on `jobs` threads; `worker` is the
// thread's number, 0 to jobs - 1.
template <class Work>
void in_parallel(std::size_t count, int jobs, Work work)
{
    std::atomic<std::size_t> next{0};
    auto worker = [&](int number) {
        for (std::size_t i; (i = next++) < count;)
            work(i, number);
    };
    std::vector<std::thread> threads;
    for (int number = 1; number < jobs; ++number) {
        try {
            threads.emplace_back(worker, number);
        } catch (const std::system_error&) {
            break; // fewer threads then
        }
    }
    worker(0);
    for (std::thread& t : threads)
        t.join();
}

// Standard output and error, shared by the conversions: one whole line at a
// time, and at a terminal a progress line that redraws itself in place.
class Report {
public:
    Report(std::size_t total, bool quiet) : total(total), quiet(quiet), progress(error_is_terminal()) {}

    void converted(const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++done;
        if (!quiet) {
            clear_progress();
            std::cout << image << '\n';
            std::cout.flush();
        }
        redraw(false);
    }

    void failed(const std::string& transfer, const std::string& reason)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++done;
        ++failures;
        clear_progress();
        std::cerr << "quorvel: " << transfer << ": " << reason << '\n';
        redraw(false);
    }

    // The closing summary, at a terminal only.
    void finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!progress)
            return;
        clear_progress();
        std::cerr << done - failures << " converted, " << failures << " failed\n";
    }

    std::size_t failed_count() const { return failures; }

private:
    void clear_progress()
    {
        if (progress && shown)
            std::cerr << "\r\x1b[K";
        shown = false;
    }

    // At most every tenth of a second, and at the last transfer.
    void redraw(bool always)
    {
        if (!progress)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!always && done != total && shown && now - last_drawn < std::chrono::milliseconds(100))
            return;
        last_drawn = now;
        double seconds = std::chrono::duration<double>(now - start).count();
        char line[160];
        std::snprintf(line, sizeof line, "\r%zu/%zu, %zu failed, %.1f transfers/s\x1b[K", done, total, failures,
                      seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        std::cerr << line;
        std::cerr.flush();
        shown = true;
    }

    std::mutex lock;
    const std::size_t total;
    const bool quiet;
    const bool progress;
    std::size_t done = 0, failures = 0;
    bool shown = false;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_drawn = start;
};

// The dialogue of a conversion of the command line goes nowhere.
struct Discard : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Converts one transfer into `image`; "" when it was written, else why not.
std::string convert(const Transfer& t, const std::string& image, int slot)
{
    try {
        quorvel::reserve_thread_memory();
        quorvel::MemoryFiles modules;
        if (t.archive)
            modules = read_archive_modules(t);
        quorvel::Given given{t.ldef, t.cel0, image, t.archive ? &modules : nullptr, slot};
        Discard discard;
        std::ostream nowhere(&discard);
        std::istream nothing(nullptr);
        quorvel::Io io{nothing, nowhere, nullptr, nowhere, false, &given};
        quorvel conversion(io);
        return "";
    } catch (const quorvel::failure& f) {
        return f.what();
    } catch (const std::bad_alloc&) {
        return "not enough memory to convert it";
    }
}

// A path's spelling for telling two of them apart: absolute, with no . or ..
// and the links of the part that exists resolved.
std::string identity(const fs::path& p)
{
    std::error_code unresolved;
    fs::path resolved = fs::weakly_canonical(p, unresolved);
    return (unresolved ? fs::absolute(p).lexically_normal() : resolved).string();
}

// With one transfer, -o names the image file when it is a file already or a
// name ending in .tga; anything else is the folder for the image.
bool names_an_image(const std::string& path)
{
    std::error_code absent;
    if (fs::exists(path, absent))
        return !fs::is_directory(path, absent);
    const std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    return tail.size() == 4 && tail[0] == '.' && (tail[1] | 0x20) == 't' && (tail[2] | 0x20) == 'g' &&
           (tail[3] | 0x20) == 'a';
}

} // namespace

int run_batch(const Options& options)
{
    const std::size_t count = options.transfers.size();
    const std::string& output = options.output;
    const bool into_file = count == 1 && !output.empty() && names_an_image(output);
    if (count > 1 && !output.empty()) {
        std::error_code absent;
        if (fs::exists(output, absent) && !fs::is_directory(output, absent)) {
            std::cerr << "quorvel: -o " << output << " names a file; with several transfers it must name a folder"
                      << " (see quorvel --help)\n";
            return 2;
        }
    }
    const fs::path folder = output.empty() ? fs::path(".") : fs::path(output);
    if (!into_file) {
        std::error_code cannot;
        fs::create_directories(folder, cannot);
        if (cannot) {
            std::cerr << "quorvel: " << output << ": the folder cannot be made: " << cannot.message() << '\n';
            return 1;
        }
    }
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), count));
    begin_concurrent_writes(jobs);
    quorvel::keep_freed_memory();

    // Every transfer's modules and image name first: two transfers of the run
    // must not write one image, and no image may be written over an input.
    // The paths are compared resolved (absolute, links followed), each
    // folder resolved once.
    struct Planned {
        std::optional<Transfer> transfer;
        std::string why, image, image_identity;
        std::vector<std::string> inputs;
    };
    std::vector<Planned> plan(count);
    const std::string folder_identity = into_file ? "" : identity(folder);
    in_parallel(count, jobs, [&](std::size_t i, int) {
        Planned& p = plan[i];
        try {
            p.transfer = find_transfer(options.transfers[i]);
        } catch (const std::exception& e) {
            p.why = e.what();
            return;
        }
        const std::string name = p.transfer->stem + ".tga";
        p.image = into_file ? output : output.empty() ? name : (folder / name).string();
        p.image_identity = into_file ? identity(output) : (fs::path(folder_identity) / name).string();
        const std::string source = identity(options.transfers[i]);
        p.inputs.push_back(source);
        if (!p.transfer->archive) {
            const fs::path ldef(p.transfer->ldef), cel0(p.transfer->cel0);
            const fs::path modules = fs::is_directory(options.transfers[i]) ? fs::path(source)
                                                                            : fs::path(source).parent_path();
            p.inputs.push_back((modules / ldef.filename()).string());
            p.inputs.push_back((modules / cel0.filename()).string());
        }
    });
    std::set<std::string> inputs;
    for (const Planned& p : plan)
        inputs.insert(p.inputs.begin(), p.inputs.end());
    std::map<std::string, std::size_t> writer_of;
    bool clash = false;
    for (std::size_t i = 0; i < count; ++i) {
        Planned& p = plan[i];
        if (!p.transfer)
            continue;
        auto [first, fresh] = writer_of.emplace(p.image_identity, i);
        if (!fresh) {
            std::cerr << "quorvel: " << options.transfers[first->second] << " and " << options.transfers[i]
                      << " would both write " << p.image << '\n';
            clash = true;
        } else if (inputs.count(p.image_identity)) {
            p.transfer.reset();
            p.why = "the image " + p.image + " would be written over an input of this run";
        }
    }
    if (clash) {
        std::cerr << "quorvel: nothing was converted\n";
        return 1;
    }

    Report report(count, options.quiet);
    in_parallel(count, jobs, [&](std::size_t i, int worker) {
        const Planned& p = plan[i];
        if (!p.transfer) {
            report.failed(options.transfers[i], p.why);
            return;
        }
        std::string failed = convert(*p.transfer, p.image, worker);
        if (failed.empty())
            report.converted(p.image);
        else
            report.failed(options.transfers[i], failed);
    });
    report.finish();
    std::cout.flush();
    return report.failed_count() == 0 ? 0 : 1;
}

int run_command_line(int argc, char** argv)
{
    Options options;
    std::string problem;
    switch (parse_arguments(argc, argv, options, problem)) {
    case Request::help:
        std::cout << usage_text;
        return 0;
    case Request::version:
        std::cout << "quorvel " QUORVEL_VERSION "\n";
        return 0;
    case Request::usage_error:
        std::cerr << "quorvel: " << problem << " (see quorvel --help)\n";
        return 2;
    case Request::convert:
        break;
    }
    return run_batch(options);
}
