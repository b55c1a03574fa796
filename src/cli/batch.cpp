// Running the command line's batch: every transfer found, every image name
// decided and checked, then the conversions, several at a time.
#include "cli/command_line.h"
#include "platform/console.h"
#include "output/conversion.h"
#include "output/formats.h"
#include "output/sidecars.h"
#include "dialogue/heap_tuning.h"
#include "output/image_file.h"
#include "platform/file_names.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
// first phase is over. The threads are made before any work starts, since
// making a thread's stack stalls every thread that is faulting in memory.
template <class First, class Between, class Second>
void in_two_phases(std::size_t count, int jobs, First first, Between between, Second second)
{
    std::atomic<std::size_t> next_first{0}, next_second{0};
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, first_over = false;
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
                between();
                first_over = true;
                changed.notify_all();
            } else {
                changed.wait(hold, [&] { return first_over; });
            }
        }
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
}

// A name as it may be printed: its control characters escaped as in C
// (\n, \t, \033), so that one name is one line and nothing in it reaches
// the terminal as a command.
std::string printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            shown += ch;
            continue;
        }
        static const char letters[] = "abtnvfr";
        if (c >= '\a' && c <= '\r') {
            shown += '\\';
            shown += letters[c - '\a'];
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            shown += octal;
        }
    }
    return shown;
}

// The first error writing standard output met.
std::atomic<int> output_error{0};

// The run's counts as a signal handler may read them, for the last line
// an interrupted run leaves at a terminal.
struct RunCounts {
    std::atomic<std::size_t> converted{0}, failed{0}, skipped{0};
    std::atomic<std::size_t> duplicates{0}; // transfers converted under another of their names
    std::size_t total = 0;
    std::atomic<std::size_t> progress_shown{0}; // the width of the progress line on the screen
};
std::atomic<RunCounts*> counts_of_the_run{nullptr};

// Safe in a signal handler: digits written by hand, one write.
void say_interrupted()
{
    const RunCounts* counts = counts_of_the_run.load();
    if (!counts)
        return;
    char line[160];
    std::size_t at = 0;
    auto text = [&](const char* t) {
        while (*t && at < sizeof line)
            line[at++] = *t++;
    };
    auto number = [&](std::size_t n) {
        char digits[24];
        int k = 0;
        do
            digits[k++] = static_cast<char>('0' + n % 10);
        while ((n /= 10) > 0);
        while (k > 0 && at < sizeof line)
            line[at++] = digits[--k];
    };
    const std::size_t converted = counts->converted, failed = counts->failed, skipped = counts->skipped;
    // The progress line overwritten with spaces: no escape sequence, which
    // not every console takes.
    text("\r");
    for (std::size_t n = counts->progress_shown; n > 0 && at < sizeof line / 2; --n)
        line[at++] = ' ';
    text("\rinterrupted: ");
    number(converted);
    text(" converted, ");
    number(failed);
    text(" failed, ");
    if (skipped > 0) {
        number(skipped);
        text(" skipped, ");
    }
    number(counts->total - std::min(counts->total, converted + failed + skipped + counts->duplicates));
    text(" not started\n");
    write_error_now(line, at);
}

// Standard output and error, shared by the conversions: one whole line at a
// time, and at a terminal a progress line that redraws itself in place,
// never wider than the terminal, and a last line with the counts (also
// when a signal ends the run). Nothing more is listed once a signal is
// ending the program or standard output can no longer be written.
class Report {
public:
    Report(std::size_t total, const Options& options)
        : quiet(options.quiet), null(options.null), verbose(options.verbose),
          progress(error_is_terminal() && !options.quiet)
    {
        counts.total = total;
        if (progress) {
            counts_of_the_run = &counts;
            say_on_ending_signal(say_interrupted);
        }
    }
    ~Report()
    {
        say_on_ending_signal(nullptr);
        counts_of_the_run = nullptr;
    }

    void converted(const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.converted;
        if (!quiet && !program_is_ending() && !output_gone) {
            clear_progress();
            if (null)
                std::cout << image << '\0';
            else
                std::cout << printable(image) << '\n';
            // Its reader gone (EPIPE, where SIGPIPE is ignored) or its device
            // full: the run ends, and says why at exit.
            errno = 0;
            if (!std::cout.flush()) {
                output_gone = true;
                int expected = 0;
                output_error.compare_exchange_strong(expected, errno ? errno : EIO);
            }
        }
        redraw();
    }

