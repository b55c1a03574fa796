// The machine's memory, and the process's peak, on POSIX systems.
#include "platform/memory.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Asks the system for the machine's memory and the process's peak, and maps a file read-only for
// the life of its MappedFile. open() sets the pointer and length only once the mapping stands, so
// after a failure release() and the destructor find null and do nothing. release() may be called
// between reads, since dropped pages come back from the file.
std::uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t peak_memory()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
#ifdef __APPLE__
    return static_cast<std::uint64_t>(usage.ru_maxrss); // bytes there
#else
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // kilobytes
#endif
}

bool MappedFile::open(const std::string& name)
{
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat status{};
    void* at = MAP_FAILED;
    // An empty file leaves `at` at MAP_FAILED and so counts as a failure; mmap refuses a length of
    // 0.
    if (fstat(descriptor, &status) == 0 && status.st_size > 0)
        at = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, descriptor, 0);
    // The mapping outlives its descriptor.
    close(descriptor);
    if (at == MAP_FAILED)
        return false;
    madvise(at, static_cast<std::size_t>(status.st_size), MADV_SEQUENTIAL);
    bytes = at;
    length = static_cast<std::size_t>(status.st_size);
    return true;
}

void MappedFile::release(std::size_t offset, std::size_t length) const
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (!bytes || offset >= this->length || page == 0)
        return;
    // madvise needs a page-aligned start, so it is rounded down: with 4096-byte pages, offset 5000
    // and length 3000 give 4096 to 8000.
    const std::size_t from = offset / page * page, to = std::min(this->length, offset + length);
    if (to > from)
        madvise(static_cast<char*>(bytes) + from, to - from, MADV_DONTNEED);
}

MappedFile::~MappedFile()
{
    if (bytes)
        munmap(bytes, length);
}
