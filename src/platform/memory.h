// How much memory the machine has, which bounds a mosaic's run by default
// (a quarter of it, at most 4 GiB); written once per platform.
#ifndef QUORVEL_MEMORY_H
#define QUORVEL_MEMORY_H

#include <cstdint>

// The machine's physical memory in bytes; 0 where the system does not say.
std::uint64_t physical_memory();

// A process's peak resident memory so far in bytes (the high-water mark the
// system keeps); 0 where the system does not say.
std::uint64_t peak_memory();

#endif