    void failed(const std::string& transfer, const std::string& reason)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.failed;
        say(transfer, reason);
    }

    // A transfer not converted, by -n, since its image is in place as this
    // run would write it: counted, and said with -v.
    void skipped(const std::string& transfer, const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.skipped;
        if (verbose)
            say(transfer, "skipped, its image " + image + " is in place");
        else
            redraw();
    }

    // A line said with -v only.
    void note(const std::string& transfer, const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (verbose)
            say(transfer, what);
    }

    // The closing summary, at a terminal (unless -q), and with -v anywhere.
    void finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!progress && !verbose)
            return;
        clear_progress();
        std::cerr << counts.converted << " converted, " << counts.failed << " failed";
        if (counts.skipped > 0)
            std::cerr << ", " << counts.skipped << " skipped";
        std::cerr << '\n';
    }

    // A line about a transfer that is not its failure.
    void warn(const std::string& transfer, const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        say(transfer, what);
    }

    // A transfer converted under another name of the run.
    void duplicate()
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.duplicates;
        redraw();
    }

    std::size_t failed_count() const { return counts.failed; }
    // Whether the run is to stop: standard output's reader is gone.
    bool stopped() const { return output_gone; }

private:
    void say(const std::string& transfer, const std::string& what)
    {
        clear_progress();
        std::cerr << printable("quorvel: " + transfer + ": " + what) << '\n';
        redraw();
    }

    // Spaces over the progress line, rather than an escape sequence, which
    // not every console takes.
    void clear_progress()
    {
        if (progress && counts.progress_shown > 0)
            std::cerr << '\r' << std::string(counts.progress_shown, ' ') << '\r';
        counts.progress_shown = 0;
    }

    std::size_t done() const { return counts.converted + counts.failed + counts.skipped + counts.duplicates; }

    // At most every tenth of a second, and at the last transfer; shortened
    // to fit the terminal's width, so that it never wraps.
    void redraw()
    {
        if (!progress)
            return;
        auto now = std::chrono::steady_clock::now();
        if (done() != counts.total && counts.progress_shown > 0 && now - last_drawn < std::chrono::milliseconds(100))
            return;
        last_drawn = now;
        double seconds = std::chrono::duration<double>(now - start).count();
        char longest[160], shorter[80], shortest[48];
        std::snprintf(shortest, sizeof shortest, "%zu/%zu", done(), counts.total);
        std::snprintf(shorter, sizeof shorter, "%s, %zu failed", shortest, counts.failed.load());
        std::snprintf(longest, sizeof longest, "%s, %.1f transfers/s", shorter,
                      seconds > 0 ? static_cast<double>(done()) / seconds : 0.0);
        // The last column left free: a terminal that wraps there would
        // move the cursor to the next line.
        const std::size_t width = terminal_width(), room = width > 1 ? width - 1 : 0;
        std::string line = longest;
        for (const char* fewer : {shorter, shortest})
            if (width > 0 && line.size() > room)
                line = fewer;
        if (width > 0 && line.size() > room)
            line.resize(room);
        if (line.empty())
            return;
        // What is left of a longer line before is covered with spaces.
        const std::size_t shown = counts.progress_shown;
        std::cerr << '\r' << line;
        if (shown > line.size())
            std::cerr << std::string(shown - line.size(), ' ') << '\r' << line;
        std::cerr.flush();
        counts.progress_shown = line.size();
    }

    std::mutex lock;
    const bool quiet, null, verbose;
    const bool progress;
    RunCounts counts;
    std::atomic<bool> output_gone{false};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_drawn = start;
};

// The modules a conversion reads, from the transfer's folder or archive.
struct TransferModules {
    NamedModule ldef, cel0, ddsh;
    std::map<std::string, NamedModule> spatial; // IREF, XREF, RSDF, IDEN: those the transfer has
    ArchiveModules members;                      // holds an archive's share of the run's memory
    const NamedModule& module(const char* name) const
    {
        static const NamedModule none;
        auto found = spatial.find(name);
        return found == spatial.end() ? none : found->second;
    }
};

