#include "recorder/finalize/movie.h"

#include "media/encoding.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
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

// A writer whose only picture comes at 0 and whose session ends eight hours later (a pause
// that lasted to the stop, four times as long as a recording may be, so that the repeats last
// about 0.1 s): its finish encodes the 2,880 repeats of the picture before anything is
// rewritten. The progress its watchdog sees moves all along, not only once the rewrite runs.
TEST(WriterProgress, MovesWhileTheFinishRepeatsALongGap)
{
    testing_support::TempDir dir;
    const media::VideoSettings settings{64, 48, 30, 2'000'000, 60};
    auto writer = media::makeVideoWriter(dir / "video.mp4");
    writer->addInput(settings);
    ASSERT_TRUE(writer->startWriting()) << writer->error().value_or("");
    auto render = media::makeRenderContext(64, 48);
    media::PixelBuffer buffer = writer->pixelBufferPool()->createPixelBuffer();
    ASSERT_TRUE(buffer);
    const std::vector<std::uint8_t> picture(64 * 48 * 4, 200);
    render->render(picture.data(), buffer);
    ASSERT_TRUE(writer->append(std::move(buffer), 0));
    writer->endSession(media::MediaTime::micros(28'800'000'000));

    media::Semaphore finished;
    writer->finishWriting([&] { finished.signal(); });
    // Sampled as often as this thread runs: on a busy machine (the other tests beside this one)
    // a thread that slept a millisecond between samples saw two hours of repeats only twice.
    std::set<std::uint64_t> seen;
    while (!finished.wait(0ms)) {
        if (writer->finishProgress() == 0)
            seen.insert(recorder::writerProgress(*writer));
        std::this_thread::yield();
    }
    EXPECT_EQ(writer->status(), media::WriterStatus::completed) << writer->error().value_or("");
    EXPECT_EQ(writer->picturesEncoded(), 2'880u); // the picture and a repeat every 10 s up to 28,790 s
    // Sampled before the rewrite began: the repeats' progress, seen moving.
    EXPECT_GE(seen.size(), 3u);
}

} // namespace
