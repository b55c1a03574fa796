// The signals that end the program: what they do before it ends (the
// unfinished files removed, the last words said), and the steps that no
// handler may split.
#ifndef QUORVEL_SIGNALS_H
#define QUORVEL_SIGNALS_H

#include <cstddef>

// Holds back, on the calling thread, the signals that end the program, until
// release_ending_signals(): a step that no handler may split (a file created
// and known, a set of files renamed). A signal that comes meanwhile is
// handled on another thread or, when there is none, right after the release.
// On Windows a console's break is handled on a thread of its own anyway.
void hold_ending_signals();
void release_ending_signals();
// Waits for the signal being handled to end the program.
[[noreturn]] void wait_for_the_end();

// From now until keep_signals_as_before(), every signal that would end the
// program (Ctrl-C, kill, a closed terminal or pipe, a timer, a CPU limit)
// first calls the cleanup registered with clean_up_on_ending_signal() (the
// unfinished files removed), then the last words, then ends it as it would
// have; a file size limit makes a write fail with EFBIG instead.
// A signal the caller ignores stays ignored. The command line calls it once
// for its whole run; the dialogue around the image's write. On Windows the
// same holds for a console's Ctrl-C, Ctrl-Break and closing; a process
// ended by another (TerminateProcess) may leave the unfinished file.
void remove_unfinished_on_signals();
void keep_signals_as_before();

// What the signals of remove_unfinished_on_signals() do before the program
// ends: first `clean_up` (the writer of files registers the removal of its
// unfinished ones), then `say` (the command line's last line); null for
// nothing. Each must be safe in a signal handler.
void clean_up_on_ending_signal(void (*clean_up)());
void say_on_ending_signal(void (*say)());
// Writes to standard error at once; safe in a signal handler.
void write_error_now(const char* text, std::size_t length);

#endif
