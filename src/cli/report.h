// What a batch or a mosaic says: the images listed on standard output, one
// line per failure on standard error, and for a batch at a terminal the
// progress line and the summary, and the last line when a signal ends the
// run.
#ifndef QUORVEL_REPORT_H
#define QUORVEL_REPORT_H

#include "cli/command_line.h"
#include "platform/image_file.h"
#include "platform/console.h"
#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

// A name as it may be printed: its control characters escaped as in C
// (\n, \t, \033), so that one name is one line and nothing in it reaches
// the terminal as a command.
std::string printable(const std::string& text);

// The run's counts as a signal handler may read them, for the last line
// an interrupted run leaves at a terminal.
struct RunCounts {
    std::atomic<std::size_t> converted{0}, failed{0}, skipped{0};
    std::atomic<std::size_t> duplicates{0}; // transfers converted under another of their names
    std::size_t total = 0;
    // The line a signal leaves counts the sets in place (sets_in_place()),
    // not the images listed: one may be in place and not yet listed.
    std::size_t placed_before = 0;
    std::atomic<std::size_t> progress_shown{0}; // the width of the progress line on the screen
};

// From now on (null: no longer), a signal that ends the run leaves at a
// terminal the last line with these counts.
void say_interrupted_on_ending(RunCounts* counts);
// The first error writing standard output meets is kept for the line said
// at exit (standard_output_error).
void note_output_error(int cause);

// Held by the report while it writes: the signals that end the program
// are held on its thread, and a signal's last line, said on another, waits
// for the write to end, so that it is the last line; `ending`: a signal is
// ending the program, and nothing more is to be said.
class Speaking {
public:
    Speaking();
    ~Speaking();
    Speaking(const Speaking&) = delete;
    Speaking& operator=(const Speaking&) = delete;
    const bool ending;
};

// Standard output and error, shared by the conversions: one whole line at a
// time, and at a terminal a progress line that redraws itself in place,
// never wider than the terminal, and a last line with the counts (also
// when a signal ends the run). Nothing more is listed once a signal is
// ending the program or standard output can no longer be written.
class Report {
public:
    // `with_progress` false: the lines alone (a mosaic's, whose one image
    // has no progress to show).
    Report(std::size_t total, const Options& options, bool with_progress = true)
        : quiet(options.quiet), null(options.null), verbose(options.verbose),
          progress(with_progress && error_is_terminal() && !options.quiet)
    {
        counts.total = total;
        counts.placed_before = sets_in_place();
        if (progress)
            say_interrupted_on_ending(&counts);
    }
    ~Report()
    {
        // A signal's handler is on its way to the last line with these
        // counts, and ends the program.
        if (program_is_ending())
            wait_for_the_end();
        say_interrupted_on_ending(nullptr);
    }

    void converted(const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.converted;
        const Speaking speaking;
        if (speaking.ending)
            return;
        if (!quiet && !output_gone) {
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
                note_output_error(errno ? errno : EIO);
            }
        }
        redraw();
    }

    void failed(const std::string& transfer, const std::string& reason)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.failed;
        const Speaking speaking;
        if (!speaking.ending)
            say(transfer, reason);
    }

    // A transfer not converted, by -n, since its image is in place as this
    // run would write it: counted, and said with -v.
    void skipped(const std::string& transfer, const std::string& image)
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.skipped;
        const Speaking speaking;
        if (speaking.ending)
            return;
        if (verbose)
            say(transfer, "skipped, its image " + image + " is in place");
        else
            redraw();
    }

    // A line said with -v only.
    void note(const std::string& transfer, const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        const Speaking speaking;
        if (verbose && !speaking.ending)
            say(transfer, what);
    }

    // The closing summary, at a terminal (unless -q), and with -v anywhere.
    void finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        const Speaking speaking;
        if ((!progress && !verbose) || speaking.ending)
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
        const Speaking speaking;
        if (!speaking.ending)
            say(transfer, what);
    }

    // A line of the run's own, about no one transfer: "quorvel: WHAT".
    void tell(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        const Speaking speaking;
        if (speaking.ending)
            return;
        clear_progress();
        std::cerr << printable("quorvel: " + what) << '\n';
        redraw();
    }

    // The image the run was to write, not written, and why ("": nothing
    // more to say than the transfers' own lines).
    void not_written(const std::string& image, const std::string& why)
    {
        tell(image + " was not written" + (why.empty() ? "" : ": " + why));
    }

    // A transfer converted under another name of the run.
    void duplicate()
    {
        std::lock_guard<std::mutex> hold(lock);
        ++counts.duplicates;
        const Speaking speaking;
        if (!speaking.ending)
            redraw();
    }

    std::size_t failed_count() const { return counts.failed; }
    // Whether the run is to stop: standard output's reader is gone.
    bool stopped() const { return output_gone; }

private:
    void say(const std::string& transfer, const std::string& what)
    {
        clear_progress();
        // A mosaic's failure to write its one file begins with that file's
        // name already (as a batch's names the image after the transfer):
        // said once.
        const bool named = what.size() > transfer.size() + 1 && what.compare(0, transfer.size(), transfer) == 0 &&
                           what.compare(transfer.size(), 2, ": ") == 0;
        std::cerr << printable("quorvel: " + (named ? what : transfer + ": " + what)) << '\n';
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

#endif
