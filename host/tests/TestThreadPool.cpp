// ThreadPool: one task per thread, processor-count default, captured
// exceptions, and jobs from two threads serialised.
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ThreadPool.h"
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace RaduVO;

TEST(ThreadPool, EachThreadRunsTheTaskOnceWithItsIndex) {
    ThreadPool pool(3);
    ASSERT_EQ(3, pool.getNumThreads());
    for (int job = 0; job < 20; job++) {
        std::vector<int> counts(3, 0);
        std::mutex mutex;
        // The task captures counts and mutex by reference, and both are local to this round, so
        // waitForThreads must return before the round ends.
        pool.execute([&](ThreadPool& p, int index) {
            EXPECT_EQ(&pool, &p);
            std::lock_guard<std::mutex> lock(mutex);
            // The checked at() turns a bad index into an exception instead of a write outside the
            // vector.
            counts.at(index)++;
        });
        pool.waitForThreads();
        EXPECT_EQ((std::vector<int>{1, 1, 1}), counts);
    }
}

TEST(ThreadPool, NonPositiveCountsUseTheProcessorCount) {
    // hardware_concurrency may return 0 when the count is unknown, and a pool needs at least one
    // thread.
    int expected = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    for (int n : {0, -2})
        EXPECT_EQ(expected, ThreadPool(n).getNumThreads());
}

TEST(ThreadPool, TheFirstExceptionSurfacesAfterAllThreadsFinish) {
    ThreadPool pool(4);
    std::atomic<int> finished{0};
    pool.execute([&](ThreadPool&, int index) {
        // Of the indices 0 to 3, 1 and 3 throw while 0 and 2 count, so finished must be 2 once the
        // wait has ended.
        if (index % 2 == 1)
            throw RaduVOException("task failed");
        finished++;
    });
    try {
        pool.waitForThreads();
        FAIL() << "no exception";
    }
    catch (const RaduVOException& e) {
        EXPECT_STREQ("task failed", e.what());
    }
    EXPECT_EQ(2, finished.load());
    // The pool is usable afterwards.
    pool.execute([&](ThreadPool&, int) { finished++; });
    EXPECT_NO_THROW(pool.waitForThreads());
    // The 2 from the first job plus one from each of the 4 threads.
    EXPECT_EQ(6, finished.load());
}

TEST(ThreadPool, JobsFromTwoThreadsAreSerialisedAndBothComplete) {
    ThreadPool pool(3);
    std::atomic<int> inJob{0}, overlaps{0}, total{0};
    auto submit = [&] {
        for (int job = 0; job < 200; job++) {
            pool.execute([&](ThreadPool&, int) {
                // The post-increment yields the number of tasks already inside. One job gives 0, 1
                // or 2, so a 3 means a task of another job is running too.
                if (inJob++ >= pool.getNumThreads())
                    overlaps++;
                total++;
                inJob--;
            });
            pool.waitForThreads();
        }
    };
    std::thread other(submit);
    submit();
    other.join();
    EXPECT_EQ(2 * 200 * 3, total.load());
    EXPECT_EQ(0, overlaps.load());
}
