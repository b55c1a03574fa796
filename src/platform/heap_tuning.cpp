// The allocator's settings: glibc's mallopt and the kernel's huge pages.
// Elsewhere (Windows, another C library) nothing is tuned.
#include "platform/heap_tuning.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#if defined(__GLIBC__)
// glibc's own values of the settings changed here.
constexpr int default_top_pad = 128 * 1024, default_trim_threshold = 128 * 1024,
              default_mmap_threshold = 128 * 1024;
#endif

} // namespace

// The three grids of the largest module are some 200 MB of fresh memory, and
// faulting it in 4 KiB pages costs more than everything done with it. The rows
// stay separate allocations, but the heap is grown once by what they will need
// and that stretch is offered to the kernel for 2 MiB pages before any row
// touches it. Only rows of at most a page qualify: their size fields alone
// touch every page of the grids as they are allocated, while the size fields
// of wider rows would pull in a whole huge page per few rows of a grid that
// may never be read (a layer-definition module announcing far more rows and
// columns than its cell-values module holds).
GridHeap::GridHeap(std::size_t bytes, std::size_t row_bytes)
{
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (bytes < huge_page / 4 || row_bytes > 4096 - 16)
        return;
    // Room for the probe, the rows and whole huge pages around them.
    const std::size_t pad = std::min<std::size_t>(bytes + 4 * huge_page, INT32_MAX);
    tuned = true;
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // rows of any width from the heap
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(2 * pad, INT32_MAX)));
    mallopt(M_TOP_PAD, static_cast<int>(pad));
    void* probe = std::malloc(huge_page); // grows the heap by the pad
    if (!probe)
        return;
    auto start = reinterpret_cast<std::uintptr_t>(probe);
    std::free(probe);
    auto top = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // Allocating the probe wrote the free remainder's header just past it;
    // that page is taken, so the huge pages begin after it.
    auto aligned = (start + huge_page + 64 + huge_page - 1) & ~(huge_page - 1);
    top &= ~(huge_page - 1);
    // Under a replacement allocator (a sanitizer, valgrind) the probe is not
    // in the heap and there is nothing to do.
    if (aligned >= top)
        return;
    madvise(reinterpret_cast<void*>(aligned), top - aligned, MADV_HUGEPAGE);
    faulted = aligned;
    end = top;
    // The free heap now starts where the probe's chunk did; a chunk reaching
    // up to the boundary puts the next allocation's data there (a chunk's
    // size is the request plus its 8-byte size field).
    spacer = aligned - start > 64 ? std::malloc(aligned - start - 8) : nullptr;
#else
    (void)bytes, (void)row_bytes;
#endif
}

GridHeap::~GridHeap()
{
    std::free(spacer);
#if defined(__GLIBC__)
    if (tuned) {
        mallopt(M_TOP_PAD, default_top_pad);
        mallopt(M_TRIM_THRESHOLD, default_trim_threshold);
        mallopt(M_MMAP_THRESHOLD, default_mmap_threshold);
    }
#endif
}

// Rows this narrow touch every page of theirs as they are allocated: the
// stretch is faulted in a few huge pages ahead of the last row, and never
// far beyond the rows the module has really held.
void GridHeap::fault_in_up_to(const void* row_end)
{
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t ahead = std::uintptr_t{4} << 20;
    auto needed = reinterpret_cast<std::uintptr_t>(row_end);
    if (needed <= faulted || needed > end)
        return;
    const std::uintptr_t until = std::min<std::uintptr_t>(end, (needed + ahead) & ~(ahead - 1));
    madvise(reinterpret_cast<void*>(faulted), until - faulted, MADV_POPULATE_WRITE);
    faulted = until;
#else
    (void)row_end;
#endif
}

// The largest mmap threshold: buffers and rows from the heap, to be reused.
void keep_freed_memory()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT32_MAX);
#endif
}

void return_freed_memory()
{
#if defined(__GLIBC__)
    // Blocks of a mebibyte and more mapped on their own; smaller ones (a
    // transfer's modules and heights), made and freed by the thousand,
    // reused from the heap instead of each mapped and faulted in afresh.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, default_trim_threshold);
    mallopt(M_TOP_PAD, default_top_pad);
    malloc_trim(0);
#endif
}

// A thread's own heap grows a page at a time as its buffers are allocated,
// each step a call that stops every other thread's page faults; grown once
// by what a real-size conversion takes, and kept, it serves every conversion
// of that size without another. (Its pages are left to fault in as they are
// used: faulting them in with one call instead holds up every thread that
// grows its heap or makes a stack meanwhile.)
void reserve_thread_memory()
{
#if defined(__GLIBC__)
    constexpr std::size_t real_size_conversion = std::size_t{3} << 20;
    static thread_local bool reserved = false;
    if (!reserved) {
        void* volatile block = std::malloc(real_size_conversion); // volatile: the pair is not optimised away
        std::free(block);
    }
    reserved = true;
#endif
}
