// The worker thread of a compute context: a FIFO of tasks run one at a time
// on a POSIX thread of its own.

#include "ComputeContext.h"
#include <exception>

using namespace RaduVO;
using namespace std;

namespace {

/**
 * What the worker needs of its WorkThread, handed to the start routine on
 * the heap and freed by it when it returns.
 */
struct ThreadData {
    queue<ComputeContext::WorkTask*>* taskQueue;
    atomic<bool>* waiting;
    atomic<bool>* finished;
    atomic<bool>* taskFailed;
    RaduVOException* storedException;
    pthread_mutex_t* queueMutex;
    pthread_cond_t* taskAdded;
    pthread_cond_t* queueEmpty;
};

/**
 * Run one task outside the lock. Any exception ends up as a stored failure:
 * a RaduVOException keeps its message, any other std::exception is reported
 * with its what() text, and anything else with a fixed text, so a failing
 * task never terminates the process.
 */
void runTask(ThreadData& data, ComputeContext::WorkTask* task) {
    string message;
    bool failed = false;
    try {
        task->execute();
    }
    catch (const exception& e) {
        failed = true;
        message = e.what();
    }
    catch (...) {
        failed = true;
        message = "Unknown exception in a WorkThread task";
    }
    if (failed) {
        pthread_mutex_lock(data.queueMutex);
        *data.taskFailed = true;
        *data.storedException = RaduVOException(message);
        pthread_mutex_unlock(data.queueMutex);
    }
    try {
        delete task;
    }
    catch (...) {
        // A destructor that throws leaves nothing to report beyond what the task did.
    }
}

void* threadBody(void* args) {
    ThreadData* data = static_cast<ThreadData*>(args);
    while (true) {
        pthread_mutex_lock(data->queueMutex);
        if (*data->finished && data->taskQueue->empty()) {
            pthread_mutex_unlock(data->queueMutex);
            break;
        }
        while (data->taskQueue->empty() && !*data->finished) {
            *data->waiting = true;
            pthread_cond_signal(data->queueEmpty);
            pthread_cond_wait(data->taskAdded, data->queueMutex);
        }
        // After a failure, everything queued before the next flush is discarded unrun.
        while (*data->taskFailed && !data->taskQueue->empty()) {
            ComputeContext::WorkTask* discarded = data->taskQueue->front();
            data->taskQueue->pop();
            try {
                delete discarded;
            }
            catch (...) {
            }
        }
        if (data->taskQueue->empty()) {
            pthread_mutex_unlock(data->queueMutex);
            continue;
        }
        *data->waiting = false;
        ComputeContext::WorkTask* task = data->taskQueue->front();
        data->taskQueue->pop();
        pthread_mutex_unlock(data->queueMutex);
        if (task != nullptr)
            runTask(*data, task);
    }
    pthread_mutex_lock(data->queueMutex);
    *data->waiting = true;
    pthread_cond_signal(data->queueEmpty);
    pthread_mutex_unlock(data->queueMutex);
    delete data;
    return nullptr;
}

} // namespace

ComputeContext::WorkThread::WorkThread() : waiting(true), finished(false), taskFailed(false),
        storedException("Default WorkThread exception. This should never be thrown.") {
    pthread_mutex_init(&queueMutex, nullptr);
    pthread_cond_init(&taskAdded, nullptr);
    pthread_cond_init(&queueEmpty, nullptr);
    ThreadData* data = new ThreadData{&taskQueue, &waiting, &finished, &taskFailed, &storedException,
            &queueMutex, &taskAdded, &queueEmpty};
    int result = pthread_create(&thread, nullptr, threadBody, data);
    if (result != 0) {
        delete data;
        pthread_cond_destroy(&queueEmpty);
        pthread_cond_destroy(&taskAdded);
        pthread_mutex_destroy(&queueMutex);
        throw RaduVOException("Failed to create a worker thread");
    }
}

ComputeContext::WorkThread::~WorkThread() {
    pthread_mutex_lock(&queueMutex);
    finished = true;
    pthread_cond_broadcast(&taskAdded);
    pthread_mutex_unlock(&queueMutex);
    pthread_join(thread, nullptr);
    pthread_cond_destroy(&queueEmpty);
    pthread_cond_destroy(&taskAdded);
    pthread_mutex_destroy(&queueMutex);
}

void ComputeContext::WorkThread::addTask(ComputeContext::WorkTask* task) {
    pthread_mutex_lock(&queueMutex);
    taskQueue.push(task);
    waiting = false;
    pthread_cond_signal(&taskAdded);
    pthread_mutex_unlock(&queueMutex);
}

bool ComputeContext::WorkThread::isWaiting() {
    return waiting;
}

bool ComputeContext::WorkThread::isFinished() {
    return finished;
}

bool ComputeContext::WorkThread::isCurrentThread() {
    return pthread_equal(pthread_self(), thread) != 0;
}

void ComputeContext::WorkThread::flush() {
    pthread_mutex_lock(&queueMutex);
    while (!waiting)
        pthread_cond_wait(&queueEmpty, &queueMutex);
    bool failed = taskFailed;
    string message;
    if (failed) {
        taskFailed = false;
        message = storedException.what();
    }
    pthread_mutex_unlock(&queueMutex);
    if (failed)
        throw RaduVOException(message);
}
