// Running the command line's batch: the plan, then the conversions several
// at a time, their sets put on the disk a group at a time.
#include "cli/command_line.h"
#include "cli/job.h"
#include "cli/plan.h"
#include "cli/report.h"
#include "platform/heap_tuning.h"
#include "output/formats.h"
#include "platform/image_file.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/file_names.h"
#include "work_pool.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The slots of the temporary files, as many to a set as a format's set has
// files (an image and its sidecars): a set holds its slots from its first
// file's creation until its rename, which a group of sets waiting for one
// flush makes later than the conversion's end.
class SetSlots {
public:
    explicit SetSlots(int sets) : per_set(static_cast<int>(most_files_in_a_set()))
    {
        for (int k = sets - 1; k >= 0; --k)
            free_sets.push_back(k);
        reserve_unfinished_slots(per_set * sets);
    }
    // The first slot of a free set.
    int take()
    {
        std::unique_lock<std::mutex> hold(lock);
        freed.wait(hold, [&] { return !free_sets.empty(); });
        const int set = free_sets.back();
        free_sets.pop_back();
        return per_set * set;
    }
    void give(int slot)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            free_sets.push_back(slot / per_set);
        }
        freed.notify_one();
    }

private:
    const int per_set;
    std::mutex lock;
    std::condition_variable freed;
    std::vector<int> free_sets;
};

// Sets written without their own flush are put on the disk by one flush of
// the file system that holds the output folder, then renamed into place
// and listed, each as one: a group commit. The thread that brings a set
// while no flush is under way, and finds as many sets waiting as there are
// jobs (or no other conversion under way that could bring one), flushes
// every set waiting, and again for those that came meanwhile; the others go
// on converting. So a group is at least a set a job, more when conversions
// outrun the disk, and a set waits at most for the conversions under way
// and one flush; those left at the end are flushed by finish(). A flush per
// file costs the disk a cache flush per file; one per group keeps the same
// promise (no image under its name that is not on the disk) at a fraction
// of the flushes.
class GroupCommit {
public:
    using Done = std::function<void(std::size_t transfer, Converted& c, std::string failure)>;
    GroupCommit(std::string folder, std::size_t group, Done done)
        : folder(std::move(folder)), group(group), done(std::move(done))
    {
    }
    // Around each conversion: a set may come from it.
    void converting() { ++under_way; }
    void converted() { --under_way; }
    void add(std::size_t transfer, Converted c)
    {
        std::unique_lock<std::mutex> hold(lock);
        waiting.emplace_back(transfer, std::move(c));
        if (flushing || (waiting.size() < group && under_way > 0))
            return;
        drain(hold);
    }
    // The sets still waiting, once every conversion is over.
    void finish()
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!flushing)
            drain(hold);
    }

private:
    void drain(std::unique_lock<std::mutex>& hold)
    {
        flushing = true;
        while (!waiting.empty()) {
            std::vector<std::pair<std::size_t, Converted>> ready;
            ready.swap(waiting);
            hold.unlock();
            commit(ready);
            hold.lock();
        }
        flushing = false;
    }

private:
    void commit(std::vector<std::pair<std::size_t, Converted>>& ready)
    {
        if (ready.empty())
            return;
        errno = 0;
        const bool on_disk = flush_file_system(folder);
        const int cause = errno;
        for (auto& [transfer, c] : ready) {
            if (on_disk) {
                done(transfer, c, commit_set(c));
            } else {
                const std::string why = write_failure(c.names[0], *c.files[0], cause, c.whats[0]);
                c.files.clear();
                done(transfer, c, why);
            }
        }
    }

    const std::string folder;
    const std::size_t group;
    const Done done;
    std::atomic<int> under_way{0};
    std::mutex lock;
    bool flushing = false;
    std::vector<std::pair<std::size_t, Converted>> waiting;
};

// The sets that may wait for a flush besides those being converted: when
// conversions outrun the disk this many, they wait for the flush under way.
constexpr int sets_waiting_at_most = 64;

