// Running the command line's batch: every transfer found, every image name
// decided and checked, then the conversions, several at a time.
#include "command_line.h"
#include "console.h"
#include "conversion.h"
#include "sidecars.h"
#include "heap_tuning.h"
#include "image_file.h"
#include "file_names.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
        : quiet(options.quiet), null(options.null), progress(error_is_terminal())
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
                if (quorvel::screen_error == 0)
                    quorvel::screen_error = errno ? errno : EIO;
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

    // A transfer not converted, by -n, since its image exists.
    void skipped(const std::string& transfer, const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.skipped;
        say(transfer, "skipped, its image " + image + " exists");
    }

    // The closing summary, at a terminal only.
    void finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!progress)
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
    const bool quiet, null;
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
};

// One file of an image's set (the image, its sidecars) written beside its
// name and renamed into place; "" when it was, else why not.
std::string write_file_into(ImageFile& file, const std::string& name, const std::function<bool(std::streambuf&)>& write)
{
    // Rows smaller than this are gathered here and go out in whole blocks.
    constexpr std::size_t block_bytes = std::size_t{1} << 18;
    const std::unique_ptr<char[]> buffer(new char[block_bytes]);
    std::string why;
    if (!file.open(name, buffer.get(), block_bytes, why))
        return "cannot open " + name + " as the output file: " + why;
    bool written = write(*file.bytes());
    written = file.commit() && written;
    return written ? "" : write_failure(name, file, errno);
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

// The sidecars' names beside an image: NAME.png.aux.xml, and for raw
// heights also the header NAME.hdr (in place of .r16).
std::string aux_name(const std::string& image)
{
    return image + ".aux.xml";
}
std::string header_name(const std::string& image)
{
    return image.substr(0, image.size() - 4) + ".hdr";
}

// The transfer's grid read by name, then its image (and with -g its
// sidecars) written beside the names and renamed into place. `range`: the
// map's, null for the transfer's own extremes. `slot`: the first of the
// converting thread's three; `jobs`: how many conversions run at once.
Converted convert_transfer(const Transfer& t, const std::string& image, int slot, const Options& options,
                           const HeightRange* range, int jobs)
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
        } catch (const quorvel::failure& f) {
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
    ImageFile image_file(slot);
    c.failure = write_file_into(image_file, image, [&](std::streambuf& out) {
        return write_image(grid, request, out, clamped);
    });
    if (!c.failure.empty())
        return c;
    if (clamped > 0)
        c.warnings.push_back(with_separators(clamped) + " samples outside the range " + options.range_text +
                             " were clamped");
    if (!where)
        return c;
    const HeightRange& band = range ? *range : own;
    // A sidecar is a text written whole.
    auto text = [](const std::string& t) {
        return [t](std::streambuf& out) {
            return out.sputn(t.data(), static_cast<std::streamsize>(t.size())) == static_cast<std::streamsize>(t.size());
        };
    };
    ImageFile aux_file(slot + 1), header_file(slot + 2);
    c.failure = write_file_into(aux_file, aux_name(image), text(pam_sidecar(*where, heightmap ? &band : nullptr)));
    if (c.failure.empty() && options.format == ImageFormat::r16)
        c.failure = write_file_into(header_file, header_name(image), text(raw_header(grid.rows, grid.columns)));
    return c;
}

// A conversion whose every exception is its transfer's failure.
template <class Work>
Converted guarded(Work work)
{
    try {
        reserve_thread_memory();
        return work();
    } catch (const quorvel::failure& f) {
        return {f.what(), {}};
    } catch (const std::bad_alloc&) {
        return {"not enough memory to convert it", {}};
    } catch (const std::exception& e) { // a thread's work must not end the run
        return {e.what(), {}};
    }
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
    for (ImageFormat f : {ImageFormat::tga, ImageFormat::png16, ImageFormat::r16})
        if (ends_with_nocase(path, extension_of(f)))
            return true;
    return false;
}

// A transfer of the run, its modules found and its image named.
struct Planned {
    std::optional<Transfer> transfer; // empty when it cannot be converted
    Heights heights;                  // with --range=all, its grid's extremes
    std::string why, image;
    std::string image_key; // the file the image is written to, resolved, in lower case
    bool image_exists = false, image_regular = false;
    bool skip = false; // -n, and the image exists
    FileIdentity image_identity;
    std::vector<FileIdentity> inputs; // the files it reads: its modules, or its archive
};

