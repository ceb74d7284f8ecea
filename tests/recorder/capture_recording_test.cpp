// Recordings with the presenter camera and the microphone, on the scripted fake platform.

#include "support/probe.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/wave_samples.h"

#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct Recording {
    TempDir dir;
    Outcome outcome;
    std::filesystem::path file(const std::string& name) const { return dir / name; }
};

// Runs the fake recorder with `scenario`, the configuration's extra keys, and `frames` slide
// frames of `width` × `height` sent `gap` apart (so live capture has time to deliver).
void record(Recording& r, const std::string& scenario, const std::string& extra, int frames, int width, int height,
            std::chrono::milliseconds gap, std::chrono::milliseconds settle = 0ms)
{
    std::ofstream(r.dir / "devices.json") << scenario;
    std::string configuration = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height)
                                + ",\"fps\":10,\"output\":\"" + (r.dir / "talk.mp4").string() + "\"" + extra + "}";
    Bytes prefix = Stream().configuration(configuration).bytes();
    auto slide = solidFrame(width, height, 0, 0, 255);
    r.outcome = run(
        binary("PelloriRecorder-fake"), {},
        Feeder([&](int fd) {
            writeAll(fd, prefix.data(), prefix.size());
            std::this_thread::sleep_for(settle);
            for (int i = 0; i < frames; ++i) {
                Bytes packet = Stream().frame(static_cast<std::uint64_t>(i) * 100'000, slide).bytes();
                writeAll(fd, packet.data(), packet.size());
                std::this_thread::sleep_for(gap);
            }
            Bytes stop = Stream().stop().bytes();
            writeAll(fd, stop.data(), stop.size());
        }),
        {"PELLORI_FAKE_DEVICES=" + (r.dir / "devices.json").string()});
}

std::string failed(const std::string& message)
{
    return R"x({"error":"message(\")x" + message + R"x(\")","phase":"failed"})x";
}

std::vector<std::int16_t> waveSamples(const std::filesystem::path& wav)
{
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

const char* kMicrophone = R"("microphones": [{"id": "mic-a", "name": "Desk Mic", "rate": 48000, "channels": 1,
                                               "format": "f32le", "bufferFrames": 480, "tone": 440, "amplitude": 0.5}],
                             "defaultMicrophone": "mic-a")";

TEST(Narration, RecordsTheMicrophoneFromTheFirstFrame)
{
    Recording r;
    record(r, std::string("{") + kMicrophone + "}", R"(,"microphone":true)", 8, 32, 32, 100ms);
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;

    auto samples = waveSamples(r.file("microphone.wav"));
    // About 0.8 s of narration, left equal to right, a 440 Hz sine at half scale.
    ASSERT_GT(samples.size(), 2u * 48'000 * 4 / 10);
    std::int16_t peak = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]);
        peak = std::max<std::int16_t>(peak, samples[i]);
    }
    EXPECT_NEAR(peak, 16'384, 200);

    auto info = probe(r.file("talk.mp4"));
    int audioTracks = 0;
    for (const auto& s : info["streams"])
        audioTracks += s["codec_type"] == "audio";
    EXPECT_EQ(audioTracks, 1);
    EXPECT_TRUE(std::filesystem::exists(r.file("video.mp4")));
}

