/*
 * Writes a zero 32-bit latency value to a file and keeps the descriptor open while calls to hold()
 * keep arriving. hold() stamps the time without locking and takes the mutex only when the request
 * may have to be opened. The watcher thread, started by the first successful hold(), sleeps until
 * that stamp is one grace period old and then closes the descriptor. The mutex guards the
 * descriptor and the stopping flag.
 */
#include "VarnWakeLatency.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace RaduVO {

namespace {

std::chrono::steady_clock::rep ticksNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

VarnWakeLatency& VarnWakeLatency::instance() {
    static VarnWakeLatency request("/dev/cpu_dma_latency", std::chrono::milliseconds(100));
    return request;
}

VarnWakeLatency::VarnWakeLatency(const std::string& path, std::chrono::milliseconds grace) :
        path(path), grace(grace), lastHold(0), held(false), available(true), stopping(false), file(-1) {
}

VarnWakeLatency::~VarnWakeLatency() {
    {
        // Set under the mutex so that the watcher cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    if (watcher.joinable())
        watcher.join();
    release();
}

void VarnWakeLatency::hold() {
    lastHold.store(ticksNow(), std::memory_order_relaxed);
    if (held.load(std::memory_order_acquire) || !available.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(lock);
    // Tested again because another thread may have opened the file or failed while this one waited
    // for the mutex.
    if (held || !available || stopping)
        return;
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::int32_t microseconds = 0;
    if (descriptor < 0 || write(descriptor, &microseconds, sizeof(microseconds)) != (ssize_t) sizeof(microseconds)) {
        if (descriptor >= 0)
            close(descriptor);
        available = false;
        return;
    }
    file = descriptor;
    held = true;
    if (!watcher.joinable())
        watcher = std::thread(&VarnWakeLatency::watch, this);
    changed.notify_all();
}

bool VarnWakeLatency::isHeld() const {
    return held.load(std::memory_order_acquire);
}

bool VarnWakeLatency::isAvailable() const {
    return available.load(std::memory_order_relaxed);
}

void VarnWakeLatency::watch() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (!held) {
            changed.wait(guard, [this] { return stopping || held; });
            continue;
        }
        // Withdraw the request once a whole grace period has passed since the last hold().
        const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(lastHold.load(std::memory_order_relaxed))};
        // Computed afresh in each round, since a hold() on a held request does not notify. With a
        // grace of 100 ms and calls at 0 and 60 ms, the wake-up at 100 finds a deadline of 160 and
        // waits again.
        const std::chrono::steady_clock::time_point deadline = last+grace;
        if (std::chrono::steady_clock::now() >= deadline)
            release();
        else
            changed.wait_until(guard, deadline);
    }
}

void VarnWakeLatency::release() {
    // Closing the file withdraws the request.
    if (file >= 0) {
        close(file);
        file = -1;
    }
    held = false;
}

} // namespace RaduVO
