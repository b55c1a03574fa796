// The run's helper threads.
#include "work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Work open to helpers: indices of an on_pool() call, or tasks. One lock
// guards the lists and every task's state; the indices are taken without
// it. The run stops and joins the helpers when its work is over
// (stop_work_pool); helpers of a program that ends otherwise end with it.
class WorkPool {
public:
    struct Group {
        const std::function<void(std::size_t, unsigned)>* fn;
        std::size_t count;
        unsigned wanted = 0;
        std::atomic<std::size_t> next{0};
        unsigned joined = 0, active = 0; // guarded by the lock
    };

    // How many helpers the pool is to start, when it is asked for before
    // it exists; -1 for one fewer than the processors.
    static inline std::atomic<int> requested{-1};

    static WorkPool& the()
    {
        // Never destroyed: at exit a runtime may have ended the helpers
        // already (MinGW's does), and joining them there fails.
        static WorkPool* pool = new WorkPool(requested >= 0 ? static_cast<unsigned>(requested) : default_helpers());
        return *pool;
    }

    // The helpers stopped and joined; from then on every piece of work is
    // done by its caller.
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = cannot_start = true;
        }
        work_ready.notify_all();
        for (std::thread& helper : helpers_started)
            helper.join();
        std::lock_guard<std::mutex> hold(lock);
        helpers_started.clear();
    }

    void run(std::size_t count, unsigned wanted, const std::function<void(std::size_t, unsigned)>& fn)
    {
        wanted = std::min<unsigned>(wanted, static_cast<unsigned>(std::min<std::size_t>(count, ~0u)) - 1);
        Group group;
        group.fn = &fn;
        group.count = count;
        if (wanted > 0) {
            std::lock_guard<std::mutex> hold(lock);
            wanted = grow(wanted);
            group.wanted = wanted;
            if (wanted > 0)
                groups.push_back(&group);
        }
        for (unsigned k = 0; k < wanted; ++k)
            work_ready.notify_one();
        // Closed and waited for however this thread leaves: a helper may be
        // inside the group.
        struct Close {
            WorkPool& pool;
            Group& group;
            ~Close()
            {
                if (group.wanted == 0)
                    return;
                group.next = group.count; // what no one has begun is not begun
                std::unique_lock<std::mutex> hold(pool.lock);
                pool.groups.erase(std::remove(pool.groups.begin(), pool.groups.end(), &group), pool.groups.end());
                pool.left_group.wait(hold, [&] { return group.active == 0; });
            }
        } close{*this, group};
        for (std::size_t i; (i = group.next.fetch_add(1)) < count;)
            fn(i, 0);
    }

    void start(PoolTask& task, unsigned helpers)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (grow(helpers) == 0) {
            run_task(task, hold);
            return;
        }
        task.state = PoolTask::State::queued;
        tasks.push_back(&task);
        hold.unlock();
        work_ready.notify_one();
    }

    // `run_here`: a task no helper has begun is done by the caller; else it
    // is taken off the queue undone.
    void finish(PoolTask& task, bool run_here)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (task.state == PoolTask::State::idle || task.state == PoolTask::State::queued) {
            if (task.state == PoolTask::State::queued)
                tasks.erase(std::find(tasks.begin(), tasks.end(), &task));
            if (!run_here) {
                task.state = PoolTask::State::idle;
                return;
            }
            run_task(task, hold);
            return;
        }
        task_done.wait(hold, [&] { return task.state == PoolTask::State::done; });
    }

    bool is_done(PoolTask& task)
    {
        std::lock_guard<std::mutex> hold(lock);
        return task.state == PoolTask::State::done;
    }

private:
    // A task done on this thread, the lock (held) let go meanwhile; its
    // owner, if waiting, told.
    void run_task(PoolTask& task, std::unique_lock<std::mutex>& hold)
    {
        task.state = PoolTask::State::running;
        hold.unlock();
        try {
            task.work();
        } catch (...) { // thrown to its owner by finish(), not on a helper
            task.thrown = std::current_exception();
        }
        hold.lock();
        task.state = PoolTask::State::done;
        task_done.notify_all();
    }

    static unsigned default_helpers()
    {
        const unsigned processors = std::thread::hardware_concurrency();
        return processors > 1 ? processors - 1 : 0;
    }

    explicit WorkPool(unsigned capacity) : capacity(capacity) {}

    // Under the lock: at least `wanted` helpers running, within the pool's
    // capacity, started now where there are fewer (a run that never works
    // in parallel starts none); how many there are for it.
    unsigned grow(unsigned wanted)
    {
        wanted = std::min(wanted, capacity);
        while (helpers_started.size() < wanted && !cannot_start) {
            try {
                helpers_started.emplace_back(&WorkPool::help, this);
            } catch (const std::system_error&) {
                cannot_start = true; // fewer helpers then
            }
        }
        return std::min(wanted, static_cast<unsigned>(helpers_started.size()));
    }

    // Groups first, whose owners are working on them, then tasks in order.
    void help()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            Group* group = nullptr;
            for (Group* g : groups)
                if (g->joined < g->wanted && g->next.load() < g->count) {
                    group = g;
                    break;
                }
            if (group) {
                const unsigned worker = ++group->joined;
                ++group->active;
                hold.unlock();
                for (std::size_t i; (i = group->next.fetch_add(1)) < group->count;)
                    (*group->fn)(i, worker);
                hold.lock();
                if (--group->active == 0)
                    left_group.notify_all();
                continue;
            }
            if (!tasks.empty()) {
                PoolTask* task = tasks.front();
                tasks.pop_front();
                run_task(*task, hold);
                continue;
            }
            if (stopping)
                return;
            work_ready.wait(hold);
        }
    }

    std::mutex lock;
    std::condition_variable work_ready, left_group, task_done;
    std::vector<Group*> groups;
    std::deque<PoolTask*> tasks;
    const unsigned capacity;
    std::vector<std::thread> helpers_started;
    bool cannot_start = false, stopping = false;
};

void size_work_pool(unsigned helpers)
{
    WorkPool::requested = static_cast<int>(std::min(helpers, 4096u));
    WorkPool::the();
}

void stop_work_pool()
{
    WorkPool::the().stop();
}

void on_pool(std::size_t count, unsigned helpers, const std::function<void(std::size_t, unsigned)>& fn)
{
    if (count == 0)
        return;
    // An index that throws (memory that runs out in a band) on a helper
    // must not end the program: the first exception is carried to the
    // caller, no index is begun after it, and it is thrown here once every
    // index begun has ended.
    std::mutex lock;
    std::exception_ptr first;
    std::atomic<bool> thrown{false};
    const std::function<void(std::size_t, unsigned)> caught = [&](std::size_t i, unsigned worker) {
        if (thrown.load(std::memory_order_relaxed))
            return;
        try {
            fn(i, worker);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!first)
                first = std::current_exception();
            thrown = true;
        }
    };
    WorkPool::the().run(count, helpers, caught);
    if (first)
        std::rethrow_exception(first);
}

void PoolTask::start(unsigned helpers)
{
    WorkPool::the().start(*this, helpers);
}

void PoolTask::finish()
{
    WorkPool::the().finish(*this, true);
    if (thrown)
        std::rethrow_exception(std::exchange(thrown, nullptr));
}

bool PoolTask::done()
{
    return WorkPool::the().is_done(*this);
}

PoolTask::~PoolTask()
{
    WorkPool::the().finish(*this, false);
}