TEST(Narration, BothSourcesGiveAMixAndTheTwoTracks)
{
    Recording r;
    std::ofstream(r.dir / "devices.json") << std::string("{") + kMicrophone + "}";
    std::string configuration = R"({"width":32,"height":32,"fps":10,"presentationAudio":true,"microphone":true,)"
                                R"("language":"kor","output":")" + (r.dir / "talk.mp4").string() + "\"}";
    Stream start;
    start.configuration(configuration);
    std::vector<float> tone(4800 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000 * (i / 2) / 48'000.0));
    r.outcome = run(
        binary("PelloriRecorder-fake"), {},
        Feeder([&](int fd) {
            writeAll(fd, start.bytes().data(), start.bytes().size());
            for (int i = 0; i < 6; ++i) {
                Stream packets;
                packets.audio(static_cast<std::uint64_t>(i) * 100'000, 48'000, 2, tone);
                packets.frame(static_cast<std::uint64_t>(i) * 100'000, solidFrame(32, 32, 9, 9, 9));
                writeAll(fd, packets.bytes().data(), packets.bytes().size());
                std::this_thread::sleep_for(100ms);
            }
            Bytes stop = Stream().stop().bytes();
            writeAll(fd, stop.data(), stop.size());
        }),
        {"PELLORI_FAKE_DEVICES=" + (r.dir / "devices.json").string()});
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;

    auto info = probe(r.file("talk.mp4"));
    std::vector<nlohmann::json> audio;
    for (const auto& s : info["streams"])
        if (s["codec_type"] == "audio")
            audio.push_back(s);
    ASSERT_EQ(audio.size(), 3u);
    const char* names[] = {"Presentation and narration", "Presentation", "Narration"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(audio[i]["disposition"]["default"], i == 0 ? 1 : 0) << i;
        EXPECT_EQ(audio[i]["tags"]["handler_name"], names[i]) << i;
        EXPECT_EQ(audio[i]["tags"]["language"], "kor") << i;
    }
}

TEST(Narration, FailuresKeepTheNarrationFile)
{
    // A second of frames: time for the microphone's first buffers even on a loaded machine.
    constexpr int kWhileTheMicrophoneDelivers = 10;
    struct Case {
        const char* name;
        std::string scenario;
        int frames;
        std::string last;
        bool recorded; // frames were recorded before the failure
    } cases[] = {
        {"stop before any frame", std::string("{") + kMicrophone + "}", 0,
         failed("The selected microphone did not provide audio"), false},
        {"unsupported rate",
         R"({"microphones": [{"id": "m", "name": "M", "rate": 44100, "bufferFrames": 441}], "defaultMicrophone": "m"})", kWhileTheMicrophoneDelivers,
         failed("Microphone sample format is unsupported"), true},
        {"big-endian floats",
         R"({"microphones": [{"id": "m", "name": "M", "format": "f32be", "bufferFrames": 480}], "defaultMicrophone": "m"})", kWhileTheMicrophoneDelivers,
         failed("Microphone sample format is unsupported"), true},
        {"empty buffers",
         R"({"microphones": [{"id": "m", "name": "M", "bufferFrames": 0}], "defaultMicrophone": "m"})", kWhileTheMicrophoneDelivers,
         failed("Microphone sample limit reached"), true},
        {"no default microphone", R"({"microphones": [{"id": "m", "name": "M"}]})", 1,
         failed("No recording device is available"), false},
        {"session refuses the output",
         R"({"microphones": [{"id": "m", "name": "M"}], "defaultMicrophone": "m", "refuseOutput": ["m"]})", 1,
         failed("Microphone capture is unavailable"), false},
    };
    for (const auto& c : cases) {
        Recording r;
        record(r, c.scenario, R"(,"microphone":true)", c.frames, 32, 32, 100ms);
        EXPECT_EQ(r.outcome.status, 1) << c.name;
        ASSERT_FALSE(r.outcome.lines().empty()) << c.name;
        EXPECT_EQ(r.outcome.lines().back(), c.last) << c.name;
        EXPECT_FALSE(std::filesystem::exists(r.file("video.mp4"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(r.file("talk.mp4"))) << c.name;
        const auto kept = recoveryFolders(r.dir.path(), "talk.mp4");
        if (!c.recorded) {
            // Nothing was recorded: the narration file stays, without its header; the
            // unfinished video is gone.
            EXPECT_TRUE(kept.empty()) << c.name;
            ASSERT_TRUE(std::filesystem::exists(r.file("microphone.wav"))) << c.name;
            EXPECT_GE(std::filesystem::file_size(r.file("microphone.wav")), 44u) << c.name;
        } else {
            // Frames were recorded: the video and the narration file go together into a
            // recovery folder, and the output's folder is left clean.
            ASSERT_EQ(kept.size(), 1u) << c.name;
            EXPECT_FALSE(std::filesystem::exists(r.file("microphone.wav"))) << c.name;
            EXPECT_GE(std::filesystem::file_size(kept[0] / "microphone.wav"), 44u) << c.name;
            EXPECT_TRUE(std::filesystem::exists(kept[0] / "video.mp4")) << c.name;
        }
    }
}

// A parent that sends its first frames while the recorder is still starting, as the example
// parents do: they wait to be read, so they were shown before they are read. The frames read
// as they arrive place the narration, also when presentation audio comes just before each
// frame (the reader waits for the audio, and the frame sent with it is already there): it ends
// where the parent paused (it was up to two frames early, by the recorder's start-up).
TEST(Narration, FramesSentBeforeTheRecorderIsReadyKeepTheNarrationInPlace)
{
    for (const bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "presentation audio before each frame" : "frames alone");
        Recording r;
        std::ofstream(r.dir / "devices.json") << std::string("{") + kMicrophone + "}";
        const std::string configuration = std::string(R"({"width":64,"height":48,"fps":30,"microphone":true,)")
                                          + (audio ? R"("presentationAudio":true,)" : "") + R"("output":")"
                                          + (r.dir / "talk.mp4").string() + "\"}";
        const auto slide = solidFrame(64, 48, 0, 0, 255);
        const std::vector<float> block(1'600, 0.25f);
        std::chrono::steady_clock::time_point first, paused;
        r.outcome = run(
            binary("PelloriRecorder-fake"), {},
            Feeder([&](int fd) {
                const Bytes start = Stream().configuration(configuration).bytes();
                writeAll(fd, start.data(), start.size());
                first = std::chrono::steady_clock::now();
                for (int i = 0; i < 30; ++i) {
                    const std::uint64_t at = std::uint64_t(i) * 1'000'000 / 30;
                    Stream packets;
                    if (audio)
                        packets.audio((std::uint64_t(i) * 1'600 * 1'000'000 + 47'999) / 48'000, 48'000, 1, block);
                    const Bytes bytes = packets.frame(at, slide).bytes();
                    writeAll(fd, bytes.data(), bytes.size());
                    std::this_thread::sleep_until(first + (i + 1) * std::chrono::microseconds(1'000'000 / 30));
                }
                paused = std::chrono::steady_clock::now();
                const Bytes pause = Stream().pause().bytes();
                writeAll(fd, pause.data(), pause.size());
                std::this_thread::sleep_for(300ms);
                const Bytes stop = Stream().stop().bytes();
                writeAll(fd, stop.data(), stop.size());
            }),
            {"PELLORI_FAKE_DEVICES=" + (r.dir / "devices.json").string()});
        ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;
        // Stopped while paused, the narration ends at the pause.
        const double endMs = double(leftSamples(r.file("microphone.wav")).size()) / 48.0;
        const double pausedMs = std::chrono::duration<double, std::milli>(paused - first).count();
        EXPECT_NEAR(endMs, pausedMs, 10.0);
    }
}

// The phase (radians) of a `tone` Hz sine in samples [from, from + count) at 48 kHz, against
// a sine of that frequency from sample 0: the same all along for a tone without drift.
double phaseOf(const std::vector<std::int16_t>& left, std::size_t from, std::size_t count, double tone)
{
    double s = 0, c = 0;
    for (std::size_t n = from; n < from + count; ++n) {
        s += left[n] * std::sin(2 * M_PI * tone * static_cast<double>(n) / 48'000);
        c += left[n] * std::cos(2 * M_PI * tone * static_cast<double>(n) / 48'000);
    }
    return std::atan2(c, s);
}

// The microphone's clock runs 200 ppm fast or slow against the host clock, whose time the
// frames keep. Its 10 Hz tone is sound in the room, so the file must hold exactly 10 Hz at
// 48 kHz: a phase that stays put from the first second to the last shows the narration
// stayed with the picture. The fake's host clock runs 40 times as fast as real time, so two
// minutes of narration take three seconds; uncorrected, the end would be 24 ms (1.4 frames at
// 60 fps) off.
TEST(Narration, StaysWithThePictureWhenTheMicrophoneClockDrifts)
{
    // Two minutes of host time from the first frame to the last, both recordings side by side.
    auto narrate = [](Recording& r, int ppm) {
        std::ofstream(r.dir / "devices.json")
            << R"({"hostClockSpeed": 40, "defaultMicrophone": "m", "microphones": [{"id": "m", "name": "M",
                  "bufferFrames": 960, "tone": 10, "amplitude": 0.5, "clockPpm": )" << ppm << "}]}";
        const std::string configuration = R"({"width":32,"height":32,"fps":60,"microphone":true,"output":")"
                                          + (r.dir / "talk.mp4").string() + "\"}";
        const auto slide = solidFrame(32, 32, 0, 0, 255);
        r.outcome = run(
            binary("PelloriRecorder-fake"), {},
            Feeder([&](int fd) {
                Stream start;
                start.configuration(configuration).frame(0, slide);
                writeAll(fd, start.bytes().data(), start.bytes().size());
                std::this_thread::sleep_for(3s);
                Stream end;
                end.frame(120'000'000, slide).stop();
                writeAll(fd, end.bytes().data(), end.bytes().size());
            }),
            {"PELLORI_FAKE_DEVICES=" + (r.dir / "devices.json").string()});
    };
    Recording fast, slow;
    auto running = std::async(std::launch::async, narrate, std::ref(fast), 200);
    narrate(slow, -200);
    running.get();

    for (const Recording* r : {&fast, &slow}) {
        SCOPED_TRACE(r == &fast ? "200 ppm fast" : "200 ppm slow");
        ASSERT_EQ(r->outcome.status, 0) << r->outcome.out;
        const std::vector<std::int16_t> left = leftSamples(r->file("microphone.wav"));
        ASSERT_GT(left.size(), 100u * 48'000);
        const std::size_t first = 48'000, last = left.size() - 2 * 48'000;
        const double drift =
            std::remainder(phaseOf(left, last, 48'000, 10) - phaseOf(left, first, 48'000, 10), 2 * M_PI) / (2 * M_PI * 10);
        EXPECT_LT(std::abs(drift), 1.0 / 60) << "seconds off after " << (last - first) / 48'000 << " s";
        // No click: the correction only ever bends the tone (the last frames end it).
        int worst = 0;
        for (std::size_t i = first; i + 64 < left.size(); ++i)
            worst = std::max(worst, std::abs(left[i + 1] - 2 * left[i] + left[i - 1]));
        EXPECT_LE(worst, 8);
    }
}

