// The console at Windows: the single-keystroke wait and the name reading at
// a console, the arguments from the wide command line.
//
// A key is read as one console input event (an arrow or function key is one
// event, not a sequence), with ReadConsoleInput, which neither echoes nor
// waits for Enter whatever the console's input mode; the mode is set all the
// same to what the wait needs and given back afterwards, also when Ctrl-C,
// Ctrl-Break or closing the window ends the program during the wait.
#include "platform/console.h"
#include "platform/wide_text_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <string>
#include <vector>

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

// An argument's wildcards (* and ?, which no Windows file name holds, in
// its last part) expanded as cmd leaves them to the program: the names it
// matches, in the folder as the argument spells it, sorted; itself when it
// matches none.
void expand_wildcards(const std::wstring& argument, std::vector<std::string>& into)
{
    const std::size_t last_part = argument.find_last_of(L"\\/:") + 1;
    if (argument.find_first_of(L"*?", last_part) == std::wstring::npos) {
        into.push_back(utf8_text(argument));
        return;
    }
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(argument.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..")
                found.push_back(argument.substr(0, last_part) + name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    if (found.empty()) {
        into.push_back(utf8_text(argument));
        return;
    }
    std::sort(found.begin(), found.end(),
              [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    for (const std::wstring& name : found)
        into.push_back(utf8_text(name));
}

UINT console_output_code_page = 0;

void give_back_output_code_page()
{
    if (console_output_code_page != 0)
        SetConsoleOutputCP(console_output_code_page);
}

BOOL WINAPI give_back_code_page_on_break(DWORD)
{
    give_back_output_code_page();
    return FALSE;
}

// Names go to a console as UTF-8, which it shows when its code page is
// UTF-8; the console's own is given back at exit or a break.
void show_utf8_at_the_console()
{
    if (!_isatty(1) && !_isatty(2))
        return;
    console_output_code_page = GetConsoleOutputCP();
    if (console_output_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        std::atexit(give_back_output_code_page);
        SetConsoleCtrlHandler(give_back_code_page_on_break, TRUE);
    } else {
        console_output_code_page = 0;
    }
}

} // namespace

std::vector<std::string> program_arguments(int argc, char** argv)
{
    show_utf8_at_the_console();
    // The shell library splits the command line as the C runtime does; it is
    // loaded here, for the command line only, so that the dialogue's start
    // never waits for it.
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    Split split = shell ? reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")))
                        : nullptr;
    int count = 0;
    LPWSTR* wide = split ? split(GetCommandLineW(), &count) : nullptr;
    std::vector<std::string> arguments;
    if (!wide) { // the narrow arguments, as the C runtime read them
        for (int i = 0; i < argc; ++i)
            arguments.push_back(utf8_text(wide_text(argv[i], CP_ACP)));
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        if (i == 0)
            arguments.push_back(utf8_text(wide[0]));
        else
            expand_wildcards(wide[i], arguments);
    }
    LocalFree(wide);
    return arguments;
}

std::size_t terminal_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void open_closed_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (_get_osfhandle(descriptor) != -1)
            continue;
        int null = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != descriptor) {
            _dup2(null, descriptor);
            _close(null);
        }
    }
    // A stream left without a descriptor at start-up gets the null device.
    if (_fileno(stdin) < 0)
        std::freopen("NUL", "r", stdin);
    if (_fileno(stdout) < 0)
        std::freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0)
        std::freopen("NUL", "w", stderr);
}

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
    if (!std::getline(in, line))
        return false;
    // A name typed at the console, or piped, comes in the console's or the
    // system's code page; the program's names are UTF-8.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), nullptr, 0) ==
            0 && !line.empty())
        line = utf8_text(wide_text(line, is_terminal(in) ? GetConsoleCP() : CP_ACP));
    return true;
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
