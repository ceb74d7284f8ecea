/*
 * Pins down with death tests that an owner belongs to the first thread that asserts on it,
 * whichever thread created it, and that a later assertion on another thread aborts with the name
 * it was given. EXPECT_DEATH runs its statement in a child process, so the abort leaves the test
 * itself running. Where the checks are compiled out, the tests skip.
 */
#include "media/owner_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(OwnerThreadDeathTest, AnotherThreadThanTheFirstUserAborts)
{
#ifdef PELLORI_THREAD_CHECKS
    media::OwnerThread owner;
    owner.assertOnOwnerThread("Probe");
    owner.assertOnOwnerThread("Probe");
    EXPECT_DEATH(std::thread([&] { owner.assertOnOwnerThread("Probe"); }).join(),
                 "Probe is used on a thread other than its owner's");
#else
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without PELLORI_CHECK_THREADS)";
#endif
}

TEST(OwnerThreadDeathTest, TheFirstUserOwnsEvenWhenAnotherThreadCreatedIt)
{
#ifdef PELLORI_THREAD_CHECKS
    media::OwnerThread owner;
    std::thread([&] { owner.assertOnOwnerThread("Probe"); }).join();
    EXPECT_DEATH(owner.assertOnOwnerThread("Probe"), "Probe is used on a thread other than its owner's");
#else
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without PELLORI_CHECK_THREADS)";
#endif
}

// An object moved to another (a WAV writer moved into its recording) is owned by its own
// first user, whoever used the object it came from.
TEST(OwnerThreadDeathTest, AMovedOwnerBelongsToItsFirstUser)
{
#ifdef PELLORI_THREAD_CHECKS
    media::OwnerThread first;
    first.assertOnOwnerThread("Probe");
    media::OwnerThread moved(std::move(first));
    std::thread([&] { moved.assertOnOwnerThread("Probe"); }).join();
    EXPECT_DEATH(moved.assertOnOwnerThread("Probe"), "Probe is used on a thread other than its owner's");
    // Passes whether the move kept or cleared the source's owner, since this thread was its first
    // user and would be again.
    first.assertOnOwnerThread("Probe");
#else
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without PELLORI_CHECK_THREADS)";
#endif
}

} // namespace
