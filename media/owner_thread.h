#pragma once

// A class bound to one thread asserts it at the top of each of its methods; the assertion is
// the documentation. Checked in debug builds and where PELLORI_CHECK_THREADS is defined (the
// sanitizer builds); elsewhere it compiles to nothing.

#if !defined(NDEBUG) || defined(PELLORI_CHECK_THREADS)
#define PELLORI_THREAD_CHECKS 1
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace media {

// Remembers the thread that first used its owner; a call from any other thread aborts,
// naming the owner. An owner moved into another object leaves that one to its own first user.
class OwnerThread {
public:
#ifdef PELLORI_THREAD_CHECKS
    OwnerThread() = default;
    OwnerThread(const OwnerThread&) noexcept {}
    OwnerThread& operator=(const OwnerThread&) noexcept { return *this; }

    void assertOnOwnerThread(const char* owner) const
    {
        std::thread::id expected{};
        const std::thread::id self = std::this_thread::get_id();
        if (owner_.compare_exchange_strong(expected, self) || expected == self)
            return;
        std::fprintf(stderr, "%s is used on a thread other than its owner's\n", owner);
        std::abort();
    }

private:
    mutable std::atomic<std::thread::id> owner_{};
#else
    void assertOnOwnerThread(const char*) const {}
#endif
};

} // namespace media
