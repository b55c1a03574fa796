// Running the command line's batch: every transfer found, every image name
// decided and checked, then the conversions, several at a time.
#include "command_line.h"
#include "console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Runs first(i) and then second(i, worker) for every i in [0, count) on
// `jobs` threads; `worker` is the thread's number, 0 to jobs - 1. Every first
// is done before any second: between() runs once, on one thread, when the
// first phase is over, and says whether the second runs. The threads are made
// before any work starts, since making a thread's stack stalls every thread
// that is faulting in memory.
template <class First, class Between, class Second>
bool in_two_phases(std::size_t count, int jobs, First first, Between between, Second second)
{
    std::atomic<std::size_t> next_first{0}, next_second{0};
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, first_over = false, go_on = false;
    std::size_t threads_in_all = 1, arrived = 0;
    auto worker = [&](int number) {
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return started; });
        }
        for (std::size_t i; (i = next_first++) < count;)
            first(i);
        {
            std::unique_lock<std::mutex> hold(lock);
            if (++arrived == threads_in_all) {
                go_on = between();
                first_over = true;
                changed.notify_all();
            } else {
                changed.wait(hold, [&] { return first_over; });
            }
        }
        if (go_on)
            for (std::size_t i; (i = next_second++) < count;)
                second(i, number);
    };
    std::vector<std::thread> threads;
    for (int number = 1; number < jobs; ++number) {
        try {
            threads.emplace_back(worker, number);
        } catch (const std::system_error&) {
            break; // fewer threads then
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        threads_in_all = threads.size() + 1;
        started = true;
    }
    changed.notify_all();
    worker(0);
    for (std::thread& t : threads)
        t.join();
    return go_on;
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
        redraw();
    }

    void failed(const std::string& transfer, const std::string& reason)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++done;
        ++failures;
        clear_progress();
        std::cerr << "quorvel: " << transfer << ": " << reason << '\n';
        redraw();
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
    void redraw()
    {
        if (!progress)
            return;
        auto now = std::chrono::steady_clock::now();
        if (done != total && shown && now - last_drawn < std::chrono::milliseconds(100))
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
    } catch (const std::exception& e) { // a thread's work must not end the run
        return e.what();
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
    return ends_with_nocase(path, ".tga");
}

// A transfer of the run, its modules found and its image named.
struct Planned {
    std::optional<Transfer> transfer; // empty when it cannot be converted
    std::string why, image, image_identity;
    std::vector<std::string> inputs; // the files it reads, resolved
};

// `image_file` is the image's name given by -o, or ""; otherwise the image
// goes into `folder` ("" for the current one), resolved as `folder_identity`.
Planned planned(const std::string& source, const std::string& image_file, const std::string& folder,
                const std::string& folder_identity)
{
    Planned p;
    try {
        p.transfer = find_transfer(source);
    } catch (const std::exception& e) {
        p.why = e.what();
        return p;
    }
    const std::string name = p.transfer->stem + ".tga";
    p.image = !image_file.empty() ? image_file : folder.empty() ? name : (fs::path(folder) / name).string();
    p.image_identity = !image_file.empty() ? identity(image_file) : (fs::path(folder_identity) / name).string();
    const std::string resolved = identity(source);
    p.inputs.push_back(resolved);
    if (!p.transfer->archive) {
        std::error_code absent;
        const fs::path modules = fs::is_directory(source, absent) ? fs::path(resolved) : fs::path(resolved).parent_path();
        p.inputs.push_back((modules / fs::path(p.transfer->ldef).filename()).string());
        p.inputs.push_back((modules / fs::path(p.transfer->cel0).filename()).string());
    }
    return p;
}

// False when two transfers would write one image (both named on standard
// error); an image over an input of the run makes its transfer fail.
bool names_apart(std::vector<Planned>& plan, const std::vector<std::string>& transfers)
{
    std::set<std::string> inputs;
    for (const Planned& p : plan)
        inputs.insert(p.inputs.begin(), p.inputs.end());
    std::map<std::string, std::size_t> writer_of;
    bool apart = true;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        if (!p.transfer)
            continue;
        auto [first, fresh] = writer_of.emplace(p.image_identity, i);
        if (!fresh) {
            std::cerr << "quorvel: " << transfers[first->second] << " and " << transfers[i] << " would both write "
                      << p.image << '\n';
            apart = false;
        } else if (inputs.count(p.image_identity)) {
            p.transfer.reset();
            p.why = "the image " + p.image + " would be written over an input of this run";
        }
    }
    return apart;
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
    reserve_unfinished_slots(jobs);
    remove_unfinished_on_signals();
    quorvel::keep_freed_memory();

    // Every transfer's modules and image name first: two transfers of the run
    // must not write one image, and no image may be written over an input.
    // The paths are compared resolved (absolute, links followed), each
    // folder resolved once.
    std::vector<Planned> plan(count);
    const std::string folder_identity = into_file ? "" : identity(folder);
    auto find = [&](std::size_t i) {
        plan[i] = planned(options.transfers[i], into_file ? output : "", output.empty() ? "" : folder.string(),
                          folder_identity);
    };
    Report report(count, options.quiet);
    auto convert_one = [&](std::size_t i, int worker) {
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
    };
    if (!in_two_phases(count, jobs, find, [&] { return names_apart(plan, options.transfers); }, convert_one)) {
        std::cerr << "quorvel: nothing was converted\n";
        return 1;
    }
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
