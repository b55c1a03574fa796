// Work over rows split into bands, one band a thread, or over indexes taken
// one at a time by the threads: each band's or index's result is the same
// whatever the threads, so that what is made from them is too.
#ifndef QUORVEL_BANDS_H
#define QUORVEL_BANDS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// fn(begin, end, band) for `bands` (at most `threads`, at most `count`)
// contiguous bands of [0, count), the first on this thread, the others on
// threads of their own (here, where none can be started).
template <class Fn>
void in_bands(std::size_t count, unsigned threads, Fn fn)
{
    const std::size_t bands = std::max<std::size_t>(1, std::min<std::size_t>(std::max(1u, threads), count));
    std::vector<std::thread> helpers;
    for (std::size_t b = 1; b < bands; ++b) {
        const std::size_t begin = count * b / bands, end = count * (b + 1) / bands;
        try {
            helpers.emplace_back(fn, begin, end, b);
        } catch (const std::system_error&) {
            fn(begin, end, b);
        }
    }
    fn(std::size_t{0}, count / bands, std::size_t{0});
    for (std::thread& t : helpers)
        t.join();
}

// fn(index, worker) for every index below `count`, on up to `threads`
// threads (this one among them), each index once.
template <class Fn>
void in_parallel(std::size_t count, unsigned threads, Fn fn)
{
    std::atomic<std::size_t> next{0};
    auto work = [&](unsigned worker) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            fn(i, worker);
    };
    std::vector<std::thread> helpers;
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count));
    for (unsigned t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error&) {
            break; // fewer threads then
        }
    }
    work(0);
    for (std::thread& t : helpers)
        t.join();
}

#endif
