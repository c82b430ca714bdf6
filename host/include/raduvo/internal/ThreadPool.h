#ifndef RADUVO_THREADPOOL_H_
#define RADUVO_THREADPOOL_H_

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace RaduVO {

/**
 * A fixed set of worker threads that run one job at a time: execute hands a
 * task to every thread (each gets its index 0..N-1) and waitForThreads blocks
 * until all have finished it. execute takes a pool-wide job lock that the
 * same thread's waitForThreads releases, so a job submitted meanwhile from
 * another thread waits for the whole current job. A task's exception is
 * captured; waitForThreads rethrows the first one after every thread is done.
 */
class ThreadPool {
public:
    /** numThreads <= 0: the number of logical processors (at least 1). */
    explicit ThreadPool(int numThreads = 0);
    /** Joins the threads (after the current job, if any). */
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    int getNumThreads() const;
    /** Runs task once on each thread. Call waitForThreads on the same thread before the next execute. */
    void execute(std::function<void(ThreadPool& pool, int threadIndex)> task);
    /** Blocks until every thread finished the task of this thread's execute, then releases the job lock. */
    void waitForThreads();
private:
    void workerLoop(int index);
    std::vector<std::thread> threads;
    std::mutex jobMutex;               // held from execute to waitForThreads
    std::atomic<std::thread::id> jobOwner{std::thread::id()};   // the thread holding jobMutex
    std::mutex stateMutex;             // guards everything below
    std::condition_variable startCondition, doneCondition;
    std::function<void(ThreadPool&, int)> currentTask;
    long long generation = 0;          // incremented per job
    int numFinished = 0;
    bool stopping = false;
    std::exception_ptr firstError;
};

} // namespace RaduVO

#endif
