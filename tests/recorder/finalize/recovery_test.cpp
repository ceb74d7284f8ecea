// Recordings that did not end well: killed at any moment, failed on bad input or a full disk,
// killed while exporting; and the command that turns what they left into the movie.

#include "support/live.h"
#include "support/probe.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kFps = 30;

const std::uint8_t kColours[][3] = {{230, 30, 30}, {30, 230, 30}, {30, 30, 230}, {230, 230, 30},
                                    {30, 230, 230}, {230, 30, 230}, {250, 250, 250}, {20, 20, 20}};

std::uint64_t frameTime(int index) { return static_cast<std::uint64_t>(index) * 100'000 / 3; }

std::string configuration(const fs::path& output, bool microphone)
{
    return "{\"width\":" + std::to_string(kWidth) + ",\"height\":" + std::to_string(kHeight) + ",\"fps\":"
           + std::to_string(kFps) + ",\"output\":\"" + output.string() + "\",\"presentationAudio\":true"
           + (microphone ? ",\"microphone\":true" : "") + "}";
}

// Frame `index`, in its colour, after the presentation audio that plays with it (a 1 kHz tone).
Bytes framePacket(int index)
{
    const std::uint64_t from = frameTime(index) * 48'000 / 1'000'000;
    const std::uint64_t to = frameTime(index + 1) * 48'000 / 1'000'000;
    std::vector<float> tone;
    for (std::uint64_t n = from; n < to; ++n)
        for (int channel = 0; channel < 2; ++channel)
            tone.push_back(0.25f * static_cast<float>(std::sin(2 * M_PI * 1000 * double(n) / 48'000.0)));
    const auto* c = kColours[index % std::size(kColours)];
    return Stream().audio(frameTime(index), 48'000, 2, tone).frame(frameTime(index), solidFrame(kWidth, kHeight, c[0], c[1], c[2])).bytes();
}

const char* kMicrophone = R"({"microphones": [{"id": "mic", "name": "Desk Mic", "rate": 48000, "channels": 1,
                               "format": "f32le", "bufferFrames": 480, "tone": 440, "amplitude": 0.5}],
                               "defaultMicrophone": "mic"})";

std::vector<std::string> fakeDevices(const TempDir& dir)
{
    std::ofstream(dir / "devices.json") << kMicrophone;
    return {"PELLORI_FAKE_DEVICES=" + (dir / "devices.json").string()};
}

Outcome recover(const fs::path& folder, const fs::path& output)
{
    return run(binary("PelloriRecorder"), {"--recover", folder.string(), output.string()}, Bytes{});
}

std::uint64_t field(const std::string& line, const std::string& key)
{
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size() + 3));
}

double seconds(const nlohmann::json& value) { return std::stod(value.get<std::string>()); }

// Root mean square of audio track `index` of the movie, decoded to mono.
double rms(const fs::path& movie, int index)
{
    const std::string pcm = capture("ffmpeg -v error -i '" + movie.string() + "' -map 0:a:" + std::to_string(index)
                                    + " -f s16le -ac 1 -");
    double sum = 0;
    const std::size_t count = pcm.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        std::memcpy(&sample, pcm.data() + 2 * i, 2);
        sum += double(sample) * sample;
    }
    return count ? std::sqrt(sum / double(count)) / 32768.0 : 0;
}

// The recovered movie shows the first `frames` frames sent, at their timestamps and in their
// colours, with the presentation audio and the narration beside them.
void expectRecoveredMovie(const fs::path& movie, std::uint64_t frames, bool narration)
{
    std::vector<std::int64_t> sent;
    for (std::uint64_t i = 0; i < frames; ++i)
        sent.push_back(std::int64_t(frameTime(int(i))));
    EXPECT_EQ(framePresentationMicros(movie), sent);
    for (std::uint64_t i : {std::uint64_t{0}, frames / 2, frames - 1}) {
        const auto rgb = decodedFrame(movie, int(i));
        ASSERT_EQ(rgb.size(), std::size_t(kWidth) * kHeight * 3);
        const auto* c = kColours[i % std::size(kColours)];
        const std::size_t middle = (std::size_t(kHeight / 2) * kWidth + kWidth / 2) * 3;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgb[middle + k], c[k], 8) << "frame " << i;
    }
    const auto info = probe(movie);
    std::vector<nlohmann::json> audio;
    for (const auto& s : info["streams"])
        if (s["codec_type"] == "audio")
            audio.push_back(s);
    ASSERT_EQ(audio.size(), narration ? 3u : 1u);
    const double end = seconds(info["format"]["duration"]);
    const int presentation = narration ? 1 : 0;
    EXPECT_NEAR(seconds(audio[std::size_t(presentation)]["duration"]), end, 0.05);
    EXPECT_NEAR(rms(movie, presentation), 0.25 / std::sqrt(2.0), 0.02);
    if (narration)
        EXPECT_NEAR(rms(movie, 2), 0.5 / std::sqrt(2.0), 0.04);
}

// What a recording killed after `seconds` leaves in `dir`: frames and audio sent in real time.
// Returns the end of what was sent (µs).
std::uint64_t recordThenKill(const TempDir& dir, std::chrono::milliseconds after, bool narration)
{
    LiveProgram recorder(binary(narration ? "PelloriRecorder-fake" : "PelloriRecorder"), {},
                         narration ? fakeDevices(dir) : std::vector<std::string>{});
    recorder.send(Stream().configuration(configuration(dir / "talk.mp4", narration)).bytes());
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < after) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(frameTime(sent)));
        if (!recorder.send(framePacket(sent)))
            break;
        ++sent;
    }
    ::kill(recorder.pid(), SIGKILL);
    EXPECT_EQ(recorder.wait().status, 128 + SIGKILL);
    return frameTime(sent);
}