// The folder the images go into, made if missing, or the folder of the
// image file -o names; said once, before anything is converted, when it
// cannot be made or written. False then. The folders made for it go into
// `made`, the deepest first.
bool output_folder_ready(const fs::path& folder, const std::string& shown, std::vector<fs::path>& made)
{
    fs::path missing = folder.lexically_normal();
    if (!missing.has_filename())
        missing = missing.parent_path();
    for (std::error_code absent; !missing.empty() && !fs::exists(missing, absent) && !absent;
         missing = missing.parent_path())
        made.push_back(missing);
    std::error_code cannot;
    fs::create_directories(folder, cannot);
    if (cannot) {
        std::cerr << "quorvel: " << printable(shown) << ": the folder cannot be made: " << cannot.message() << '\n';
        return false;
    }
    errno = 0;
    if (!may_write(name_of(folder))) {
        std::cerr << "quorvel: " << printable(shown) << ": the folder cannot be written: "
                  << std::strerror(errno ? errno : EACCES) << '\n';
        return false;
    }
    return true;
}

} // namespace

int run_batch(const Options& given)
{
    Options options = given;
    if (const std::string problem = settle_format(options); !problem.empty()) {
        std::cerr << "quorvel: " << problem << " (see quorvel --help)\n";
        return 2;
    }
    // The dialogue's habit, an image's name after the modules (quorvel
    // 2000LDEF.DDF 2000CEL0.DDF mine.tga): said before anything is written.
    for (const std::string& transfer : options.transfers) {
        std::error_code absent;
        if (format_by_extension(transfer) && !fs::exists(fs::symlink_status(path_of(transfer), absent))) {
            std::cerr << "quorvel: " << printable(transfer) << ": no such transfer; -o names the output (see quorvel --help)\n";
            return 2;
        }
    }
    const std::size_t count = options.transfers.size();
    const std::string& output = options.output;
    const bool into_file = !output.empty() && names_an_image(output, options.format, count > 1);
    if (count > 1 && into_file) {
        std::cerr << "quorvel: -o " << printable(output)
                  << " names a file; with several transfers it must name a folder (see quorvel --help)\n";
        return 2;
    }
    const fs::path folder = output.empty() ? fs::path(".") : path_of(output);
    fs::path image_folder = into_file ? folder.parent_path() : folder;
    if (image_folder.empty())
        image_folder = ".";
    std::vector<fs::path> made;
    if (!output_folder_ready(image_folder, into_file || output.empty() ? name_of(image_folder) : output, made))
        return 1;
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), count));
    // The jobs run on the pool, beside the helpers that share an image's
    // work between them: as many threads as the processors, or as the jobs
    // where more are asked for.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    size_work_pool(std::max(processors, static_cast<unsigned>(jobs)) - 1);
    // Sets of several transfers into one folder are put on the disk a group
    // at a time; one transfer's, or one written through a link (which may
    // lead to another file system), flush their own files.
    const bool grouped = !options.no_sync && count > 1 && grouped_flush_supported();
    const OnDisk when = options.no_sync ? OnDisk::whenever : grouped ? OnDisk::soon : OnDisk::now;
    SetSlots slots(jobs + (grouped ? sets_waiting_at_most : 0));

    remove_unfinished_on_signals();
    keep_freed_memory();

    // Every transfer's modules and image name first: two transfers of the run
    // must not write one image, and no image may be written over an input.
    // The files are compared by identity, each folder resolved once.
    std::vector<Planned> plan(count);
    const std::string folder_identity = into_file ? "" : identity(name_of(folder));
    auto find = [&](std::size_t i) {
        plan[i] = planned(options.transfers[i], into_file ? output : "", output.empty() ? "" : output,
                          folder_identity, options.format);
        Planned& p = plan[i];
        if (!options.range_of_all || !p.converts())
            return;
        // --range=all: every grid's extremes before any image is written.
        Converted read = guarded([&] {
            TransferModules m;
            read_modules(*p.transfer, false, m);
            p.heights = heights_of(read_grid(*p.transfer, m, false).grid);
            return Converted{};
        });
        if (!read.failure.empty()) {
            p.fails(read.failure);
        }
    };
    HeightRange range_of_all;
    // With -v, the copies of a transfer converted once are said with it.
    std::vector<std::vector<std::size_t>> copies(count);
    auto between = [&] {
        check_plan(plan, options.transfers);
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t first = i;
            while (plan[first].outcome == Planned::Outcome::duplicate)
                first = plan[first].copy_of;
            if (first != i)
                copies[first].push_back(i);
        }
        bool found = false;
        for (const Planned& p : plan)
            if (p.converts() && p.heights.found) {
                range_of_all.low = found ? std::min(range_of_all.low, p.heights.range.low) : p.heights.range.low;
                range_of_all.high = found ? std::max(range_of_all.high, p.heights.range.high) : p.heights.range.high;
                found = true;
            }
    };
    const HeightRange* range = !options.ranged ? nullptr : options.range_of_all ? &range_of_all : &options.range;
    Report report(count, options);
    // A set in place (or not): listed, or its transfer's failure; its slots free again.
    auto done = [&](std::size_t i, Converted& c, const std::string& failure) {
        if (failure.empty()) {
            for (const std::string& name : c.stale)
                report.note(options.transfers[i], "removed " + name + ", the sidecar of the image it replaced");
            report.converted(plan[i].image);
        } else {
            report.failed(options.transfers[i], failure);
        }
        slots.give(c.slot);
    };
    GroupCommit group(name_of(image_folder), static_cast<std::size_t>(jobs), done);
    auto convert_one = [&](std::size_t i) {
        const Planned& p = plan[i];
        if (report.stopped() || program_is_ending())
            return;
        if (!copies[i].empty()) {
            std::string names;
            for (std::size_t k = 0; k < copies[i].size(); ++k)
                names += (k == 0 ? "" : k + 1 == copies[i].size() ? " and " : ", ") + options.transfers[copies[i][k]];
            report.note(options.transfers[i], std::to_string(copies[i].size()) +
                                                  (copies[i].size() == 1 ? " copy" : " copies") + " of it skipped: " +
                                                  names);
        }
        switch (p.outcome) {
        case Planned::Outcome::duplicate:
            report.duplicate();
            return;
        case Planned::Outcome::fails:
            report.failed(options.transfers[i], p.why);
            return;
        case Planned::Outcome::convert:
            break;
        }
        const int slot = slots.take();
        group.converting();
        Converted c = guarded([&] {
            return convert_transfer(*p.transfer, p.image, slot, options, range, jobs, when);
        });
        group.converted();
        c.slot = slot;
        for (const std::string& warning : c.warnings)
            report.warn(options.transfers[i], warning);
        for (const std::string& note : c.notes)
            report.note(options.transfers[i], note);
        if (c.skipped) {
            report.skipped(options.transfers[i], p.image);
            slots.give(slot);
        } else if (!c.failure.empty()) {
            done(i, c, c.failure);
        } else if (!c.flushed) {
            group.add(i, std::move(c));
        } else {
            done(i, c, commit_set(c));
        }
    };
    // Every transfer found before the plan is checked, and the plan checked
    // before any is converted: each phase on `jobs` threads of the pool.
    const unsigned job_helpers = static_cast<unsigned>(jobs - 1);
    on_pool(count, job_helpers, [&](std::size_t i, unsigned) { find(i); });
    between();
    on_pool(count, job_helpers, [&](std::size_t i, unsigned) { convert_one(i); });
    group.finish();
    // The folders made for images that were not written (their transfers
    // failed) go, if nothing else was put in them meanwhile: removing a
    // folder removes only an empty one.
    for (const fs::path& folder_made : made) {
        std::error_code kept;
        if (!fs::remove(folder_made, kept) || kept)
            break;
    }
    report.finish();
    std::cout.flush();
    return report.failed_count() == 0 && !report.stopped() ? 0 : 1;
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
    const int status = options.mosaic.empty() ? run_batch(options) : run_mosaic(options);
    // A signal's handler, on another thread, is ending the program: the run
    // ends with the signal, as the handler makes it, not with this status.
    if (program_is_ending())
        wait_for_the_end();
    stop_work_pool();
    return status;
}