void read_modules(const Transfer& t, bool with_spatial, TransferModules& m)
{
    m.ldef.name = t.ldef;
    m.cel0.name = t.cel0;
    m.ddsh.name = t.ddsh;
    if (with_spatial)
        for (const auto& [module, file] : t.spatial)
            m.spatial[module].name = file;
    if (t.archive) {
        read_archive_modules(t, m.members);
        // Hard links make one member stand for several modules: it is
        // copied for all but the last.
        std::vector<NamedModule*> named{&m.ldef, &m.cel0, &m.ddsh};
        for (auto& [module, one] : m.spatial)
            named.push_back(&one);
        std::map<std::string, int> uses;
        for (NamedModule* one : named)
            ++uses[one->name];
        for (NamedModule* one : named) {
            if (one->name.empty())
                continue;
            std::string& bytes = m.members.files[one->name];
            one->bytes = ModuleBytes(--uses[one->name] == 0 ? std::move(bytes) : std::string(bytes));
        }
        return;
    }
    m.ldef.bytes = read_module_file(t.ldef, largest_small_module);
    m.cel0.bytes = read_module_file(t.cel0, largest_cell_values);
    if (!t.ddsh.empty())
        m.ddsh.bytes = read_module_file(t.ddsh, largest_small_module);
    for (auto& [module, named] : m.spatial)
        named.bytes = read_module_file(named.name, largest_small_module);
}

// What a conversion asks for and what it tells: the failure ("" when the
// image was written) and the lines about it that are not failures.
struct Converted {
    std::string failure;
    std::vector<std::string> warnings;
    std::vector<std::string> notes; // said with -v only
    bool skipped = false;           // -n: its set is in place as this run would write it
    // The set written, not yet in place: the image, then its sidecars, with
    // their names and what each is, and the old sidecars it removes.
    std::vector<std::unique_ptr<ImageFile>> files;
    std::vector<std::string> names;
    std::vector<const char*> whats;
    std::vector<std::string> stale;
    bool flushed = false; // on the disk already, file by file (or never to be: --no-sync)
    int slot = 0;         // the first of its set's slots
};

// One file of an image's set: its name, what it is (for the messages) and
// its bytes.
struct OutputFile {
    std::string name;
    const char* what;
    std::function<bool(std::streambuf&)> write;
};

// An image's set written beside its names (the image first in `outputs`)
// into `c.files`, each file finished, its bytes put on the disk as `when`
// says; "" when it was, else why not, with nothing of it left.
std::string write_set(const std::vector<OutputFile>& outputs, int slot, OnDisk when, Converted& c)
{
    // Rows smaller than this are gathered here and go out in whole blocks;
    // a sidecar is a few hundred bytes.
    constexpr std::size_t block_bytes = std::size_t{1} << 18, text_bytes = std::size_t{1} << 12;
    std::vector<std::unique_ptr<char[]>> buffers;
    c.files.clear();
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::size_t size = k == 0 ? block_bytes : text_bytes;
        buffers.emplace_back(new char[size]);
        c.files.push_back(std::make_unique<ImageFile>(slot + static_cast<int>(k)));
        std::string why;
        if (!c.files[k]->open(outputs[k].name, buffers[k].get(), size, why)) {
            c.files.clear();
            return "cannot open " + outputs[k].name + " as the output file: " + why;
        }
        c.names.push_back(outputs[k].name);
        c.whats.push_back(outputs[k].what);
    }
    // A file written through a link may be on another file system than the
    // output folder's, which a group's flush covers: the set flushes its own.
    for (std::size_t k = 0; k < outputs.size(); ++k)
        if (when == OnDisk::soon && c.files[k]->target() != outputs[k].name)
            when = OnDisk::now;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const bool written = outputs[k].write(*c.files[k]->bytes());
        const bool finished = c.files[k]->finish(when);
        const int cause = finished ? 0 : errno;
        if (!finished || !written) {
            std::string why = write_failure(outputs[k].name, *c.files[k], cause, outputs[k].what);
            c.files.clear();
            return why;
        }
    }
    c.flushed = when != OnDisk::soon;
    return "";
}

// The set of `c` renamed into place as one (see commit_together); "" when
// it was, else why not.
std::string commit_set(Converted& c)
{
    std::vector<ImageFile*> set;
    for (auto& f : c.files)
        set.push_back(f.get());
    std::size_t failed = 0;
    std::string why;
    if (!commit_together(set.data(), set.size(), failed, c.stale))
        why = write_failure(c.names[failed], *c.files[failed], errno, c.whats[failed]);
    c.files.clear();
    return why;
}

