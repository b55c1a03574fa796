// The single-keystroke wait and the name reading at a Windows console.
//
// A key is read as one console input event (an arrow or function key is one
// event, not a sequence), with ReadConsoleInput, which neither echoes nor
// waits for Enter whatever the console's input mode; the mode is set all the
// same to what the wait needs and given back afterwards, also when Ctrl-C,
// Ctrl-Break or closing the window ends the program during the wait.
#include "console.h"

#include <cstdio>
#include <io.h>
#include <iostream>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;

// Ctrl-C, Ctrl-Break, a closed window, a logoff or shutdown: the mode back,
// then the default handling (which ends the program).
BOOL WINAPI restore_on_break(DWORD)
{
    SetConsoleMode(console_input, saved_mode);
    return FALSE;
}

// A key that is pressed, not a modifier alone (Shift, Ctrl, Alt, the lock
// keys), which are part of the key they go with.
bool is_a_key(const INPUT_RECORD& record)
{
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
        return false;
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
        return false;
    default:
        return true;
    }
}

void wait_at_console()
{
    console_input = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(console_input, &saved_mode)) {
        std::cin.get();
        return;
    }
    SetConsoleCtrlHandler(restore_on_break, TRUE);
    // No line editing and no echo while the key is awaited; Ctrl-C still
    // breaks.
    SetConsoleMode(console_input, (saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                                      ENABLE_PROCESSED_INPUT);
    INPUT_RECORD record;
    DWORD got = 0;
    while (ReadConsoleInputW(console_input, &record, 1, &got) && got == 1 && !is_a_key(record)) {
    }
    SetConsoleMode(console_input, saved_mode);
    SetConsoleCtrlHandler(restore_on_break, FALSE);
}

} // namespace

// An open file cannot be removed here, and the streams keep the image open
// until it is complete: a break while it is written leaves it as it is.
void remove_on_signal(const std::string&, int) {}
void keep_on_signal(int) {}
void begin_concurrent_writes(int) {}

bool error_is_terminal()
{
    return _isatty(_fileno(stderr));
}

bool is_terminal(std::istream& in)
{
    DWORD mode;
    return &in == &std::cin && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

// The console's own line input already edits and recalls lines.
bool read_answer(std::istream& in, std::string& line)
{
    return static_cast<bool>(std::getline(in, line));
}

void wait_for_keystroke(std::istream& in, const char*)
{
    if (is_terminal(in)) {
        // The console hands over one line per read, and the prompts consume
        // whole lines, so nothing typed is left in the stream's buffer here.
        wait_at_console();
        return;
    }
    take_piped_key(in);
}
