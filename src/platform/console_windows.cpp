// The platform layer at Windows: the single-keystroke wait and the name
// reading at a console, the files being written.
//
// A key is read as one console input event (an arrow or function key is one
// event, not a sequence), with ReadConsoleInput, which neither echoes nor
// waits for Enter whatever the console's input mode; the mode is set all the
// same to what the wait needs and given back afterwards, also when Ctrl-C,
// Ctrl-Break or closing the window ends the program during the wait.
#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <io.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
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

} // namespace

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

// ---- Files ----

namespace {

bool identity_of(HANDLE file, FileIdentity& identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    identity.device = info.dwVolumeSerialNumber;
    identity.number = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The system's reason as errno has it, for the messages.
void set_errno_from_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    default:
        errno = EIO;
    }
}

// UTF-8, the program's own text, as the wide interfaces take it, and back.
std::wstring wide_text(const std::string& text, UINT code_page = CP_UTF8)
{
    int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string utf8_text(const std::wstring& wide)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                            nullptr);
    return text;
}

// A path for the wide file functions, which take names longer than MAX_PATH
// when they are absolute and start with \\?\ (the narrow ones do not).
std::wstring long_path(const std::string& path)
{
    const std::wstring wide = wide_text(path);
    DWORD full_length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full_length == 0)
        return wide;
    std::wstring full(full_length, L'\0');
    full_length = GetFullPathNameW(wide.c_str(), full_length, full.data(), nullptr);
    full.resize(full_length);
    return full.rfind(L"\\\\", 0) == 0 ? full : L"\\\\?\\" + full;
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

std::string program_file()
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size())
        return "";
    path.resize(n);
    return utf8_text(path);
}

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

bool identify_file(const std::string& path, FileIdentity& identity, bool& regular)
{
    HANDLE file = CreateFileW(long_path(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    regular = known && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (known)
        identity_of(file, identity);
    else // a device (NUL, CON): known by its name
        identity = {~0ull, std::hash<std::string>{}(path)};
    CloseHandle(file);
    return true;
}

bool identify_descriptor(int descriptor, FileIdentity& identity)
{
    intptr_t handle = _get_osfhandle(descriptor);
    return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK &&
           identity_of(reinterpret_cast<HANDLE>(handle), identity);
}

int create_new_file(const std::string& path, const std::string&)
{
    // Shared for deleting, so that a break can remove it while it is open
    // (it goes when the program's handle closes, at its end).
    HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (descriptor < 0)
        CloseHandle(file);
    return descriptor;
}

bool write_all(int descriptor, const char* bytes, std::size_t count)
{
    while (count > 0) {
        unsigned piece = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30));
        int n = _write(descriptor, bytes, piece);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Windows starts no write-back of part of a file: the flush does it all.
void start_write_back(int, std::uint64_t, std::uint64_t) {}

bool finish_file(int descriptor, OnDisk when)
{
    bool on_disk = when != OnDisk::now || _commit(descriptor) == 0;
    int cause = errno;
    bool closed = _close(descriptor) == 0;
    if (!on_disk)
        errno = cause;
    return on_disk && closed;
}

void close_file(int descriptor)
{
    _close(descriptor);
}

// Flushing a whole volume takes an administrator's rights on Windows: each
// file is flushed on its own there.
bool flush_file_system(const std::string&)
{
    errno = ENOSYS;
    return false;
}

bool grouped_flush_supported()
{
    return false;
}

bool replace_file(const std::string& from, const std::string& to)
{
    if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    set_errno_from_last_error();
    return false;
}

bool may_write(const std::string& path)
{
    return _waccess(long_path(path).c_str(), 2) == 0;
}

void remove_file_now(const char* path)
{
    DeleteFileW(long_path(path).c_str());
}

std::size_t terminal_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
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
