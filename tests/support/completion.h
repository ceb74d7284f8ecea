#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace testing_support {

// Starts an operation that reports its end through a completion callback (`start` is given
// the callback) and waits up to a minute for it. true when the callback ran exactly once,
// on another thread than this one.
inline bool completesOnceElsewhere(const std::function<void(std::function<void()>)>& start)
{
    // Shared with the callback, which may outlive this call when the wait gives up.
    struct Completion {
        std::promise<std::thread::id> ran;
        std::atomic<int> calls = 0;
    };
    auto completion = std::make_shared<Completion>();
    auto finished = completion->ran.get_future();
    start([completion] {
        if (++completion->calls == 1)
            completion->ran.set_value(std::this_thread::get_id());
    });
    if (finished.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        return false;
    return finished.get() != std::this_thread::get_id() && completion->calls == 1;
}

} // namespace testing_support
