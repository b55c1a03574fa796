// The POSIX signal plumbing that the console's key wait and line editor
// share with the handlers of the signals that end the program
// (signals_posix.cpp): which signals those are, and how a handler is put in.
#ifndef QUORVEL_SIGNALS_POSIX_H
#define QUORVEL_SIGNALS_POSIX_H

#include <csignal>
#include <cstddef>

namespace posix_signals {

// Every signal whose default action ends the program, but for those a fault
// raises (SIGSEGV and the like) and SIGXFSZ, which is ignored while a file is
// written so that the write fails instead. The first four are those the line
// editor catches itself.
inline constexpr int ending_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM,
                                         SIGUSR1, SIGUSR2,   SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPOLL)
                                         SIGPOLL,
#endif
#if defined(SIGPWR)
                                         SIGPWR,
#endif
};
inline constexpr std::size_t signal_count = sizeof ending_signals / sizeof ending_signals[0];
inline constexpr std::size_t editor_signal_count = 4;

// A signal is blocked while its own handler runs; this lets it through.
void unblock(int sig);

// While one of our handlers runs, the other ending signals wait.
void set_action(int sig, void (*handler)(int), struct sigaction* previous);

// A signal the caller chose to ignore (nohup, trap '' INT) stays ignored:
// the handler goes in only where the inherited action is another. `previous`
// gets the action in force either way, for putting it back.
void take_over(int sig, void (*handler)(int), struct sigaction* previous);

} // namespace posix_signals

#endif
