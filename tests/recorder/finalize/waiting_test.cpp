#include "recorder/finalize/movie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A finish or an export that takes longer than the stall allowed, but advances all along, is
// waited for; one that stops advancing is given up once the stall has passed.
TEST(WaitWhileProgressing, WaitsWhileTheWorkAdvancesAndGivesUpWhenItStalls)
{
    struct Case {
        const char* name;
        int steps;     // progress steps, 5 ms apart
        bool finishes; // signalled after the last step
        bool expected;
    };
    const Case cases[] = {
        {"advances for six stalls' time, then finishes", 240, true, true},
        {"finishes at once", 0, true, true},
        {"advances, then stalls", 40, false, false},
        {"never advances", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::Semaphore finished;
        std::atomic<std::uint64_t> progress = 0;
        std::thread work([&] {
            for (int i = 0; i < c.steps; ++i) {
                std::this_thread::sleep_for(5ms);
                ++progress;
            }
            if (c.finishes)
                finished.signal();
        });
        EXPECT_EQ(recorder::waitWhileProgressing(finished, [&] { return progress.load(); }, 200ms), c.expected);
        work.join();
    }
}

} // namespace
