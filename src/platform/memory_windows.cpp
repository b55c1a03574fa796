// The machine's memory, and the process's peak, on Windows.
#include "platform/memory.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

#include "platform/wide_text_windows.h"

std::uint64_t physical_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return 0;
    return status.ullTotalPhys;
}

std::uint64_t peak_memory()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

bool MappedFile::open(const std::string& name)
{
    HANDLE file = CreateFileW(wide_text(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    HANDLE mapping = nullptr;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0)
        mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file); // the mapping keeps the file open
    if (!mapping)
        return false;
    void* at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!at) {
        CloseHandle(mapping);
        return false;
    }
    bytes = at;
    length = static_cast<std::size_t>(size.QuadPart);
    handle = mapping;
    return true;
}

// Unlocking pages that are not locked takes them out of the working set,
// which is what is wanted here; the call's failure says only that.
void MappedFile::release(std::size_t offset, std::size_t length) const
{
    if (!bytes || offset >= this->length)
        return;
    VirtualUnlock(static_cast<char*>(bytes) + offset, length < this->length - offset ? length : this->length - offset);
}

MappedFile::~MappedFile()
{
    if (bytes)
        UnmapViewOfFile(bytes);
    if (handle)
        CloseHandle(static_cast<HANDLE>(handle));
}
