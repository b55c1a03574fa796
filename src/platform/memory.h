// How much memory the machine has, which bounds a mosaic's run by default
// (a quarter of it, at most 4 GiB); written once per platform.
#ifndef QUORVEL_MEMORY_H
#define QUORVEL_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>

// The machine's physical memory in bytes; 0 where the system does not say.
std::uint64_t physical_memory();

// A process's peak resident memory so far in bytes (the high-water mark the
// system keeps); 0 where the system does not say.
std::uint64_t peak_memory();

// A file's bytes mapped read-only into memory: the pages are the file's,
// read as they are touched and given back by the system as it needs, not
// memory of the process's own (a mosaic's rows spooled beside an image).
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // The file `name` (UTF-8) mapped whole; false when it cannot be.
    bool open(const std::string& name);
    const void* data() const { return bytes; }
    // The pages of bytes [offset, offset + length) given back: read again
    // from the file if touched, they no longer count in the process's
    // resident memory, which so holds only the window being read.
    void release(std::size_t offset, std::size_t length) const;
    std::size_t size() const { return length; }

private:
    void* bytes = nullptr;
    std::size_t length = 0;
    [[maybe_unused]] void* handle = nullptr; // Windows: the mapping (unused elsewhere)
};

#endif
