// The files being written, at Windows: through the wide file functions,
// names longer than MAX_PATH among them, created shareable for deleting so
// that a break can remove one still open, each flushed on its own.
#include "platform/files.h"
#include "platform/wide_text_windows.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <io.h>
#include <string>
#include <sys/stat.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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