// SIGKILL at a dozen random moments of a recording with presentation audio and narration:
// each time --recover gives a movie of everything but the last two seconds at most, its
// pictures and sound those that were sent.
TEST(Recovery, KillSweep)
{
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> moment(1'000, 3'500);
    double recordedTotal = 0, recoveredTotal = 0, worstLoss = 0;
    for (int kill = 0; kill < 12; ++kill) {
        TempDir dir;
        const auto after = std::chrono::milliseconds(moment(random));
        const std::uint64_t sent = recordThenKill(dir, after, true);
        SCOPED_TRACE("kill after " + std::to_string(after.count()) + " ms");
        const auto movie = dir / "recovered.mp4";
        const Outcome outcome = recover(dir.path(), movie);
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        const std::string ready = outcome.lines().back();
        const std::uint64_t frames = field(ready, "frames");
        const std::uint64_t recoveredMs = field(ready, "durationMs");
        EXPECT_EQ(field(ready, "bytes"), fs::file_size(movie));
        EXPECT_GE(recoveredMs + 2'000, sent / 1'000);
        ASSERT_GT(frames, 0u);
        expectRecoveredMovie(movie, frames, true);
        // The working files are as the kill left them.
        EXPECT_TRUE(fs::exists(dir / "video.mp4"));
        const double lost = double(sent) / 1e6 - double(recoveredMs) / 1e3;
        recordedTotal += double(sent) / 1e6;
        recoveredTotal += double(recoveredMs) / 1e3;
        worstLoss = std::max(worstLoss, lost);
        std::cout << "kill after " << after.count() << " ms: sent " << double(sent) / 1e6 << " s, recovered "
                  << double(recoveredMs) / 1e3 << " s (" << frames << " frames)\n";
    }
    std::cout << "sent " << recordedTotal << " s in all, recovered " << recoveredTotal << " s; at most " << worstLoss
              << " s lost in one kill\n";
}

// A folder a stop finished recovers too: the same movie as the stop's export, and the
// working files are read, never changed.
TEST(Recovery, AFinishedFolderGivesTheMovieOfTheStop)
{
    TempDir dir;
    Stream input;
    input.configuration(configuration(dir / "talk.mp4", false));
    for (int i = 0; i < 45; ++i)
        input.raw(framePacket(i));
    input.stop();
    ASSERT_EQ(run(binary("PelloriRecorder"), {}, input.bytes()).status, 0);

    std::map<std::string, std::string> before;
    for (const char* name : {"video.mp4", "presentation.wav"}) {
        std::ifstream in(dir / name, std::ios::binary);
        before[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    const auto movie = dir / "again.mp4";
    const Outcome outcome = recover(dir.path(), movie);
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"frames":45,"phase":"finalizing"})",
                                   R"({"bytes":)" + std::to_string(fs::file_size(movie))
                                       + R"(,"durationMs":1500,"frames":45,"mimeType":"video\/mp4","phase":"ready"})"}));
    for (const auto& [name, bytes] : before) {
        std::ifstream in(dir / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << name;
    }
    const auto original = probe(dir / "talk.mp4"), again = probe(movie);
    EXPECT_EQ(original["format"]["duration"], again["format"]["duration"]);
    ASSERT_EQ(original["streams"].size(), again["streams"].size());
    for (std::size_t i = 0; i < original["streams"].size(); ++i)
        for (const char* key : {"codec_name", "duration", "start_pts", "time_base", "nb_frames"})
            EXPECT_EQ(original["streams"][i][key], again["streams"][i][key]) << i << " " << key;
    EXPECT_EQ(framePresentationMicros(movie), framePresentationMicros(dir / "talk.mp4"));
}

TEST(Recovery, RefusesWhatItCannotRecoverAndNeverWritesOverTheOutput)
{
    TempDir dir;
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "garbage");
    std::ofstream(dir / "garbage" / "video.mp4") << std::string(5'000, 'x');
    // Killed before the first fragment: the index alone.
    fs::create_directory(dir / "early");
    {
        LiveProgram recorder(binary("PelloriRecorder"), {});
        recorder.send(Stream().configuration(configuration(dir / "early" / "talk.mp4", false)).bytes());
        ASSERT_TRUE(recorder.waitFor(R"("phase":"recording")", 10s));
        ::kill(recorder.pid(), SIGKILL);
        recorder.wait();
    }
    std::ofstream(dir / "taken.mp4") << "keep";
    // As the report writes it: each solidus escaped.
    auto failed = [](std::string message) {
        for (std::size_t at = 0; (at = message.find('/', at)) != std::string::npos; at += 2)
            message.insert(at, "\\");
        return R"x({"error":"message(\")x" + message + R"x(\")","phase":"failed"})x";
    };
    struct Case {
        const char* name;
        fs::path folder;
        fs::path output;
        std::string line;
    } cases[] = {
        {"no video", dir / "empty", dir / "out.mp4", failed("No recoverable video in " + (dir / "empty").string())},
        {"not an MP4", dir / "garbage", dir / "out.mp4", failed("No recoverable video in " + (dir / "garbage").string())},
        {"killed before the first fragment", dir / "early", dir / "out.mp4",
         failed("No recoverable video in " + (dir / "early").string())},
        {"the output exists", dir / "garbage", dir / "taken.mp4", failed("Recording output already exists")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = recover(c.folder, c.output);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, c.line + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    std::ifstream in(dir / "taken.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

} // namespace