TEST(PresenterCamera, OverlayFillsTheTopRightBox)
{
    Recording r;
    record(r,
           R"({"cameras": [{"id": "cam-a", "name": "Front", "width": 640, "height": 480, "fps": 30, "color": [0, 255, 0]}],
               "defaultCamera": "cam-a"})",
           R"(,"camera":true)", 3, 1280, 720, 50ms, 300ms);
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;
    // The last picture: the slides are all alike, and the camera's picture is there by then.
    const auto shown = framePresentationMicros(r.file("talk.mp4"));
    ASSERT_FALSE(shown.empty());
    auto rgb = decodedFrame(r.file("talk.mp4"), int(shown.size()) - 1);
    ASSERT_EQ(rgb.size(), 1280u * 720 * 3);
    auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * 1280 + x) * 3]; };
    // The box: x from 956.8 to 1264, rows from 16 to 188.8.
    struct Probe {
        int x, y;
        bool camera;
    } probes[] = {{1100, 100, true},   {965, 25, true},    {1255, 180, true},  {900, 100, false},
                  {1100, 8, false},    {1100, 200, false}, {1272, 100, false}, {100, 600, false}};
    for (const auto& p : probes) {
        const std::uint8_t* c = pixel(p.x, p.y);
        if (p.camera)
            EXPECT_TRUE(c[1] > 200 && c[0] < 50 && c[2] < 50) << p.x << "," << p.y;
        else
            EXPECT_TRUE(c[2] > 200 && c[0] < 50 && c[1] < 50) << p.x << "," << p.y;
    }
}

