// Work over rows split into bands, one band a thread, or over indexes taken
// one at a time by the threads, on the run's helpers (work_pool.h): each
// band's or index's result is the same whatever the threads, so that what
// is made from them is too.
#ifndef QUORVEL_BANDS_H
#define QUORVEL_BANDS_H

#include "work_pool.h"

#include <algorithm>
#include <cstddef>

// fn(begin, end, band) for `bands` (at most `threads`, at most `count`)
// contiguous bands of [0, count), on this thread and up to `threads` - 1
// helpers.
template <class Fn>
void in_bands(std::size_t count, unsigned threads, Fn fn)
{
    const std::size_t bands = std::max<std::size_t>(1, std::min<std::size_t>(std::max(1u, threads), count));
    if (bands == 1) {
        fn(std::size_t{0}, count, std::size_t{0});
        return;
    }
    on_pool(bands, static_cast<unsigned>(bands - 1),
            [&](std::size_t b, unsigned) { fn(count * b / bands, count * (b + 1) / bands, b); });
}

// fn(index, worker) for every index below `count`, on this thread and up to
// `threads` - 1 helpers (worker below `threads`), each index once.
template <class Fn>
void in_parallel(std::size_t count, unsigned threads, Fn fn)
{
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count));
    if (wanted <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            fn(i, 0u);
        return;
    }
    on_pool(count, wanted - 1, [&](std::size_t i, unsigned worker) { fn(i, worker); });
}

#endif
