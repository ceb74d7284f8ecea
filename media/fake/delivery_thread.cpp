/*
 * Runs a body on a thread that sleeps to deadlines through a Pacer shared with its owner; stopping
 * sets the Pacer's flag, wakes the sleeper, then joins or detaches the thread.
 */
#include "media/fake/delivery_thread.h"

#include "media/threads.h"

#include <algorithm>
#include <future>

namespace media::fake {

std::chrono::steady_clock::duration pacingInterval(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86'400.0)));
}

bool Pacer::sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    UniqueMutexLock lock(mutex_);
    // The predicate absorbs spurious wakes; a deadline already past returns without sleeping.
    wake_.wait_until(lock, deadline, [this]() REQUIRES(mutex_) { return stopping_; });
    return !stopping_;
}

void Pacer::requestStop()
{
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void DeliveryThread::start(std::function<void(Pacer&)> body)
{
    // Assigning to a std::thread that is still joinable would terminate the program.
    stop();
    // stopping_ is never cleared, so each run needs a fresh Pacer.
    pacer_ = std::make_shared<Pacer>();
    // The body may stop its own thread (see stop), which reads thread_: it waits until
    // thread_ is stored.
    std::promise<void> stored;
    thread_ = std::thread([pacer = pacer_, body = std::move(body), stored = stored.get_future()] {
        stored.wait();
        body(*pacer);
    });
    stored.set_value();
}

void DeliveryThread::stop()
{
    if (!thread_.joinable())
        return;
    pacer_->requestStop();
    joinOrDetach(thread_);
    pacer_.reset();
}

} // namespace media::fake
