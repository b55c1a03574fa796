// What a batch says.
#include "cli/report.h"

namespace {

std::atomic<int> output_error{0};
std::atomic<RunCounts*> counts_of_the_run{nullptr};
// Set while the report writes (see Speaking): sequentially consistent with
// the ending flag that remove_unfinished_files() sets before the last line
// is said, so either the report sees the end coming or the line waits.
std::atomic<bool> speaking{false};
// Set by the last line before it reads the counts: the run's report, being
// destroyed, then waits for the end rather than free the counts under it.
std::atomic<bool> saying{false};

// Safe in a signal handler: digits written by hand, one write.
void say_interrupted()
{
    saying = true;
    const RunCounts* counts = counts_of_the_run.load();
    if (!counts)
        return;
    while (speaking.load()) {
        // The report's thread, signals held, is finishing a write.
    }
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
    const std::size_t converted = sets_in_place() - counts->placed_before, failed = counts->failed, skipped = counts->skipped;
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

} // namespace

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


Speaking::Speaking() : ending((hold_ending_signals(), speaking = true, program_is_ending()))
{
}

Speaking::~Speaking()
{
    speaking = false;
    release_ending_signals();
}

void say_interrupted_on_ending(RunCounts* counts)
{
    counts_of_the_run = counts;
    say_on_ending_signal(counts ? say_interrupted : nullptr);
    // No longer: a handler on another thread may be saying the line with
    // the counts about to go; it ends the program.
    if (!counts && saying)
        wait_for_the_end();
}

void note_output_error(int cause)
{
    int expected = 0;
    output_error.compare_exchange_strong(expected, cause);
}

int standard_output_error()
{
    return output_error;
}