// "1,234": thousands apart, as the clamping line shows them.
std::string with_separators(std::size_t n)
{
    std::string digits = std::to_string(n), shown;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            shown += ',';
        shown += digits[i];
    }
    return shown;
}

// Whether the file `name` holds exactly `text` (a sidecar this run would
// write again).
bool holds_exactly(const std::string& name, const std::string& text)
{
    std::error_code absent;
    if (fs::file_size(path_of(name), absent) != text.size() || absent)
        return false;
    std::ifstream in(path_of(name), std::ios::binary);
    std::string bytes(text.size(), '\0');
    return in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == text;
}

// Whether a name is there (a file, or a link, even one that leads nowhere).
bool is_there(const std::string& name)
{
    std::error_code absent;
    return fs::exists(fs::symlink_status(path_of(name), absent));
}

// The transfer's grid read by name, then its image (and with -g its
// sidecars) written beside the names and committed together. `range`: the
// map's, null for the transfer's own extremes. `slot`: the first of the
// converting thread's three; `jobs`: how many conversions run at once.
// The set is left written and finished, its bytes on the disk as `when`
// says, for the caller to rename into place (commit_set). With -n, a set in place that is what this run would write is left as it
// is: an image whole for its format and the grid's size, and with -g the
// same sidecars, byte for byte.
Converted convert_transfer(const Transfer& t, const std::string& image, int slot, const Options& options,
                           const HeightRange* range, int jobs, OnDisk when)
{
    Converted c;
    TransferModules m;
    read_modules(t, options.georef, m);
    const ElevationGrid grid = read_elevation_grid(m.ldef, m.cel0, m.ddsh);
    // The sidecar's georeference first: a transfer that cannot be placed
    // gets its image and a line saying why it has no sidecar.
    std::optional<Georeference> where;
    if (options.georef) {
        try {
            where = read_georeference(m.ldef, m.module("IREF"), m.module("XREF"), m.module("RSDF"), m.module("IDEN"));
        } catch (const Failure& f) {
            c.warnings.push_back(std::string("no georeferencing sidecar was written: ") + f.what());
        }
    }
    // A heightmap's own range, found once for the image and its sidecar;
    // nothing lies outside it, so nothing is clamped.
    const bool heightmap = options.format != ImageFormat::tga;
    const HeightRange own = heightmap && !range ? heights_of(grid).range : HeightRange{};
    // The processors the run's jobs leave, for a large PNG's deflate.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::max(1u, processors / static_cast<unsigned>(std::max(1, jobs)));
    const ImageRequest request{options.format, heightmap && !range ? &own : range, threads};
    std::size_t clamped = 0;
    std::vector<OutputFile> outputs{{image, "the image", [&](std::streambuf& out) {
                                         return write_image(grid, request, out, clamped);
                                     }}};
    // A sidecar is a text written whole.
    std::vector<std::pair<std::string, std::string>> texts;
    if (where) {
        const HeightRange& band = range ? *range : own;
        texts.emplace_back(aux_name(image), pam_sidecar(*where, heightmap ? &band : nullptr, heightmap ? nullptr : range));
        if (options.format == ImageFormat::r16)
            texts.emplace_back(header_name(image), raw_header(grid.rows, grid.columns));
    }
    for (const auto& [name, text] : texts)
        outputs.push_back({name, "the sidecar", [&text = text](std::streambuf& out) {
                               return out.sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
                                      static_cast<std::streamsize>(text.size());
                           }});
    // An old image's sidecars that this set does not replace would place it,
    // or scale it, as the old one was: they go, as GIS removes a dataset's.
    std::vector<std::string> stale;
    for (const std::string& name : sidecar_names(image, options.format))
        if (std::none_of(texts.begin(), texts.end(), [&](const auto& x) { return x.first == name; }) && is_there(name))
            stale.push_back(name);
    // With --range=all a TGA's range is only in its sidecar: without one,
    // nothing says the image in place was mapped as this run maps.
    const bool range_checked = !options.range_of_all || !texts.empty();
    if (options.no_clobber && range_checked && stale.empty() && image_is_whole(image, options.format, grid.rows, grid.columns) &&
        std::all_of(texts.begin(), texts.end(), [](const auto& x) { return holds_exactly(x.first, x.second); })) {
        c.skipped = true;
        return c;
    }
    c.failure = write_set(outputs, slot, when, c);
    if (!c.failure.empty())
        return c;
    c.stale = stale;
    if (clamped > 0)
        c.warnings.push_back(with_separators(clamped) + " samples outside the range " + options.range_text +
                             " were clamped");
    return c;
}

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