// The slide stays the same while the camera's picture changes: every frame that brought a new
// camera picture is encoded, the slide around the box stays as it was (its rows are copied
// from the picture before, not converted again), and the box shows the camera.
TEST(PresenterCamera, ANewCameraPictureOverAnUnchangedSlideIsANewPicture)
{
    Recording r;
    record(r,
           R"({"cameras": [{"id": "cam-a", "name": "Front", "width": 640, "height": 480, "fps": 30,
                            "color": [0, 255, 0], "changing": true}], "defaultCamera": "cam-a"})",
           R"(,"camera":true)", 8, 1280, 720, 100ms, 300ms);
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;
    const auto shown = framePresentationMicros(r.file("talk.mp4"));
    EXPECT_GE(shown.size(), 6u); // a camera picture every 33 ms, a slide frame every 100 ms
    std::set<int> blues;
    for (int index : {1, int(shown.size()) - 1}) {
        auto rgb = decodedFrame(r.file("talk.mp4"), index);
        ASSERT_EQ(rgb.size(), 1280u * 720 * 3);
        auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * 1280 + x) * 3]; };
        for (auto [x, y] : {std::pair{900, 100}, {100, 600}, {1100, 8}, {1100, 200}, {640, 719}}) {
            const std::uint8_t* c = pixel(x, y);
            EXPECT_TRUE(c[2] > 200 && c[0] < 50 && c[1] < 50) << "slide at " << x << "," << y << " of " << index;
        }
        const std::uint8_t* box = pixel(1100, 100);
        EXPECT_TRUE(box[1] > 200 && box[0] < 50) << "camera in " << index;
        blues.insert(box[2] / 8);
    }
    EXPECT_EQ(blues.size(), 2u); // two camera pictures
}

