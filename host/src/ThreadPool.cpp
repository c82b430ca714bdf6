/*
 * Runs one task on every worker thread at once and lets the caller wait for all of them. execute
 * publishes the task under a new generation number, each worker runs it once with its own index,
 * and waitForThreads returns when all have finished. The calling thread holds jobMutex from
 * execute to waitForThreads, so jobs from different threads take turns and both calls must come
 * from the same thread.
 */
#include "raduvo/internal/ThreadPool.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

ThreadPool::ThreadPool(int numThreads) {
    if (numThreads <= 0) {
        numThreads = static_cast<int>(std::thread::hardware_concurrency());
        // hardware_concurrency may return 0 when the count is unknown, and a pool without workers
        // would never run a task.
        if (numThreads < 1)
            numThreads = 1;
    }
    threads.reserve(numThreads);
    for (int i = 0; i < numThreads; i++)
        threads.emplace_back(&ThreadPool::workerLoop, this, i);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Set under the lock so that a worker cannot test the condition, miss the change and then
        // sleep through the notify.
        stopping = true;
    }
    startCondition.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

int ThreadPool::getNumThreads() const {
    return static_cast<int>(threads.size());
}

void ThreadPool::execute(std::function<void(ThreadPool& pool, int threadIndex)> task) {
    if (jobOwner.load() == std::this_thread::get_id())
        throw RaduVOException("ThreadPool: execute called again before waitForThreads");
    jobMutex.lock();
    jobOwner.store(std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        currentTask = std::move(task);
        numFinished = 0;
        firstError = nullptr;
        generation++;
    }
    startCondition.notify_all();
}

void ThreadPool::waitForThreads() {
    if (jobOwner.load() != std::this_thread::get_id())
        return;   // this thread has no job running
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        doneCondition.wait(lock, [this] { return numFinished == getNumThreads(); });
        error = firstError;
        firstError = nullptr;
        currentTask = nullptr;
    }
    // Cleared before the unlock, or it could wipe out the id stored by the next owner.
    jobOwner.store(std::thread::id());
    jobMutex.unlock();
    // Thrown last, so the pool is free for another job even after a failed one.
    if (error)
        std::rethrow_exception(error);
}

void ThreadPool::workerLoop(int index) {
    long long seen = 0;
    while (true) {
        std::function<void(ThreadPool&, int)> task;
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            // Comparing generations filters out spurious wakeups and stops a worker from running
            // the same job twice.
            startCondition.wait(lock, [&] { return stopping || generation != seen; });
            if (generation == seen)
                return;   // stopping with no new job
            seen = generation;
            // Copied so that the task runs without the lock and the workers can overlap.
            task = currentTask;
        }
        std::exception_ptr error;
        try {
            task(*this, index);
        }
        catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (error && !firstError)
                firstError = error;
            // Counted after a failure too, or waitForThreads would never wake.
            numFinished++;
        }
        doneCondition.notify_all();
    }
}

} // namespace RaduVO