// With -g, whether the sidecars of an existing image are there too, where
// the transfer has the modules that place it: an image renamed into place
// just before a run was killed may have none yet, and -n must not skip it.
bool sidecars_exist(const Planned& p, const Options& options)
{
    if (!options.georef)
        return true;
    for (const char* module : {"IREF", "XREF", "RSDF"})
        if (!p.transfer->spatial.count(module))
            return true; // no sidecar is written for it
    std::error_code absent;
    if (!fs::exists(path_of(aux_name(p.image)), absent))
        return false;
    return options.format != ImageFormat::r16 || fs::exists(path_of(header_name(p.image)), absent);
}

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
    // The file written is the one the name's links lead to; in the same
    // folder by any spelling and in any case, it is the same image on the
    // systems and file systems that ignore case.
    const std::string written =
        image_file.empty() ? name_of(path_of(folder_identity) / path_of(name)) : image_file;
    p.image_key = lower_case(identity(link_target(written)));
    p.image_exists = identify_file(written, p.image_identity, p.image_regular);
    const Transfer& t = *p.transfer;
    std::vector<std::string> inputs;
    if (t.archive)
        inputs = {source};
    else
        inputs = {t.ldef, t.cel0};
    if (!t.catalogue.empty() && !t.archive)
        inputs.push_back(t.catalogue);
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

// Before anything is written: a transfer named twice (a folder and its
// catalogue module, say) is converted once; two transfers that would write
// one image both fail, as does one whose image would be written over an
// input of the run, over standard output or error, or over what is not a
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
    // The same files making the same image: hard-linked modules of two
    // transfers of other names are two transfers.
    std::set<std::pair<std::vector<FileIdentity>, std::string>> transfers_seen;
    std::map<std::string, std::vector<std::size_t>> writers;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        if (!p.transfer)
            continue;
        if (!transfers_seen.emplace(p.inputs, p.image_key).second && !p.inputs.empty()) {
            p.transfer.reset(); // the same files as an earlier transfer: converted there
            continue;
        }
        writers[p.image_key].push_back(i);
        auto input = p.image_exists ? inputs.find(p.image_identity) : inputs.end();
        if (input != inputs.end())
            p.why = "the image " + p.image + " would be written over " + input->second;
        else if (p.image_exists && !p.image_regular)
            p.why = "the image " + p.image + " is not a regular file";
    }
    for (auto& [key, indexes] : writers) {
        // A second download of the same archive (a browser's "3001.DEM.SDTS
        // (1).TAR.GZ"): the same transfer, converted once.
        std::vector<std::size_t> kept;
        for (std::size_t i : indexes) {
            const bool again = std::any_of(kept.begin(), kept.end(), [&](std::size_t k) {
                return plan[i].transfer->archive && plan[k].transfer->archive && same_bytes(transfers[i], transfers[k]);
            });
            if (again)
                plan[i].transfer.reset();
            else
                kept.push_back(i);
        }
        indexes = kept;
        if (indexes.size() < 2)
            continue;
        for (std::size_t i : indexes) {
            const std::size_t other = indexes[i == indexes[0] ? 1 : 0];
            if (plan[i].why.empty())
                plan[i].why = "its image " + plan[i].image + " would also be written by " + transfers[other];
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

int run_batch(const Options& options)
{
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
    reserve_unfinished_slots(3 * jobs); // an image and its two sidecars for each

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
        for (Planned& p : plan)
            p.skip = options.no_clobber && p.transfer && p.image_exists && sidecars_exist(p, options);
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
    auto convert_one = [&](std::size_t i, int worker) {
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
        if (p.skip) {
            report.skipped(options.transfers[i], p.image);
            return;
        }
        Converted c = guarded([&] { return convert_transfer(*p.transfer, p.image, 3 * worker, options, range, jobs); });
        for (const std::string& warning : c.warnings)
            report.warn(options.transfers[i], warning);
        if (c.failure.empty())
            report.converted(p.image);
        else
            report.failed(options.transfers[i], c.failure);
    };
    in_two_phases(count, jobs, find, between, convert_one);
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
    return run_batch(options);
}
