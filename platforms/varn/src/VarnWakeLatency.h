#ifndef VARN_WAKE_LATENCY_H_
#define VARN_WAKE_LATENCY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace RaduVO {

/**
 * A request to the operating system for prompt wake-ups of idle processors,
 * held while contexts on CPU devices compute.
 *
 * The OpenCL runtime's worker threads sleep whenever no launch is ready, and
 * a step has about ten launches on each of two queues. Where an idle
 * processor halts (a virtual machine whose guest does not poll before
 * halting, say), waking it takes 100-500 us, which can be half of a step.
 * Engines that own their threads spin at their barriers instead; the
 * runtime's threads cannot be made to. Linux gives any process the same
 * effect: while a CPU latency request of 0 us is held (a 32-bit value written
 * to /dev/cpu_dma_latency, withdrawn when the file is closed), idle
 * processors poll instead of halting, so a woken thread runs at once.
 *
 * hold() is called at the start of every force evaluation. The first call
 * takes the request; a watcher thread withdraws it once no evaluation has
 * started for the grace period, so a program that stops computing does not
 * keep the processors polling. The request only changes speed: where the
 * file cannot be opened or written (no permission, no such interface), it
 * is not tried again and nothing else changes.
 */
class VarnWakeLatency {
public:
    /** The request of this process on "/dev/cpu_dma_latency", with a grace period of 100 ms. */
    static VarnWakeLatency& instance();
    /**
     * A request on the file at path, withdrawn after grace without a hold().
     * Nothing is opened before the first hold().
     */
    VarnWakeLatency(const std::string& path, std::chrono::milliseconds grace);
    ~VarnWakeLatency();
    VarnWakeLatency(const VarnWakeLatency&) = delete;
    VarnWakeLatency& operator=(const VarnWakeLatency&) = delete;
    /** Takes the request if it is not held (and can be), and restarts its grace period. */
    void hold();
    /** Whether the request is held now. */
    bool isHeld() const;
    /** False once opening or writing the file has failed. */
    bool isAvailable() const;
private:
    void watch();
    void release();
    const std::string path;
    const std::chrono::milliseconds grace;
    /** Time of the last hold(), in steady-clock ticks. */
    std::atomic<std::chrono::steady_clock::rep> lastHold;
    std::atomic<bool> held, available;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::thread watcher;
    bool stopping;
    int file;
};

} // namespace RaduVO

#endif
