#include "media/capture.h"
#include "media/fake/fake_capture.h"
#include "recorder/audio/microphone.h"
#include "recorder/control/recording_error.h"
#include "support/process.h"
#include "support/wave_samples.h"

#include "support/audio_access.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::leftSamples;
using testing_support::TempDir;

// A mono microphone delivering 96-frame buffers every 2 ms (a fast rate keeps tests short).
const char* kScenario = R"({"microphones": [{"id": "m", "name": "M", "rate": 48000, "channels": 1, "format": "f32le",
                                            "bufferFrames": 96, "tone": 1000, "amplitude": 0.25}],
                            "defaultMicrophone": "m"})";

// A sound server that hands each 10 ms buffer on 100 ms after it was captured.
const char* kLateScenario = R"({"microphones": [{"id": "m", "name": "M", "rate": 48000, "channels": 1,
                                                "format": "f32le", "bufferFrames": 480, "latencyMs": 100,
                                                "tone": 1000, "amplitude": 0.25}], "defaultMicrophone": "m"})";

using testing_support::recordingErrorOf;

std::vector<char> bytesOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Microphone, KeepsSamplesOnlyWhileRecording)
{
    media::useFakeScenario(kScenario);
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
    std::this_thread::sleep_for(50ms); // armed: delivered buffers are dropped
    EXPECT_EQ(std::filesystem::file_size(dir / "microphone.wav"), 44u);

    microphone->record();
    microphone->anchor(0, media::capturePlatform().hostTime(), true);
    std::this_thread::sleep_for(60ms);
    microphone->pause();
    auto paused = std::filesystem::file_size(dir / "microphone.wav");
    EXPECT_GT(paused, 44u);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(std::filesystem::file_size(dir / "microphone.wav"), paused);

    microphone->record();
    microphone->anchor(100'000, media::capturePlatform().hostTime(), true);
    std::this_thread::sleep_for(40ms);
    microphone->stop();
    auto bytes = bytesOf(dir / "microphone.wav");
    ASSERT_GT(bytes.size(), paused);
    // A finished file, left equal to right; the pause left no sound of its own.
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    std::size_t frames = (bytes.size() - 44) / 4;
    const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data() + 44);
    for (std::size_t i = 0; i < frames; ++i)
        ASSERT_EQ(samples[2 * i], samples[2 * i + 1]) << i;

    EXPECT_EQ(recordingErrorOf([&] { microphone->record(); }), "Microphone recording is already closed");
    EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), ""); // a second stop changes nothing
    microphone->cancel();
    EXPECT_EQ(bytesOf(dir / "microphone.wav"), bytes);
}

// Narration past two hours of the recording's timeline (past every frame's time: a stop that
// comes a buffer or two after the two-hour mark) is left out, and the recording stops as usual.
// The WAV writer is placed half a second before its end without writing the two hours, and the
// narration runs half a second past it. (The first buffer the microphone hands on after the
// anchor may have been captured a few milliseconds after it: ten frames before the end, as the
// test had it, left that to chance, and one run in eight wrote nothing.)
TEST(Microphone, NarrationPastTwoHoursIsLeftOutQuietly)
{
    media::useFakeScenario(kScenario);
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
    constexpr std::uint64_t kEnd = 345'600'000, kBefore = 24'000; // two hours, half a second, at 48 kHz
    recorder::WaveFileTestAccess::setSamples(recorder::MicrophoneTestAccess::wave(*microphone), kEnd - kBefore);
    microphone->record();
    microphone->anchor((kEnd - kBefore) * 1'000 / 48, media::capturePlatform().hostTime(), true);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), "");
    // The narration up to the end and at most the buffer that crossed it (96 frames, stretched
    // by at most 0.2 %, and the converter's delay), nothing after it.
    const auto frames = (std::filesystem::file_size(dir / "microphone.wav") - 44) / 4;
    EXPECT_GT(frames, kBefore / 2);
    EXPECT_LE(frames, kBefore + 3 * 96);
}

// A sound server hands sound on a while after it was captured (here 100 ms): a pause and the
// stop wait for the sound up to their moment, so the narration does not end that much early,
// and a pause keeps nothing after its moment.
TEST(Microphone, APauseAndTheStopTakeTheSoundUpToTheirMoment)
{
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "a pause" : "the stop");
        media::useFakeScenario(kLateScenario);
        TempDir dir;
        auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
        microphone->record();
        const auto anchored = media::capturePlatform().hostTime();
        microphone->anchor(0, anchored, true);
        std::this_thread::sleep_for(400ms);
        const auto moment = media::capturePlatform().hostTime();
        if (pause) {
            microphone->pause();
            std::this_thread::sleep_for(200ms); // sound the pause must not keep arrives meanwhile
        }
        EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), "");
        const auto frames = double((std::filesystem::file_size(dir / "microphone.wav") - 44) / 4);
        const double sent = std::chrono::duration<double>(moment - anchored).count() * 48'000;
        // Within a buffer of the moment.
        EXPECT_GE(frames, sent - 480) << "the narration ends " << (sent - frames) / 48 << " ms early";
        if (pause) {
            EXPECT_LE(frames, sent + 480) << "the narration runs " << (frames - sent) / 48 << " ms past the pause";
        }
    }
}

