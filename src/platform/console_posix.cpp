// The console at POSIX: the single-keystroke wait at a terminal (termios
// without canonical input and echo for the one read, the terminal's
// settings given back on every way out), the line editor, the standard
// streams.
#include "platform/console.h"
#include "platform/signals_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(QUORVEL_LINE_EDITING)
#include <cstring>
#include "platform/shared_library.h"
#include <editline/readline.h>
#endif

using namespace posix_signals;

namespace {

// The settings in force before the wait, and those of the wait. The signal
// handlers read them, so they live at namespace scope.
termios saved_settings;
termios wait_settings;

// The ending signals' actions and Ctrl-Z's before the wait took them.
struct sigaction previous_actions[signal_count];
struct sigaction previous_tstp;

[[maybe_unused]] bool is_ignored(int sig)
{
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// A signal that ends the program: give the terminal back, then let the
// signal do what it would have done.
void restore_and_die(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    set_action(sig, SIG_DFL, nullptr);
    unblock(sig);
    raise(sig);
}

// The line the key wait shows, shown again after Ctrl-Z and fg.
const char* waiting_line = nullptr;

// Ctrl-Z: the shell gets the terminal back as it was while we are stopped;
// once continued, the wait (or the line editor) takes up the settings it had
// again, and the key wait shows its line again.
void restore_and_stop(int)
{
    int saved_errno = errno;
    tcgetattr(STDIN_FILENO, &wait_settings);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    struct sigaction ours;
    set_action(SIGTSTP, SIG_DFL, &ours);
    unblock(SIGTSTP);
    raise(SIGTSTP); // the default action stops the process here, until SIGCONT
    sigaction(SIGTSTP, &ours, nullptr);
    // Continued in the background, this stops on SIGTTOU until brought to
    // the foreground, as any program that sets the terminal does.
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);
    if (const char* line = waiting_line) {
        std::size_t length = 0;
        while (line[length])
            ++length;
        ssize_t ignored = write(STDOUT_FILENO, line, length);
        (void)ignored;
    }
    errno = saved_errno;
}

// A terminal sends an escape sequence for an arrow or function key in one
// write; the bytes of the sequence follow the ESC within this time.
constexpr int sequence_gap_ms = 50;

// One byte from the terminal, through any signal that interrupts the read.
bool read_byte(unsigned char& byte)
{
    ssize_t got;
    while ((got = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

bool byte_soon(unsigned char& byte)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, sequence_gap_ms)) < 0 && errno == EINTR) {
    }
    return ready > 0 && read_byte(byte);
}

// After an ESC: the rest of the key's sequence, and nothing typed after it.
// CSI (ESC [) runs through parameter and intermediate bytes to one final byte
// from @ to ~ (the Linux console's F1 to F5 are ESC [ [ and a letter); SS3
// (ESC O) has one final byte; ESC and any other byte is that key with Alt;
// an ESC alone is the Escape key.
void take_rest_of_sequence()
{
    unsigned char byte;
    if (!byte_soon(byte))
        return;
    if (byte == 'O') {
        byte_soon(byte);
        return;
    }
    if (byte != '[')
        return;
    bool first = true;
    while (byte_soon(byte)) {
        if (first && byte == '[') {
            byte_soon(byte);
            return;
        }
        first = false;
        if (byte >= 0x40 && byte <= 0x7E)
            return;
        if (byte < 0x20 || byte > 0x3F)
            return; // not part of a well-formed sequence; it ends here
    }
}

void read_one_key()
{
    // A key typed before the wait began is already waiting here.
    unsigned char key;
    if (read_byte(key) && key == 0x1B)
        take_rest_of_sequence();
}

// Our handlers for the signals that end the program and for Ctrl-Z, in
// place while the terminal is in another mode; restore_signals() puts back
// what was there.
// `from`: the first of ending_signals taken (the line editor takes the ones
// before editor_signal_count itself, and Ctrl-Z).
void take_signals(std::size_t from = 0)
{
    for (std::size_t n = from; n < signal_count; ++n)
        take_over(ending_signals[n], restore_and_die, &previous_actions[n]);
    if (from == 0)
        take_over(SIGTSTP, restore_and_stop, &previous_tstp);
}

void restore_signals(std::size_t from = 0)
{
    for (std::size_t n = from; n < signal_count; ++n)
        sigaction(ending_signals[n], &previous_actions[n], nullptr);
    if (from == 0)
        sigaction(SIGTSTP, &previous_tstp, nullptr);
}

void wait_at_terminal(const char* line)
{
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        std::cin.get();
        return;
    }
    wait_settings = saved_settings;
    wait_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    wait_settings.c_cc[VMIN] = 1;
    wait_settings.c_cc[VTIME] = 0;

    waiting_line = isatty(STDOUT_FILENO) ? line : nullptr;
    take_signals();
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);

    read_one_key();

    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    restore_signals();
    waiting_line = nullptr;
}

#if defined(QUORVEL_LINE_EDITING)
// The line editor, libedit through its readline interface, is loaded the
// first time a name is typed at a terminal: a script's run never edits a line
// and does not pay for loading it and the libraries it needs (a millisecond,
// of the five a real module's conversion takes). Where it cannot be loaded,
// lines are read as they come.
struct Editor {
    decltype(&::readline) readline;
    decltype(&::add_history) add_history;
    decltype(&::rl_initialize) initialize;
    decltype(&::tilde_expand) tilde_expand;
    decltype(&::rl_filename_completion_function) filename_completion;
    decltype(&::rl_completion_matches) completion_matches;
    decltype(&::rl_readline_name) readline_name;
    decltype(&::rl_catch_signals) catch_signals;
    decltype(&::rl_completion_append_character) append_character;
    decltype(&::rl_attempted_completion_function) attempted_completion;
    decltype(&::rl_basic_word_break_characters) word_break_characters;
};

