// The single-keystroke wait at a POSIX terminal: termios without canonical
// input and echo for the one read, the terminal's settings given back on every
// way out.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#if defined(QUORVEL_LINE_EDITING)
#include <cstring>
#include <editline/readline.h>
#include <sys/stat.h>
#endif

namespace {

// The settings in force before the wait, and those of the wait. The signal
// handlers read them, so they live at namespace scope.
termios saved_settings;
termios wait_settings;

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[sizeof ending_signals / sizeof ending_signals[0]];
struct sigaction previous_tstp;

// A signal is blocked while its own handler runs; these let it through.
void unblock(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void set_action(int sig, void (*handler)(int), struct sigaction* previous)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, previous);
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

// Ctrl-Z: the shell gets the terminal back as it was while we are stopped;
// once continued, the wait takes up its own settings again.
void restore_and_stop(int)
{
    int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    struct sigaction ours;
    set_action(SIGTSTP, SIG_DFL, &ours);
    unblock(SIGTSTP);
    raise(SIGTSTP); // the default action stops the process here, until SIGCONT
    sigaction(SIGTSTP, &ours, nullptr);
    // Continued in the background, this stops on SIGTTOU until brought to
    // the foreground, as any program that sets the terminal does.
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);
    errno = saved_errno;
}

// A terminal sends an escape sequence for an arrow or function key in one
// write; the bytes of the sequence follow the ESC within this time.
constexpr int sequence_gap_ms = 50;

bool byte_soon(unsigned char& byte)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, sequence_gap_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    ssize_t got;
    while ((got = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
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
    ssize_t got;
    while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1 && key == 0x1B)
        take_rest_of_sequence();
}

void wait_at_terminal()
{
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        std::cin.get();
        return;
    }
    wait_settings = saved_settings;
    wait_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    wait_settings.c_cc[VMIN] = 1;
    wait_settings.c_cc[VTIME] = 0;

    int n = 0;
    for (int sig : ending_signals)
        set_action(sig, restore_and_die, &previous_actions[n++]);
    set_action(SIGTSTP, restore_and_stop, &previous_tstp);
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);

    read_one_key();

    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    n = 0;
    for (int sig : ending_signals)
        sigaction(sig, &previous_actions[n++], nullptr);
    sigaction(SIGTSTP, &previous_tstp, nullptr);
}

#if defined(QUORVEL_LINE_EDITING)
// A leading ~/ of a typed name, as the editor's completion reads it.
std::string expand_home(const std::string& name)
{
    std::string expanded = name;
    if (name.rfind("~/", 0) == 0) {
        std::string copy = name;
        if (char* home = tilde_expand(copy.data())) {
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
    char* match = rl_filename_completion_function(text, state);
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
    return rl_completion_matches(text, complete_file_name);
}

// The editor prints no prompt of its own (the program has printed it) and
// adds nothing after a completed file name: a name is the whole line, and a
// space would become part of it. It gives the terminal back itself, also
// when a signal ends the program while a line is typed.
bool read_edited_line(std::string& line)
{
    static bool ready = false;
    if (!ready) {
        rl_readline_name = "quorvel";
        rl_catch_signals = 1;
        rl_initialize();
        rl_completion_append_character = '\0';
        rl_attempted_completion_function = complete_name;
        ready = true;
    }
    std::fflush(stdout);
    char* typed = readline("");
    if (!typed)
        return false;
    line = typed;
    std::free(typed);
    if (!line.empty())
        add_history(line.c_str());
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
        return read_edited_line(line);
#endif
    return static_cast<bool>(std::getline(in, line));
}

bool is_terminal(std::istream& in)
{
    return &in == &std::cin && isatty(STDIN_FILENO);
}

void wait_for_keystroke(std::istream& in)
{
    if (is_terminal(in)) {
        // A terminal in canonical mode hands over one line per read, and the
        // prompts consume whole lines, so nothing typed is left in stdio's
        // buffer here: the key is read straight from the terminal.
        wait_at_terminal();
        return;
    }
    in.get();
}
