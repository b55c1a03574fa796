// The machine's memory, and the process's peak, on Windows.
#include "platform/memory.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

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
