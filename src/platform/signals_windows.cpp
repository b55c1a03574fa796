// The signals that end the program, at Windows: a console's breaks.
#include "platform/files.h"
#include "platform/signals.h"

#include <atomic>
#include <cstddef>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Windows has no signals that end a program other than a break: Ctrl-C,
// Ctrl-Break, a closed window, a logoff or shutdown. Then the unfinished
// files are removed (they are created shareable for deleting, so an open one
// can be) and the last words said, before the default handling ends the
// program. The handler runs on a thread of its own.
std::atomic<void (*)()> cleanup{nullptr}, last_words{nullptr};

BOOL WINAPI remove_on_break(DWORD)
{
    if (void (*clean_up)() = cleanup.load())
        clean_up();
    if (void (*say)() = last_words.load())
        say();
    return FALSE;
}

void remove_unfinished_on_signals()
{
    SetConsoleCtrlHandler(remove_on_break, TRUE);
}

void keep_signals_as_before()
{
    SetConsoleCtrlHandler(remove_on_break, FALSE);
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
    write_all(2, text, length);
}

// A break is handled on a thread of its own, which waits for a step under way.
void hold_ending_signals() {}
void release_ending_signals() {}

void wait_for_the_end()
{
    for (;;)
        Sleep(INFINITE);
}
