#include "media/posix_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace {

long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Allocates `bytes`, writes every page of it and frees it; the minor page faults that took.
long faultsOfABlock(std::size_t bytes)
{
    const long before = minorFaults();
    void* block = std::malloc(bytes);
    if (!block)
        return -1;
    std::memset(block, 1, bytes);
    // The compiler may not drop the block as unused.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
    return minorFaults() - before;
}

} // namespace

// A restart of x264 frees a picture's worth of memory and asks for as much again: the second
// block must come from what the first left, not from pages the kernel faults in afresh (one
// fault a 4 KiB page). The sanitizers bring allocators of their own, which keep freed blocks
// aside for a while on purpose.
TEST(PosixIo, FreedMemoryIsKeptForTheNextBlock)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "a sanitizer's allocator";
#endif
#endif
    media::keepFreedMemory();
    // Like a 3840×2160 picture of x264's.
    constexpr std::size_t kBlock = 25 << 20;
    constexpr long kPages = long{kBlock} / 4096;
    const long first = faultsOfABlock(kBlock);
    const long second = faultsOfABlock(kBlock);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_LT(second, kPages / 10) << "first block: " << first << " faults";
}
