// The encoder's threads on a machine with many CPUs: each frame thread holds a picture out of
// the working file, so their number is bounded by what keeps that near a second.

#include "support/probe.h"
#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>


namespace {

using namespace testing_support;

// The recorder told it may run on sixteen CPUs, where x264 would take 24 frame threads, or one
// for every two rows of macroblocks at 640×360 (11): at 20 fps the look-ahead holds 11 pictures
// and 9 threads fill the second; below 14 fps the look-ahead is shortened to fps − 3 and three
// threads are left, as on two cores; at 30 fps x264's own 11 hold less than a second.
TEST(EncoderThreads, ManyCpusHoldAtMostASecondOfPictures)
{
    const struct {
        int fps;
        int threads;
    } cases[] = {{5, 3}, {10, 3}, {20, 9}, {30, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps");
        TempDir dir;
        Stream input;
        input.configuration(R"({"width":640,"height":360,"fps":)" + std::to_string(c.fps) + R"(,"output":")" +
                            (dir / "talk.mp4").string() + "\"}");
        for (int i = 0; i < c.fps; ++i)
            input.frame(std::uint64_t(i) * 1'000'000 / std::uint64_t(c.fps), solidFrame(640, 360, 20 * i, 90, 200));
        input.stop();
        const Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes(), preloaded("sixteen_cpus"));
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(x264Setting(dir / "talk.mp4", "threads"), std::vector<int>{c.threads});
    }
}

} // namespace
