#include "media/serial_queue.h"

#include <exception>

namespace media {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue()
{
    {
        MutexLock lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        MutexLock lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool SerialQueue::asyncIfIdle(std::function<void()> work)
{
    {
        MutexLock lock(mutex_);
        if (busy_ || !work_.empty())
            return false;
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

void SerialQueue::sync(const std::function<void()>& work)
{
    // The queue lets go of a failure before it wakes the caller, so the caller holds the
    // last reference and frees the exception: nothing on the queue touches it afterwards.
    Mutex mutex;
    ConditionVariable finished;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        MutexLock lock(mutex);
        done = true;
        finished.notify_one(); // under the lock: the caller's frame outlives this call
    });
    UniqueMutexLock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

void SerialQueue::run()
{
    UniqueMutexLock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return ending_ || !work_.empty(); });
        if (work_.empty())
            return;
        auto work = std::move(work_.front());
        work_.pop_front();
        busy_ = true;
        lock.unlock();
        work();
        lock.lock();
        busy_ = false;
    }
}

} // namespace media
