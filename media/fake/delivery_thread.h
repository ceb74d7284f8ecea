#pragma once

// The capture thread of a fake input: it sleeps until each sample is due, in real time on
// the monotonic clock, and wakes early when stopped.

#include "media/mutex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace media::fake {

// The interval between two samples, clamped to a day so that a tiny rate cannot overflow
// the clock.
std::chrono::steady_clock::duration pacingInterval(double seconds);

// Shared by the thread and its owner, so a thread that outlives its owner (see
// DeliveryThread::stop) still sleeps on live memory.
class Pacer {
public:
    // false when stopping was asked before `deadline`, or already.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);
    void requestStop();

private:
    Mutex mutex_;
    ConditionVariable wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

// Owned and driven by one thread at a time (the one that starts and stops the session).
class DeliveryThread {
public:
    DeliveryThread() = default;
    ~DeliveryThread() { stop(); }
    DeliveryThread(const DeliveryThread&) = delete;
    DeliveryThread& operator=(const DeliveryThread&) = delete;

    // Runs `body` on a new thread. The body touches only what it captured, and returns
    // as soon as `pacer.sleepUntil` answers false.
    void start(std::function<void(Pacer& pacer)> body);
    // Returns once the body has ended. Called from the body itself (a runtime-error handler
    // that stops its session), it only asks the body to end: the thread finishes on its own.
    void stop();

private:
    std::shared_ptr<Pacer> pacer_;
    std::thread thread_;
};

} // namespace media::fake
