// The run's helper threads: every index done once by a worker of its own
// range, whatever the helpers asked for and however many owners share the
// pool, nested work finishing, and tasks done exactly once, by a helper or
// by their owner.
#include "raster/bands.h"
#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each index of on_pool(count, helpers) once, each worker in 0..helpers;
// in_bands' bands cover [0, count) in order without a gap or overlap.
void expect_each_once(std::size_t count, unsigned helpers)
{
    std::vector<std::atomic<int>> runs(count);
    std::atomic<bool> worker_in_range{true};
    on_pool(count, helpers, [&](std::size_t i, unsigned worker) {
        ++runs[i];
        if (worker > helpers)
            worker_in_range = false;
    });
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(runs[i].load(), 1) << "index " << i;
    EXPECT_TRUE(worker_in_range);

    std::vector<std::atomic<int>> covered(count);
    std::atomic<std::size_t> bands{0};
    in_bands(count, helpers + 1, [&](std::size_t begin, std::size_t end, std::size_t band) {
        EXPECT_EQ(begin, count * band / std::max<std::size_t>(1, std::min<std::size_t>(helpers + 1, count)));
        for (std::size_t i = begin; i < end; ++i)
            ++covered[i];
        ++bands;
    });
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(covered[i].load(), 1) << "post " << i << " of the bands";
    EXPECT_LE(bands.load(), helpers + 1u);
}

} // namespace

TEST(WorkPool, EveryIndexOnceOnItsWorkers)
{
    for (std::size_t count : {0u, 1u, 2u, 7u, 64u, 1000u})
        for (unsigned helpers : {0u, 1u, 3u, 16u, 200u}) {
            SCOPED_TRACE(std::to_string(count) + " indices, " + std::to_string(helpers) + " helpers asked for");
            expect_each_once(count, helpers);
        }
}

// Owners on many threads at once, each with work nested two deep (a band
// that splits itself again, as a picture's band deflates while a batch's
// other jobs shade theirs): all of it done, none twice, and it ends.
TEST(WorkPool, ManyOwnersAndNestedWorkFinish)
{
    constexpr std::size_t owners = 12, outer = 9, inner = 37;
    std::vector<std::atomic<int>> runs(owners * outer * inner);
    std::vector<std::thread> threads;
    for (std::size_t o = 0; o < owners; ++o)
        threads.emplace_back([&, o] {
            for (int round = 0; round < 20; ++round)
                on_pool(outer, 4, [&](std::size_t a, unsigned) {
                    in_parallel(inner, 3, [&](std::size_t b, unsigned) {
                        if (round == 0)
                            ++runs[(o * outer + a) * inner + b];
                    });
                });
        });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "index " << i;
}

// Tasks started in their hundreds and finished in order, as a PNG's deflate
// pieces are: each done exactly once and done when finish() returns, by a
// helper or by the owner (when none had begun it); a helper does take
// tasks; a task destroyed unfinished is either done or never begun, never
// running after.
TEST(WorkPool, TasksAreDoneOnceByAHelperOrTheirOwner)
{
    constexpr int count = 400;
    std::vector<std::atomic<int>> runs(count);
    std::deque<PoolTask> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.emplace_back([&, i] {
            volatile double x = 0;
            for (int k = 0; k < 2000; ++k)
                x = x + k; // long enough that the owner catches up with some
            ++runs[i];
        });
        tasks.back().start(8);
    }
    for (int i = 0; i < count; ++i) {
        tasks[i].finish();
        ASSERT_EQ(runs[i].load(), 1) << "task " << i << " not done when finished";
        EXPECT_TRUE(tasks[i].done());
    }
    tasks.clear();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    // A task its owner does not finish until a helper has begun it: on a
    // machine with helpers, one does (however loaded the machine).
    if (std::thread::hardware_concurrency() > 1) {
        std::atomic<bool> began{false}, release{false};
        std::thread::id ran_on;
        PoolTask waiting([&] {
            ran_on = std::this_thread::get_id();
            began = true;
            while (!release)
                std::this_thread::yield();
        });
        waiting.start(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!began && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(began) << "no helper began a task in 30 s";
        release = true;
        waiting.finish();
        EXPECT_NE(ran_on, std::this_thread::get_id()) << "the owner did it";
    }

    std::atomic<int> after{0};
    std::atomic<bool> destroyed{false};
    for (int round = 0; round < 200; ++round) {
        auto task = std::make_unique<PoolTask>([&] {
            if (destroyed)
                ++after;
        });
        task->start(2);
        task.reset(); // under the sanitizer, a helper touching it after this is an error too
        destroyed = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        destroyed = false;
    }
    EXPECT_EQ(after.load(), 0) << "a task ran after it was destroyed";
}

