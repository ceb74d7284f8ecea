#include "recorder/audio/narration_aligner.h"

#include "recorder/audio/wave_file.h"
#include "support/process.h"
#include "support/wave_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::leftSamples;
using testing_support::TempDir;

// One buffer of 48 kHz mono sound at a steady level, captured at `at` (ms of host time).
struct Buffer {
    int atMs;
    int durationMs;
    float level;
};

// What a recording does between buffers: a pause (the aligner is interrupted), or a frame
// shown at `timestamp` µs read at host time `atMs`, as it arrived or after waiting to be read.
struct Event {
    enum { buffer, pause, anchor } kind;
    Buffer sound{};
    std::uint64_t timestamp = 0;
    int atMs = 0;
    bool onTime = true;
};

Event sound(int atMs, int durationMs, float level) { return {Event::buffer, {atMs, durationMs, level}}; }
Event paused() { return {Event::pause}; }
Event frame(std::uint64_t timestamp, int atMs) { return {Event::anchor, {}, timestamp, atMs}; }
Event waitedFrame(std::uint64_t timestamp, int atMs) { return {Event::anchor, {}, timestamp, atMs, false}; }

// Where each stretch of narration lands, whatever the sender's clock did during a pause. Each
// expectation is a level expected at a time (ms) of the file; 0 is silence.
TEST(NarrationAligner, PlacesEachBufferAtItsCaptureTime)
{
    const std::chrono::nanoseconds host = 1'000s; // any host clock reading
    const struct {
        const char* name;
        std::vector<Event> events;
        int lengthMs;
        std::vector<std::pair<int, float>> levels;
    } cases[] = {
        {"the first frame anchors: sound before it has no place",
         {sound(0, 100, 0.25f), frame(50'000, 150), sound(100, 100, 0.25f), sound(200, 100, 0.25f)},
         200, {{0, 0.25f}, {100, 0.25f}, {190, 0.25f}}},
        {"a first frame after zero: silence before the narration",
         {frame(500'000, 0), sound(0, 100, 0.25f)}, 600, {{100, 0}, {490, 0}, {510, 0.25f}, {590, 0.25f}}},
        {"the sender's clock stopped during the pause: the narration goes on where it was",
         {frame(0, 0), sound(0, 200, 0.25f), paused(), sound(3'000, 200, 0.5f), frame(200'000, 3'000)},
         400, {{100, 0.25f}, {190, 0.25f}, {210, 0.5f}, {390, 0.5f}}},
        {"the sender's clock ran on: the pause is silence",
         {frame(0, 0), sound(0, 200, 0.25f), paused(), sound(3'000, 200, 0.5f), frame(3'000'000, 3'000)},
         3'200, {{100, 0.25f}, {250, 0}, {2'950, 0}, {3'010, 0.5f}, {3'190, 0.5f}}},
        {"no frame before the next pause: the last anchor places the sound",
         {frame(0, 0), sound(0, 200, 0.25f), paused(), sound(1'000, 200, 0.5f), paused()},
         1'200, {{100, 0.25f}, {500, 0}, {1'100, 0.5f}}},
        {"sound the device lost: a gap of silence",
         {frame(0, 0), sound(0, 200, 0.25f), sound(500, 200, 0.5f)}, 700, {{100, 0.25f}, {350, 0}, {600, 0.5f}}},
        {"a first frame that waited 50 ms to be read: the next two read on time place the sound, the earlier",
         {sound(0, 200, 0.25f), waitedFrame(0, 50), waitedFrame(33'333, 55), sound(200, 200, 0.5f),
          frame(100'000, 101), frame(133'333, 138)},
         399, {{10, 0.25f}, {189, 0.25f}, {211, 0.5f}, {389, 0.5f}}},
        {"frames on time that jitter by 7 ms: two of them agree, and the earliest places the sound",
         {waitedFrame(0, 50), sound(0, 400, 0.25f), frame(100'000, 100), frame(133'333, 140), frame(166'667, 167)},
         400, {{10, 0.25f}, {390, 0.25f}}},
        {"every other frame 7 ms late: the earliest zero that two frames agree on places the sound",
         {waitedFrame(0, 50), sound(0, 400, 0.25f), frame(33'333, 40), frame(66'667, 67), frame(100'000, 107),
          frame(133'333, 134), frame(166'667, 174)},
         400, {{10, 0.25f}, {390, 0.25f}}},
        {"a frame on time that agrees with none (its arrival misjudged) does not place the sound",
         {waitedFrame(0, 50), sound(0, 400, 0.25f), frame(100'000, 0), frame(133'333, 134), frame(166'667, 167)},
         400, {{10, 0.25f}, {390, 0.25f}}},
        {"frames on time that disagree (a sender faster than real time): after a second the first places the sound",
         {waitedFrame(0, 80), frame(500'000, 150), frame(1'000'000, 220), sound(0, 1'200, 0.25f)},
         1'120, {{10, 0.25f}, {1'110, 0.25f}}},
        {"after a pause, a frame that waited behind the resume: the next two on time place the sound",
         {frame(0, 0), sound(0, 200, 0.25f), paused(), sound(1'000, 200, 0.5f), waitedFrame(1'000'000, 1'040),
          frame(1'100'000, 1'100), frame(1'133'333, 1'134)},
         1'200, {{100, 0.25f}, {500, 0}, {1'010, 0.5f}, {1'190, 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        recorder::WaveFile wave(dir / "microphone.wav");
        recorder::NarrationAligner aligner(wave);
        for (const Event& event : c.events) {
            switch (event.kind) {
            case Event::buffer: {
                // 20 ms buffers, as the sound server delivers them.
                for (int ms = 0; ms < event.sound.durationMs; ms += 20) {
                    const std::vector<float> samples(960, event.sound.level);
                    aligner.append(samples, 1, host + std::chrono::milliseconds(event.sound.atMs + ms));
                }
                break;
            }
            case Event::pause: aligner.interrupt(); break;
            case Event::anchor:
                aligner.anchor(event.timestamp, host + std::chrono::milliseconds(event.atMs), event.onTime);
                break;
            }
        }
        aligner.interrupt();
        wave.finish();
        const std::vector<std::int16_t> left = leftSamples(dir / "microphone.wav");
        EXPECT_NEAR(static_cast<double>(left.size()), c.lengthMs * 48.0, 48);
        for (const auto& [ms, level] : c.levels) {
            ASSERT_LT(static_cast<std::size_t>(ms * 48), left.size()) << ms << " ms";
            EXPECT_NEAR(left[static_cast<std::size_t>(ms * 48)], level * 32'767, 4) << ms << " ms";
        }
    }
}

// The largest buffer the microphone takes (192,000 stereo frames, 4 s), arriving late
// enough that the clock correction stretches it: it comes out longer than the WAV writer's
// largest block and must still be written whole, not fail the recording.
TEST(NarrationAligner, AStretchedBufferOfTheLargestSizeIsWritten)
{
    const std::chrono::nanoseconds host = 1'000s;
    TempDir dir;
    recorder::WaveFile wave(dir / "microphone.wav");
    recorder::NarrationAligner aligner(wave);
    aligner.anchor(0, host, true);
    aligner.append(std::vector<float>(2 * 48'000, 0.25f), 2, host);
    const std::size_t largest = recorder::WaveFile::kMostBlockFrames;
    ASSERT_NO_THROW(aligner.append(std::vector<float>(2 * largest, 0.25f), 2, host + 1'050ms));
    aligner.interrupt();
    wave.finish();
    const std::vector<std::int16_t> left = leftSamples(dir / "microphone.wav");
    // Stretched by at most 0.2 %: the second buffer ends between its length and 0.2 % more,
    // with no gap where it was split.
    EXPECT_GT(left.size(), 48'000 + largest);
    EXPECT_LE(left.size(), 48'000 + largest * 1'002 / 1'000 + 48);
    for (std::size_t at = 48; at + 48 < left.size(); at += 479)
        ASSERT_NEAR(left[at], 0.25 * 32'767, 4) << at;
}

} // namespace
