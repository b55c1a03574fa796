// The run's helper threads, started when first wanted and shared by
// everything that works in parallel: the bands of an image's rows, a
// GeoTIFF's tiles, a PNG's deflate pieces, a mosaic's readings. A caller
// always works too and takes back what no helper has begun, so work never
// waits for a helper and nested work cannot deadlock; the helpers are at
// most as many as the processors the run's own threads leave, so together
// they never oversubscribe the machine. What is computed never depends on
// which thread computes it.
#ifndef QUORVEL_WORK_POOL_H
#define QUORVEL_WORK_POOL_H

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

// Before the first parallel work: how many helpers the pool may start at
// most (the processors less the threads the run runs itself). Without it,
// one fewer than the processors. Later calls change nothing.
void size_work_pool(unsigned helpers);

// Once the run's work is over: the helpers stopped and joined (any work
// after it is done by its caller alone).
void stop_work_pool();

// fn(index, worker) for every index below `count`, each once, on this
// thread (worker 0) and on up to `helpers` of the pool's (workers 1 to
// `helpers`); returns when every index is done. An index that throws, on
// any thread: no index is begun after it, and the first exception is
// thrown here once those begun have ended.
void on_pool(std::size_t count, unsigned helpers, const std::function<void(std::size_t, unsigned)>& fn);

// One piece of work handed to the pool to be done while its owner goes on,
// and finished (by a helper, or by the owner if none has begun it) before
// its result is used. Destroyed only once finished.
class PoolTask {
public:
    explicit PoolTask(std::function<void()> work) : work(std::move(work)) {}
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;
    ~PoolTask(); // waited for if a helper is doing it, else left undone

    // Queued for a helper, with up to `helpers` of them running (started
    // if there are fewer); done here at once where there can be none.
    void start(unsigned helpers);
    // Done when this returns: here if no helper has begun it, else waited
    // for; what its work threw is thrown here.
    void finish();
    // Whether it is done (by a helper, or here).
    bool done();

private:
    friend class WorkPool;
    enum class State { idle, queued, running, done };
    std::function<void()> work;
    State state = State::idle; // guarded by the pool's lock
    std::exception_ptr thrown; // by its work, for finish()
};

// read(i) for every i below `count`, up to `window` at once on the pool's
// helpers, each given to use(i) in order as soon as it and those before it
// are read, while the next are read: the reading in parallel, what is done
// with it in order, at most `window` read ahead of the one in use. A use
// that returns false stops it (what is being read is finished, what no
// helper has begun is never read) and in_order returns false.
template <class Read, class Use>
bool in_order(std::size_t count, std::size_t window, Read read, Use use)
{
    window = std::max<std::size_t>(1, window);
    std::deque<PoolTask> reading; // a deque: its tasks never move
    std::size_t started = 0;
    auto start_next = [&] {
        reading.emplace_back([&read, i = started] { read(i); });
        reading.back().start(static_cast<unsigned>(window));
        ++started;
    };
    while (started < std::min(count, window))
        start_next();
    for (std::size_t k = 0; k < count; ++k) {
        reading.front().finish();
        reading.pop_front();
        if (started < count)
            start_next();
        if constexpr (std::is_void_v<decltype(use(k))>)
            use(k);
        else if (!use(k))
            return false;
    }
    return true;
}

#endif