// in_order: every index read once and used in order, each use after its
// read, never more than the window read ahead of the one in use; a use that
// returns false stops it there, with nothing read past the window.
TEST(WorkPool, InOrderUsesEachReadingInTurn)
{
    for (std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        for (std::size_t stop_at : {std::size_t{1000}, std::size_t{50}}) {
            SCOPED_TRACE("window " + std::to_string(window) + ", stop at " + std::to_string(stop_at));
            constexpr std::size_t count = 200;
            std::vector<std::atomic<int>> reads(count);
            std::atomic<std::size_t> highest_read{0};
            std::size_t next_use = 0, wrong = 0;
            const bool all = in_order(
                count, window,
                [&](std::size_t i) {
                    ++reads[i];
                    std::size_t seen = highest_read.load();
                    while (i > seen && !highest_read.compare_exchange_weak(seen, i)) {
                    }
                },
                [&](std::size_t k) {
                    wrong += k != next_use++ || reads[k] != 1 || highest_read.load() > k + window;
                    return k != stop_at;
                });
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(all, stop_at >= count);
            EXPECT_EQ(next_use, std::min(count, stop_at + 1));
            std::size_t read_at_all = 0;
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_LE(reads[i].load(), 1) << i;
                read_at_all += reads[i] == 1;
            }
            EXPECT_LE(read_at_all, std::min(count, next_use + window));
        }
    }
}

// Work that throws (memory running out in a band or a deflate piece) on a
// helper does not end the program: on_pool throws the first exception to
// its caller once every index begun has ended, and none is begun after it;
// a task's exception is thrown by its finish(). The pool works on after.
TEST(WorkPool, WhatAHelperThrowsIsThrownToItsOwner)
{
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> begun{0}, ended{0}, late{0};
        std::atomic<clock::rep> thrown_at{0};
        bool caught = false;
        try {
            on_pool(1000, 4, [&](std::size_t i, unsigned) {
                ++begun;
                if (i == 3) {
                    thrown_at = clock::now().time_since_epoch().count();
                    throw std::bad_alloc();
                }
                // The others wait for the throw (a helper that took index 3
                // may start late on a busy machine); then an index begun
                // long after it, when the pool has had time to see it, is
                // one it should not have begun. Unwinding can take a while
                // (under Wine, milliseconds): the 2 ms each index lasts
                // leaves a pool that goes on at it for far longer.
                for (int k = 0; k < 20000 && thrown_at == 0; ++k)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (thrown_at != 0 &&
                    clock::now() - clock::time_point(clock::duration(thrown_at.load())) > std::chrono::milliseconds(200))
                    ++late;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++ended;
            });
        } catch (const std::bad_alloc&) {
            caught = true;
            EXPECT_EQ(ended.load(), begun.load() - 1) << "an index still running after on_pool returned";
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(late.load(), 0) << "indices begun long after one threw";
    }
    std::deque<PoolTask> tasks;
    for (int k = 0; k < 8; ++k)
        tasks.emplace_back([k] {
            if (k % 2)
                throw std::runtime_error("task " + std::to_string(k));
        });
    for (PoolTask& t : tasks)
        t.start(4);
    for (int k = 0; k < 8; ++k) {
        if (k % 2)
            EXPECT_THROW(tasks[static_cast<std::size_t>(k)].finish(), std::runtime_error);
        else
            EXPECT_NO_THROW(tasks[static_cast<std::size_t>(k)].finish());
    }
    expect_each_once(100, 4);
}
