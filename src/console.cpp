#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

// The settings in force before the wait. The signal handlers read them, so
// they live at namespace scope.
termios saved_settings;
termios wait_settings;

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[sizeof ending_signals / sizeof ending_signals[0]];
struct sigaction previous_tstp;

// A signal that ends the program: give the terminal back, then let the
// signal do what it would have done.
void restore_and_die(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z: the shell gets its terminal back while we are stopped; the wait
// settings return when we are continued.
void restore_and_stop(int)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    struct sigaction again {};
    again.sa_handler = restore_and_stop;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);
}

void install(int sig, void (*handler)(int), struct sigaction* previous)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, previous);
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
        install(sig, restore_and_die, &previous_actions[n++]);
    install(SIGTSTP, restore_and_stop, &previous_tstp);
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_settings);

    // One key; a key typed before the wait began is already waiting here.
    unsigned char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }

    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    n = 0;
    for (int sig : ending_signals)
        sigaction(sig, &previous_actions[n++], nullptr);
    sigaction(SIGTSTP, &previous_tstp, nullptr);
}

} // namespace

void wait_for_keystroke(std::istream& in)
{
    if (&in == &std::cin && isatty(STDIN_FILENO)) {
        // A terminal in canonical mode hands over one line per read, and the
        // prompts consume whole lines, so nothing typed is left in stdio's
        // buffer here: the key is read straight from the terminal.
        wait_at_terminal();
        return;
    }
    in.get();
}