TEST(PresenterCamera, StartFailuresEndTheRecordingCleanly)
{
    const std::string camera = R"({"id": "cam-a", "name": "Front"})";
    struct Case {
        const char* name;
        std::string scenario;
        std::string extra;
        std::string lastPrefix;
    } cases[] = {
        {"unknown camera", "{\"cameras\": [" + camera + "]}", R"(,"camera":true,"cameraDevice":"cam-b")",
         failed("The selected recording device is no longer available")},
        {"access denied", "{\"cameras\": [" + camera + R"(], "defaultCamera": "cam-a", "access": {"video": "denied"}})",
         R"(,"camera":true)", failed("Device access is denied; allow it in system privacy settings")},
        {"busy camera", "{\"cameras\": [" + camera + R"(], "defaultCamera": "cam-a", "openError": {"cam-a": "Device busy"}})",
         R"(,"camera":true)", R"({"error":"Fake error)"},
        {"session refuses the input",
         "{\"cameras\": [" + camera + R"(], "defaultCamera": "cam-a", "refuseInput": ["cam-a"]})", R"(,"camera":true)",
         failed("Camera capture is unavailable")},
    };
    for (const auto& c : cases) {
        Recording r;
        record(r, c.scenario, c.extra, 0, 32, 32, 0ms);
        EXPECT_EQ(r.outcome.status, 1) << c.name;
        ASSERT_EQ(r.outcome.lines().size(), 1u) << c.name << r.outcome.out;
        EXPECT_TRUE(r.outcome.lines()[0].starts_with(c.lastPrefix)) << c.name << ": " << r.outcome.out;
        EXPECT_TRUE(std::filesystem::is_empty(r.dir.path()) || std::filesystem::exists(r.file("devices.json")));
        EXPECT_FALSE(std::filesystem::exists(r.file("video.mp4"))) << c.name;
    }

    // A camera that fails after the microphone opened: the narration file stays.
    Recording r;
    record(r, std::string("{") + kMicrophone + ", \"cameras\": [" + camera + R"(], "refuseOutput": ["cam-a"], "defaultCamera": "cam-a"})",
           R"(,"microphone":true,"camera":true)", 0, 32, 32, 0ms);
    EXPECT_EQ(r.outcome.lines().back(), failed("Camera capture is unavailable"));
    EXPECT_TRUE(std::filesystem::exists(r.file("microphone.wav")));
    EXPECT_FALSE(std::filesystem::exists(r.file("video.mp4")));
}

} // namespace