// A conversion whose every exception is its transfer's failure.
template <class Work>
Converted guarded(Work work)
{
    Converted failed;
    try {
        reserve_thread_memory();
        return work();
    } catch (const Failure& f) {
        failed.failure = f.what();
    } catch (const std::bad_alloc&) {
        failed.failure = "not enough memory to convert it";
    } catch (const std::exception& e) { // a thread's work must not end the run
        failed.failure = e.what();
    }
    return failed;
}

// A path's spelling for telling two of them apart: absolute, with no . or ..
// and the links of the part that exists resolved.
std::string identity(const std::string& name)
{
    const fs::path p = path_of(name);
    std::error_code unresolved;
    fs::path resolved = fs::weakly_canonical(p, unresolved);
    return name_of(unresolved ? fs::absolute(p).lexically_normal() : resolved);
}

// With one transfer, -o names the image file when it is a file already or a
// name ending in the format's extension (.tga, .png, .r16); anything else is
// the folder for the image. With several, a name ending in any image
// format's extension is taken for an image file all the same: a folder of
// that name would surprise.
bool names_an_image(const std::string& path, ImageFormat format, bool several)
{
    std::error_code absent;
    if (fs::exists(path_of(path), absent))
        return !fs::is_directory(path_of(path), absent);
    if (!several)
        return ends_with_nocase(path, extension_of(format));
    return format_by_extension(path) != nullptr;
}

// A name the run writes (an image, or a sidecar written or removed beside
// it), as the checks of the plan know it.
struct OutputName {
    std::string name; // as given
    std::string key;  // the file written to, resolved, in lower case
    bool exists = false, regular = false;
    FileIdentity identity;
};

// `written` is the name spelt from the output folder's identity.
OutputName output_name(const std::string& name, const std::string& written)
{
    OutputName o;
    o.name = name;
    // The file written is the one the name's links lead to; in the same
    // folder by any spelling and in any case, it is the same file on the
    // systems and file systems that ignore case.
    o.key = lower_case(identity(link_target(written)));
    o.exists = identify_file(written, o.identity, o.regular);
    return o;
}

// A transfer of the run, its modules found and its image named.
struct Planned {
    std::optional<Transfer> transfer; // empty when it cannot be converted
    Heights heights;                  // with --range=all, its grid's extremes
    std::string why, image;
    std::vector<OutputName> outputs;  // the image, then its sidecars' names
    std::optional<std::vector<std::uint64_t>> fingerprint; // its modules' bytes, when compared with another's
    std::vector<FileIdentity> inputs; // the files it reads: its modules, or its archive
};

// `image_file` is the image's name given by -o, or ""; otherwise the image
// goes into `folder` ("" for the current one), resolved as `folder_identity`.
Planned planned(const std::string& source, const std::string& image_file, const std::string& folder,
                const std::string& folder_identity, ImageFormat format)
{
    Planned p;
    try {
        p.transfer = find_transfer(source);
    } catch (const std::bad_alloc&) {
        p.why = "not enough memory to convert it";
        return p;
    } catch (const std::exception& e) {
        p.why = e.what();
        return p;
    }
    const std::string name = p.transfer->stem + extension_of(format);
    p.image = !image_file.empty() ? image_file : folder.empty() ? name : name_of(path_of(folder) / path_of(name));
    const std::string written =
        image_file.empty() ? name_of(path_of(folder_identity) / path_of(name)) : image_file;
    p.outputs.push_back(output_name(p.image, written));
    const std::vector<std::string> shown = sidecar_names(p.image, format), spelt = sidecar_names(written, format);
    for (std::size_t k = 0; k < shown.size(); ++k)
        p.outputs.push_back(output_name(shown[k], spelt[k]));
    const Transfer& t = *p.transfer;
    std::vector<std::string> inputs;
    if (t.archive)
        inputs = {source};
    else
        inputs = {t.ldef, t.cel0};
    if (!t.archive) {
        if (!t.catalogue.empty())
            inputs.push_back(t.catalogue);
        if (!t.ddsh.empty())
            inputs.push_back(t.ddsh);
        for (const auto& [module, file] : t.spatial)
            inputs.push_back(file);
    }
    for (const std::string& input : inputs) {
        FileIdentity id;
        bool regular;
        if (identify_file(input, id, regular))
            p.inputs.push_back(id);
    }
    return p;
}

