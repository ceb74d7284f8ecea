#pragma once

#include <chrono>
#include <memory>
#include <semaphore>

namespace media {

// A counting semaphore with deadlines, held by shared ownership: a completion callback that
// fires after its waiter gave up still signals live memory.
class Semaphore {
public:
    Semaphore() : state_(std::make_shared<std::counting_semaphore<>>(0)) {}

    void signal() const { state_->release(); }
    // true when signalled before `timeout` passed on the monotonic clock.
    template <class Rep, class Period>
    bool wait(std::chrono::duration<Rep, Period> timeout) const
    {
        return state_->try_acquire_for(timeout);
    }

private:
    std::shared_ptr<std::counting_semaphore<>> state_;
};

} // namespace media
