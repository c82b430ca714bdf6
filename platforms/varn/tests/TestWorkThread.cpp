// The worker thread: tasks run one at a time in queue order, a failing task
// is reported once at the next flush with the tasks queued after it
// discarded, and the thread drains its queue before it is destroyed.

#include "ComputeContext.h"
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace RaduVO;
using namespace std;

namespace {

/** What the tasks of one test did, in order. */
struct Log {
    mutex lock;
    vector<string> events;
    void add(const string& event) {
        lock_guard<mutex> guard(lock);
        events.push_back(event);
    }
};

/** Records its run and its deletion; throws when asked to, in one of three ways. */
class RecordingTask : public ComputeContext::WorkTask {
public:
    enum Kind {Normal, ThrowsRaduVO, ThrowsStd, ThrowsOther};
    RecordingTask(Log& log, const string& name, Kind kind = Normal) : log(log), name(name), kind(kind) {}
    void execute() override {
        log.add("run "+name);
        if (kind == ThrowsRaduVO)
            throw RaduVOException("failure in "+name);
        if (kind == ThrowsStd)
            throw runtime_error("std failure in "+name);
        if (kind == ThrowsOther)
            throw 42;
    }
    ~RecordingTask() override {
        log.add("delete "+name);
    }
private:
    Log& log;
    string name;
    Kind kind;
};

/** Blocks the worker until released, so that tasks can be queued behind it. */
class GateTask : public ComputeContext::WorkTask {
public:
    GateTask(mutex& gate) : gate(gate) {}
    void execute() override {
        lock_guard<mutex> wait(gate);
    }
private:
    mutex& gate;
};

class CurrentThreadTask : public ComputeContext::WorkTask {
public:
    CurrentThreadTask(ComputeContext::WorkThread& thread, bool& result) : thread(thread), result(result) {}
    void execute() override {
        result = thread.isCurrentThread();
    }
private:
    ComputeContext::WorkThread& thread;
    bool& result;
};

string flushMessage(ComputeContext::WorkThread& thread) {
    try {
        thread.flush();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(WorkThread, FreshThreadFlushesAtOnce) {
    ComputeContext::WorkThread thread;
    EXPECT_NO_THROW(thread.flush());
    EXPECT_TRUE(thread.isWaiting());
    EXPECT_FALSE(thread.isFinished());
    EXPECT_FALSE(thread.isCurrentThread());
}

TEST(WorkThread, TasksRunInOrderAndFlushWaitsForTheLast) {
    Log log;
    ComputeContext::WorkThread thread;
    bool onWorker = false;
    for (string name : {"a", "b", "c"})
        thread.addTask(new RecordingTask(log, name));
    thread.addTask(nullptr);
    thread.addTask(new CurrentThreadTask(thread, onWorker));
    thread.flush();
    EXPECT_EQ((vector<string>{"run a", "delete a", "run b", "delete b", "run c", "delete c"}), log.events);
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(thread.isWaiting());
}

TEST(WorkThread, FailureIsReportedOnceAndLaterTasksAreDiscarded) {
    // Any exception a task throws is reported with its message; none ends the process.
    struct Case {
        RecordingTask::Kind kind;
        string message;
    };
    const Case cases[] = {{RecordingTask::ThrowsRaduVO, "failure in bad"},
                          {RecordingTask::ThrowsStd, "std failure in bad"},
                          {RecordingTask::ThrowsOther, "Unknown exception in a WorkThread task"}};
    for (const Case& c : cases) {
        Log log;
        ComputeContext::WorkThread thread;
        mutex gate;
        gate.lock();
        thread.addTask(new GateTask(gate));
        thread.addTask(new RecordingTask(log, "bad", c.kind));
        thread.addTask(new RecordingTask(log, "skipped1"));
        thread.addTask(new RecordingTask(log, "skipped2"));
        gate.unlock();
        EXPECT_EQ(c.message, flushMessage(thread));
        EXPECT_EQ((vector<string>{"run bad", "delete bad", "delete skipped1", "delete skipped2"}), log.events);
        EXPECT_NO_THROW(thread.flush());
        thread.addTask(new RecordingTask(log, "after"));
        EXPECT_NO_THROW(thread.flush());
        EXPECT_EQ("run after", log.events[4]);
    }
}

TEST(WorkThread, DestructorRunsQueuedTasks) {
    Log log;
    {
        ComputeContext::WorkThread thread;
        mutex gate;
        gate.lock();
        thread.addTask(new GateTask(gate));
        thread.addTask(new RecordingTask(log, "a"));
        thread.addTask(new RecordingTask(log, "b"));
        gate.unlock();
    }
    EXPECT_EQ((vector<string>{"run a", "delete a", "run b", "delete b"}), log.events);
}