const Editor* editor()
{
    static Editor e;
    static int state = 0; // 0 not tried yet, 1 loaded, -1 not there
    if (state != 0)
        return state == 1 ? &e : nullptr;
    state = -1;
    void* library = load_shared_library({"libedit.so.2", "libedit.so.0", "libedit.so"});
    auto find = [](void* from, const char* name, auto& into) { return find_symbol(from, name, into); };
    if (library && find(library, "readline", e.readline) && find(library, "add_history", e.add_history) &&
        find(library, "rl_initialize", e.initialize) && find(library, "tilde_expand", e.tilde_expand) &&
        find(library, "rl_filename_completion_function", e.filename_completion) &&
        find(library, "rl_completion_matches", e.completion_matches) &&
        find(library, "rl_readline_name", e.readline_name) && find(library, "rl_catch_signals", e.catch_signals) &&
        find(library, "rl_completion_append_character", e.append_character) &&
        find(library, "rl_attempted_completion_function", e.attempted_completion) &&
        find(library, "rl_basic_word_break_characters", e.word_break_characters))
        state = 1;
    return state == 1 ? &e : nullptr;
}

// A leading ~/ of a typed name, as the editor's completion reads it.
std::string expand_home(const std::string& name)
{
    std::string expanded = name;
    if (name.rfind("~/", 0) == 0) {
        std::string copy = name;
        if (char* home = editor()->tilde_expand(copy.data())) {
            expanded = home;
            std::free(home);
        }
    }
    return expanded;
}

// File names as the editor completes them, with a / after a folder's, so
// that the next Tab goes on inside it.
char* complete_file_name(const char* text, int state)
{
    char* match = editor()->filename_completion(text, state);
    if (!match)
        return nullptr;
    std::size_t length = std::strlen(match);
    struct stat st;
    if (length > 0 && match[length - 1] != '/' && stat(expand_home(match).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        if (char* longer = static_cast<char*>(std::realloc(match, length + 2))) {
            match = longer;
            match[length] = '/';
            match[length + 1] = '\0';
        }
    }
    return match;
}

char** complete_name(const char* text, int, int)
{
    return editor()->completion_matches(text, complete_file_name);
}

// The editor prints no prompt of its own (the program has printed it) and
// adds nothing after a completed file name: a name is the whole line, and a
// space would become part of it. For the same reason the whole line is the
// word Tab completes: no character breaks it, so a folder with a space in its
// name is completed into like any other. The editor gives the terminal back
// itself, also when a signal ends the program while a line is typed; but it
// takes every such signal, even one the caller ignores, and a signal it takes
// ends the line as if input had ended. Where the caller ignores one, the
// editor takes none, and our own handlers give the terminal back for the
// others.
bool read_edited_line(const Editor& e, std::string& line)
{
    static bool ready = false;
    static bool editor_takes_signals = true;
    if (!ready) {
        for (std::size_t n = 0; n < editor_signal_count; ++n)
            editor_takes_signals = editor_takes_signals && !is_ignored(ending_signals[n]);
        editor_takes_signals = editor_takes_signals && !is_ignored(SIGTSTP);
        *e.readline_name = "quorvel";
        *e.catch_signals = editor_takes_signals ? 1 : 0;
        e.initialize();
        *e.append_character = '\0';
        *e.attempted_completion = complete_name;
        *e.word_break_characters = "";
        ready = true;
    }
    std::fflush(stdout);
    // The signals the editor does not take give the terminal back too.
    const std::size_t ours = editor_takes_signals ? editor_signal_count : 0;
    tcgetattr(STDIN_FILENO, &saved_settings);
    take_signals(ours);
    char* typed = e.readline("");
    restore_signals(ours);
    if (!typed)
        return false;
    line = typed;
    std::free(typed);
    if (!line.empty())
        e.add_history(line.c_str());
    // The editor completes ~/ names, but opening a file does not expand them.
    line = expand_home(line);
    return true;
}
#endif

} // namespace

bool read_answer(std::istream& in, std::string& line)
{
#if defined(QUORVEL_LINE_EDITING)
    if (is_terminal(in) && isatty(STDOUT_FILENO))
        if (const Editor* e = editor())
            return read_edited_line(*e, line);
#endif
    return static_cast<bool>(std::getline(in, line));
}

std::vector<std::string> program_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void open_closed_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one: those before it are open.
        int null = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != descriptor) {
            dup2(null, descriptor);
            close(null);
        }
    }
}

bool error_is_terminal()
{
    return isatty(STDERR_FILENO);
}

std::size_t terminal_width()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool is_terminal(std::istream& in)
{
    return &in == &std::cin && isatty(STDIN_FILENO);
}

void wait_for_keystroke(std::istream& in, const char* line)
{
    if (is_terminal(in)) {
        // A terminal in canonical mode hands over one line per read, and the
        // prompts consume whole lines, so nothing typed is left in stdio's
        // buffer here: the key is read straight from the terminal.
        wait_at_terminal(line);
        return;
    }
    take_piped_key(in);
}
