// The allocator's settings belong to the whole process: this unit is their
// one owner. The dialogue tunes them for its three grids while the rows are
// allocated (GridHeap); the command line's batch keeps freed memory for the
// next conversion and grows each converting thread's heap once.
#ifndef QUORVEL_HEAP_TUNING_H
#define QUORVEL_HEAP_TUNING_H

#include <cstddef>

// While it lives, the heap is grown once by `bytes` for rows of `row_bytes`
// and that stretch offered for huge pages; its destructor puts back every
// setting it changed, also when the conversion stops with an exception.
class GridHeap {
public:
    GridHeap(std::size_t bytes, std::size_t row_bytes);
    ~GridHeap();
    GridHeap(const GridHeap&) = delete;
    GridHeap& operator=(const GridHeap&) = delete;

    // The stretch faulted in a few huge pages ahead of the row ending at
    // `row_end`, with one call rather than a trap a page.
    void fault_in_up_to(const void* row_end);

private:
    void* spacer = nullptr; // keeps the rows' start on a huge-page boundary until they are in place
    bool tuned = false;
    std::size_t faulted = 0, end = 0; // addresses of the stretch
};

// Before several conversions in one process: the memory each frees stays
// with the allocator for the next, instead of going back to the kernel and
// being faulted in afresh. For the whole run.
void keep_freed_memory();

// For a run held to a memory budget: what is freed goes back to the kernel
// (large blocks mapped on their own, the heap's top trimmed), so that the
// peak is what is held at once, not what the allocator kept. Undoes
// keep_freed_memory().
void return_freed_memory();

// Once in each thread that converts: the thread's heap grown for a
// conversion in one step.
void reserve_thread_memory();

#endif