// The sound a server hands on late (here 100 ms) that was captured before a record (in the
// pause before a resume, or before the recording began) is not kept: nothing lies before the
// first frame, and the pause's silence lasts up to the frame after the resume.
TEST(Microphone, ARecordKeepsNothingCapturedBeforeIt)
{
    media::useFakeScenario(kLateScenario);
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
    std::this_thread::sleep_for(300ms); // the server is handing sound on by now
    // The first frame at 0.5 s, the pause 0.3 s later, the frame after the resume at 2 s. Each
    // frame is shown just before its record: sound kept from the record on lies after it, and
    // on a busy machine none is captured between the two and placed before the frame.
    const auto started = media::capturePlatform().hostTime();
    microphone->record();
    microphone->anchor(500'000, started, true);
    std::this_thread::sleep_for(300ms);
    const auto paused = media::capturePlatform().hostTime();
    microphone->pause();
    std::this_thread::sleep_for(300ms);
    const auto resumed = media::capturePlatform().hostTime();
    microphone->record();
    microphone->anchor(2'000'000, resumed, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), "");

    const std::vector<std::int16_t> left = leftSamples(dir / "microphone.wav");
    const std::size_t frames = left.size();
    ASSERT_GT(frames, 96'000u + 4'800u);
    // The loudest sample of the frames [from, to) (left channel).
    const auto loudest = [&](std::size_t from, std::size_t to) {
        int most = 0;
        for (std::size_t i = from; i < to; ++i)
            most = std::max(most, std::abs(int(left[i])));
        return most;
    };
    const std::size_t pauseAt = 24'000 + std::size_t(std::chrono::duration<double>(paused - started).count() * 48'000);
    // A millisecond of give at each edge (the clock correction); after the pause 100 ms, for
    // the moment the pause itself takes, later than `paused` on a busy machine (the sound the
    // old code kept was the 119 ms before the resume).
    EXPECT_EQ(loudest(0, 24'000 - 48), 0) << "sound before the first frame";
    EXPECT_GT(loudest(24'000 + 48, pauseAt - 480), 4'000);
    EXPECT_EQ(loudest(pauseAt + 4'800, 96'000 - 48), 0) << "sound from the pause before the resume";
    EXPECT_GT(loudest(96'000 + 48, 96'000 + 4'800), 4'000);
}

// A record while recording, as a resume that followed no pause calls it, keeps the sound that
// the server hands on late: the narration goes on without a gap.
TEST(Microphone, ARecordWhileRecordingLeavesNoGap)
{
    media::useFakeScenario(kLateScenario);
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
    std::this_thread::sleep_for(300ms);
    microphone->record();
    microphone->anchor(0, media::capturePlatform().hostTime(), true);
    std::this_thread::sleep_for(400ms);
    microphone->record();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), "");

    const std::vector<std::int16_t> left = leftSamples(dir / "microphone.wav");
    const std::size_t frames = left.size();
    ASSERT_GT(frames, 36'000u);
    // The longest quiet run past the first and before the last buffer: a 1 kHz tone crosses zero
    // every 24 frames, the old code's gap was the server's 100 ms (4,800 frames).
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 480; i + 480 < frames; ++i) {
        run = std::abs(int(left[i])) < 100 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 48u) << "a gap of " << longest << " frames";
}

TEST(Microphone, CancelLeavesTheSamplesWithoutAHeader)
{
    media::useFakeScenario(kScenario);
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", std::nullopt);
    microphone->record();
    microphone->anchor(0, media::capturePlatform().hostTime(), true);
    std::this_thread::sleep_for(40ms);
    microphone.reset(); // releasing cancels
    auto bytes = bytesOf(dir / "microphone.wav");
    EXPECT_GT(bytes.size(), 44u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 44, [](char b) { return b == 0; }));
}

TEST(Microphone, StoresTheFirstCaptureFailureForRecordAndStop)
{
    media::useFakeScenario(R"({"microphones": [{"id": "m", "name": "M", "channels": 2, "format": "s16le",
                                                "bufferFrames": 96}], "defaultMicrophone": "m"})");
    TempDir dir;
    auto microphone = recorder::Microphone::create(dir / "microphone.wav", "m");
    microphone->record();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recordingErrorOf([&] { microphone->record(); }), "Microphone sample format is unsupported");
    EXPECT_EQ(recordingErrorOf([&] { microphone->stop(); }), "Microphone sample format is unsupported");
    EXPECT_EQ(std::filesystem::file_size(dir / "microphone.wav"), 44u);
}

TEST(Microphone, CreationFailuresCloseTheFile)
{
    struct Case {
        std::string scenario;
        std::optional<std::string> device;
        std::string error;
    } cases[] = {
        {"{}", std::nullopt, "No recording device is available"},
        {kScenario, "other", "The selected recording device is no longer available"},
        {std::string(R"({"access": {"audio": "denied"}, )") + (kScenario + 1), std::nullopt,
         "Device access is denied; allow it in system privacy settings"},
        {std::string(R"({"refuseInput": ["m"], )") + (kScenario + 1), std::nullopt, "Microphone capture is unavailable"},
    };
    for (const auto& c : cases) {
        media::useFakeScenario(c.scenario);
        TempDir dir;
        EXPECT_EQ(recordingErrorOf([&] { recorder::Microphone::create(dir / "microphone.wav", c.device); }), c.error);
        EXPECT_EQ(std::filesystem::file_size(dir / "microphone.wav"), 44u) << c.error;
    }
}

} // namespace
