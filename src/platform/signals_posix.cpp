// The signals that end the program, at POSIX: their handlers remove the
// unfinished files and say the last words before the signal does what it
// would have done; the steps no handler may split hold them back.
#include "platform/signals.h"
#include "platform/signals_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace posix_signals {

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
    if (handler != SIG_DFL && handler != SIG_IGN)
        for (int other : ending_signals)
            sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, previous);
}

void take_over(int sig, void (*handler)(int), struct sigaction* previous)
{
    sigaction(sig, nullptr, previous);
    if (previous->sa_handler != SIG_IGN)
        set_action(sig, handler, nullptr);
}

} // namespace posix_signals

using namespace posix_signals;

namespace {

// The signals' actions before remove_unfinished_on_signals().
bool removal_in_force = false;
struct sigaction before_removal[signal_count];
struct sigaction before_file_size;

// What the command line says as a signal ends it.
std::atomic<void (*)()> cleanup{nullptr}, last_words{nullptr};

void remove_and_die(int sig)
{
    if (void (*clean_up)() = cleanup.load())
        clean_up();
    if (void (*say)() = last_words.load())
        say();
    set_action(sig, SIG_DFL, nullptr);
    unblock(sig);
    raise(sig);
}

} // namespace

void remove_unfinished_on_signals()
{
    if (removal_in_force)
        return;
    for (std::size_t n = 0; n < signal_count; ++n)
        take_over(ending_signals[n], remove_and_die, &before_removal[n]);
    // Past a file size limit (ulimit -f) the write then fails with EFBIG and
    // is reported like a full disk, instead of the signal killing the program.
    set_action(SIGXFSZ, SIG_IGN, &before_file_size);
    removal_in_force = true;
}

void keep_signals_as_before()
{
    if (!removal_in_force)
        return;
    for (std::size_t n = 0; n < signal_count; ++n)
        sigaction(ending_signals[n], &before_removal[n], nullptr);
    sigaction(SIGXFSZ, &before_file_size, nullptr);
    removal_in_force = false;
}

namespace {
thread_local sigset_t mask_before_hold;
}

void hold_ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &mask_before_hold);
}

void release_ending_signals()
{
    const int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
    errno = saved_errno;
}

void wait_for_the_end()
{
    for (;;)
        pause();
}

void say_on_ending_signal(void (*say)())
{
    last_words = say;
}

void clean_up_on_ending_signal(void (*clean_up)())
{
    cleanup = clean_up;
}

void write_error_now(const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}
