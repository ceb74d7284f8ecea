#pragma once

// A mutex and its locks that clang's thread-safety analysis understands (see
// media/thread_annotations.h), with a condition variable that waits on them.

#include "media/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace media {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds the mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for its scope, and may let it go and take it again (std::unique_lock):
// what a condition variable waits with.
class SCOPED_CAPABILITY UniqueMutexLock {
public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueMutexLock() RELEASE()
    {
        if (locked_)
            mutex_.unlock();
    }
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE()
    {
        mutex_.lock();
        locked_ = true;
    }
    void unlock() RELEASE()
    {
        locked_ = false;
        mutex_.unlock();
    }

private:
    friend class ConditionVariable;
    Mutex& mutex_;
    bool locked_ = true;
};

// std::condition_variable_any over a UniqueMutexLock. The analysis cannot see that a wait
// gives the mutex up and takes it back; to it the lock is held throughout, which is what the
// caller sees.
class ConditionVariable {
public:
    void notify_one() noexcept { condition_.notify_one(); }
    void notify_all() noexcept { condition_.notify_all(); }

    template <class Predicate>
    void wait(UniqueMutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS
    {
        condition_.wait(lock.mutex_, ready);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(UniqueMutexLock& lock, std::chrono::duration<Rep, Period> timeout) NO_THREAD_SAFETY_ANALYSIS
    {
        return condition_.wait_for(lock.mutex_, timeout);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(UniqueMutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready)
        NO_THREAD_SAFETY_ANALYSIS
    {
        return condition_.wait_for(lock.mutex_, timeout, ready);
    }

    template <class Clock, class Duration, class Predicate>
    bool wait_until(UniqueMutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate ready)
        NO_THREAD_SAFETY_ANALYSIS
    {
        return condition_.wait_until(lock.mutex_, deadline, ready);
    }

private:
    std::condition_variable_any condition_;
};

} // namespace media
