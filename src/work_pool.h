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

#include <cstddef>
#include <functional>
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
// `helpers`); returns when every index is done.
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
    // Done when this returns: here if no helper has begun it, else waited for.
    void finish();
    // Whether it is done (by a helper, or here).
    bool done();

private:
    friend class WorkPool;
    enum class State { idle, queued, running, done };
    std::function<void()> work;
    State state = State::idle; // guarded by the pool's lock
};

#endif