// Whether the files `a` and `b` hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b)
{
    std::error_code unknown;
    if (fs::file_size(path_of(a), unknown) != fs::file_size(path_of(b), unknown) || unknown)
        return false;
    std::ifstream first(path_of(a), std::ios::binary), second(path_of(b), std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
            return false;
    }
    return first.eof() && second.eof();
}

// What a transfer's modules hold, to tell two copies of one transfer (a
// folder and its zip, a .tar.gz and a .tar.zst of it) from two transfers:
// each module's size and two 64-bit hashes of its bytes, by module. Read
// one transfer at a time, so that no two hold the run's memory at once; a
// transfer that cannot be read has none, and is like no other.
std::vector<std::uint64_t> fingerprint(Planned& p)
{
    if (p.fingerprint)
        return *p.fingerprint;
    std::vector<std::uint64_t> print;
    Converted read = guarded([&] {
        TransferModules m;
        read_modules(*p.transfer, true, m);
        std::vector<const NamedModule*> modules{&m.ldef, &m.cel0, &m.ddsh};
        for (const auto& [name, module] : m.spatial)
            modules.push_back(&module);
        for (const NamedModule* module : modules) {
            const std::string_view bytes = module->bytes.view();
            std::uint64_t fnv = 0xcbf29ce484222325u;
            for (unsigned char c : bytes)
                fnv = (fnv ^ c) * 0x100000001b3u;
            print.insert(print.end(), {bytes.size(), fnv, std::hash<std::string_view>{}(bytes)});
        }
        return Converted{};
    });
    if (!read.failure.empty())
        print = {reinterpret_cast<std::uintptr_t>(&p)};
    p.fingerprint = print;
    return print;
}

// Before anything is written: a transfer named twice (a folder and its
// catalogue module, say) is converted once; two transfers that would write
// one file (an image or a sidecar) both fail, as does one whose image or
// sidecar would be written over an input of the run, over standard output
// or error, over another file of its own set, or over what is not a
// regular file. The others are converted.
void check_plan(std::vector<Planned>& plan, const std::vector<std::string>& transfers)
{
    std::map<FileIdentity, const char*> inputs;
    for (const Planned& p : plan)
        for (const FileIdentity& id : p.inputs)
            inputs.emplace(id, "an input of this run");
    for (auto [descriptor, what] : {std::pair{1, "this run's standard output"}, std::pair{2, "its standard error"}}) {
        FileIdentity id;
        if (identify_descriptor(descriptor, id))
            inputs.emplace(id, what);
    }
    auto kind = [](std::size_t k) { return k == 0 ? "the image " : "the sidecar "; };
    // The same files making the same image: hard-linked modules of two
    // transfers of other names are two transfers.
    std::set<std::pair<std::vector<FileIdentity>, std::string>> transfers_seen;
    std::map<std::string, std::vector<std::size_t>> writers; // by the image's key
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> files; // every name's key: (transfer, file)
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        if (!p.transfer)
            continue;
        if (!transfers_seen.emplace(p.inputs, p.outputs[0].key).second && !p.inputs.empty()) {
            p.transfer.reset(); // the same files as an earlier transfer: converted there
            continue;
        }
        writers[p.outputs[0].key].push_back(i);
        for (std::size_t k = 0; k < p.outputs.size() && p.why.empty(); ++k) {
            const OutputName& o = p.outputs[k];
            auto input = o.exists ? inputs.find(o.identity) : inputs.end();
            if (input != inputs.end())
                p.why = kind(k) + o.name + " would be written over " + input->second;
            else if (o.exists && !o.regular)
                p.why = kind(k) + o.name + " is not a regular file";
            for (std::size_t j = 0; j < k && p.why.empty(); ++j)
                if (p.outputs[j].key == o.key)
                    p.why = kind(k) + o.name + " would be written over " + (j == 0 ? "its image " : "its sidecar ") +
                            p.outputs[j].name;
        }
    }
    for (auto& [key, indexes] : writers) {
        // A second download of the same archive (a browser's "3001.DEM.SDTS
        // (1).TAR.GZ"): the same transfer, converted once.
        std::vector<std::size_t> kept;
        for (std::size_t i : indexes) {
            const bool again = std::any_of(kept.begin(), kept.end(), [&](std::size_t k) {
                if (plan[i].transfer->archive && plan[k].transfer->archive && same_bytes(transfers[i], transfers[k]))
                    return true;
                return fingerprint(plan[i]) == fingerprint(plan[k]);
            });
            if (again)
                plan[i].transfer.reset();
            else
                kept.push_back(i);
        }
        indexes = kept;
    }
    // Two transfers that would write one file: an image, or a sidecar beside
    // another's image.
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].transfer)
            for (std::size_t k = 0; k < plan[i].outputs.size(); ++k)
                files[plan[i].outputs[k].key].emplace_back(i, k);
    for (auto& [key, writing] : files) {
        std::set<std::size_t> by;
        for (auto [i, k] : writing)
            by.insert(i);
        if (by.size() < 2)
            continue;
        for (auto [i, k] : writing) {
            const std::size_t other = *by.begin() == i ? *std::next(by.begin()) : *by.begin();
            if (plan[i].why.empty())
                plan[i].why = (k == 0 ? "its image " : "its sidecar ") + plan[i].outputs[k].name +
                              " would also be written by " + transfers[other];
        }
    }
    for (Planned& p : plan)
        if (!p.why.empty())
            p.transfer.reset();
}

} // namespace

