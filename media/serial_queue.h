#pragma once

#include "media/mutex.h"

#include <deque>
#include <functional>
#include <string>
#include <thread>

namespace media {

// A thread that runs submitted work one item at a time, in order. Capture delegates are
// called on one; `sync` runs work on it and waits, so state touched only on the queue
// needs no lock.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Queues `work` only when the queue is idle (nothing running or waiting): a late video
    // frame is dropped rather than queued. true when queued.
    bool asyncIfIdle(std::function<void()> work);
    // Runs `work` on the queue and returns when it has run. Must not be called from the queue.
    void sync(const std::function<void()>& work);

    const std::string& label() const { return label_; }

private:
    void run();

    std::string label_;
    Mutex mutex_;
    ConditionVariable wake_;
    std::deque<std::function<void()>> work_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_) = false;
    bool ending_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace media