// The folder the images go into, made if missing, or the folder of the
// image file -o names; said once, before anything is converted, when it
// cannot be made or written. False then.
bool output_folder_ready(const fs::path& folder, const std::string& shown)
{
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

// With one transfer, -o NAME.png (.r16, .tga) chooses the format when -f does
// not, and contradicts an -f that says another; an existing regular file
// that does not end in the format's extension is nobody's image to replace. "" when
// the output is settled, else the usage error.
std::string settle_output(Options& options)
{
    if (options.transfers.size() != 1 || options.output.empty())
        return "";
    const std::string& output = options.output;
    const std::string shown = printable(output);
    if (const Format* named = format_by_extension(output)) {
        if (options.format_given && named->id != options.format)
            return "-o " + shown + " names a " + named->name + " image, but -f says " + format_of(options.format).name;
        options.format = named->id;
        return "";
    }
    std::error_code absent;
    const fs::file_status status = fs::status(path_of(output), absent);
    if (fs::is_regular_file(status))
        return "-o " + shown + " is a file that is not a " + extension_of(options.format) +
               " image; name a folder, or an image file ending in " + extension_of(options.format);
    return "";
}

int run_batch(const Options& given)
{
    Options options = given;
    if (const std::string problem = settle_output(options); !problem.empty()) {
        std::cerr << "quorvel: " << problem << " (see quorvel --help)\n";
        return 2;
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
    if (!output_folder_ready(image_folder, into_file || output.empty() ? name_of(image_folder) : output))
        return 1;
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), count));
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
        if (!options.range_of_all || !p.transfer)
            return;
        // --range=all: every grid's extremes before any image is written.
        Converted read = guarded([&] {
            TransferModules m;
            read_modules(*p.transfer, false, m);
            p.heights = heights_of(read_elevation_grid(m.ldef, m.cel0, m.ddsh));
            return Converted{};
        });
        if (!read.failure.empty()) {
            p.why = read.failure;
            p.transfer.reset();
        }
    };
    HeightRange range_of_all;
    auto between = [&] {
        check_plan(plan, options.transfers);
        bool found = false;
        for (const Planned& p : plan)
            if (p.transfer && p.heights.found) {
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
    auto convert_one = [&](std::size_t i, int) {
        const Planned& p = plan[i];
        if (report.stopped() || program_is_ending())
            return;
        if (!p.transfer) {
            if (p.why.empty())
                report.duplicate();
            else
                report.failed(options.transfers[i], p.why);
            return;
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
    in_two_phases(count, jobs, find, between, convert_one);
    group.finish();
    report.finish();
    std::cout.flush();
    return report.failed_count() == 0 && !report.stopped() ? 0 : 1;
}

int standard_output_error()
{
    return output_error;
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
