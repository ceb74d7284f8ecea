// Recordings that did not end well: killed at any moment, failed on bad input or a full disk,
// killed while exporting; and the command that turns what they left into the movie.

#include "media/platform_error.h"
#include "media/unique_fd.h"
#include "media/video_recovery.h"
#include "support/live.h"
#include "support/probe.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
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

std::string configuration(const fs::path& output, bool microphone, const std::string& language = "")
{
    return "{\"width\":" + std::to_string(kWidth) + ",\"height\":" + std::to_string(kHeight) + ",\"fps\":"
           + std::to_string(kFps) + ",\"output\":\"" + output.string() + "\",\"presentationAudio\":true"
           + (microphone ? ",\"microphone\":true" : "")
           + (language.empty() ? "" : ",\"language\":\"" + language + "\"") + "}";
}

// Frame `index`, in its colour (that of frame `heldFrom` from there on: a held slide), after the
// presentation audio that plays with it (a 1 kHz tone).
Bytes framePacket(int index, int heldFrom = INT_MAX)
{
    const std::uint64_t from = frameTime(index) * 48'000 / 1'000'000;
    const std::uint64_t to = frameTime(index + 1) * 48'000 / 1'000'000;
    std::vector<float> tone;
    for (std::uint64_t n = from; n < to; ++n)
        for (int channel = 0; channel < 2; ++channel)
            tone.push_back(0.25f * static_cast<float>(std::sin(2 * M_PI * 1000 * double(n) / 48'000.0)));
    const auto* c = kColours[std::min(index, heldFrom) % std::size(kColours)];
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
    if (narration) {
        EXPECT_NEAR(rms(movie, 2), 0.5 / std::sqrt(2.0), 0.04);
    }
}

// SIGKILL to the recorder, and the kill is what ended it.
void killNow(LiveProgram& recorder)
{
    ::kill(recorder.pid(), SIGKILL);
    EXPECT_EQ(recorder.wait().status, 128 + SIGKILL);
}

// What a recording killed after `seconds` leaves in `dir`: frames and audio sent in real time.
// Returns the end of what was sent (µs).
std::uint64_t recordThenKill(const TempDir& dir, std::chrono::milliseconds after, bool narration,
                             int heldFrom = INT_MAX)
{
    LiveProgram recorder(binary(narration ? "PelloriRecorder-fake" : "PelloriRecorder"), {},
                         narration ? fakeDevices(dir) : std::vector<std::string>{});
    recorder.send(Stream().configuration(configuration(dir / "talk.mp4", narration)).bytes());
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < after) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(frameTime(sent)));
        if (!recorder.send(framePacket(sent, heldFrom)))
            break;
        ++sent;
    }
    killNow(recorder);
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

// A kill while the sender repeats one picture: nothing was encoded since the picture first
// came, yet the recovered movie shows it up to the last two seconds, with its sound, and
// counts every frame sent by then.
TEST(Recovery, ASlideHeldWhenTheKillComesStaysInTheMovie)
{
    TempDir dir;
    const int heldFrom = 15; // half a second in
    const std::uint64_t sent = recordThenKill(dir, 3'000ms, false, heldFrom);
    const auto movie = dir / "recovered.mp4";
    const Outcome outcome = recover(dir.path(), movie);
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const std::string ready = outcome.lines().back();
    const std::uint64_t frames = field(ready, "frames");
    EXPECT_GE(field(ready, "durationMs") + 2'000, sent / 1'000);
    EXPECT_GE(frames * 100'000 / 3 + 2'000'000, sent);
    EXPECT_LE(frames * 100'000 / 3, sent);
    const auto shown = framePresentationMicros(movie);
    ASSERT_EQ(shown.size(), std::size_t(heldFrom) + 1);
    EXPECT_EQ(shown.back(), std::int64_t(frameTime(heldFrom)));
    const auto info = probe(movie);
    const auto* audio = &info["streams"][1];
    ASSERT_EQ((*audio)["codec_type"], "audio");
    EXPECT_NEAR(seconds((*audio)["duration"]), seconds(info["format"]["duration"]), 0.05);
    EXPECT_NEAR(rms(movie, 0), 0.25 / std::sqrt(2.0), 0.02);
}

// A 16×16 recording at 30 fps without audio: long holds in a few megabytes of stream.
std::string smallConfiguration(const fs::path& output)
{
    return R"({"width":16,"height":16,"fps":30,"output":")" + output.string() + R"("})";
}

Bytes smallFrame(int index, int heldFrom = INT_MAX)
{
    const auto* c = kColours[std::min(index, heldFrom) % std::size(kColours)];
    return Stream().frame(frameTime(index), solidFrame(16, 16, c[0], c[1], c[2])).bytes();
}

// Waits up to a minute until the working file, read as a recovery reads it, holds `frames`
// frames (the sender's, by a hold note) ending within a millisecond after `endMicros`.
bool workingFileReaches(const fs::path& video, std::uint64_t frames, std::uint64_t endMicros)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = media::recoverableVideo(video);
        const auto end = found && found->end.timescale > 0
                             ? std::uint64_t(__int128(found->end.value) * 1'000'000 / found->end.timescale)
                             : 0;
        if (found && !found->finished && found->frames >= frames && end >= endMicros && end <= endMicros + 1'000)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    if (const auto found = media::recoverableVideo(video))
        std::cout << "the working file: " << found->frames << " frames to " << found->end.value << "/"
                  << found->end.timescale << "\n";
    return false;
}

// Slides at 0, 5 and 10 s, then a pause, which drains the writer: true once the working file
// holds them, noted as ending a frame after the last.
bool threeSlidesThenAPause(LiveProgram& recorder, const fs::path& dir)
{
    Stream stream;
    stream.configuration(smallConfiguration(dir / "talk.mp4"));
    for (int i : {0, 150, 300})
        stream.raw(smallFrame(i));
    return recorder.send(stream.pause().bytes()) && workingFileReaches(dir / "video.mp4", 3, frameTime(301));
}

// Recovers `folder` into `movie`: the three slides, ending a frame after the last.
void expectThreeSlidesEndingAFrameAfterTheLast(const fs::path& folder, const fs::path& movie)
{
    const Outcome outcome = recover(folder, movie);
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const std::string ready = outcome.lines().back();
    EXPECT_EQ(field(ready, "frames"), 3u);
    EXPECT_NEAR(double(field(ready, "durationMs")), frameTime(301) / 1e3, 1.0);
    EXPECT_EQ(framePresentationMicros(movie), (std::vector<std::int64_t>{0, 5'000'000, 10'000'000}));
}

// A kill during a slide held for a quarter of an hour, longer than one MP4 sample may last at
// 30 fps (715 s): the working file repeats the picture every ten seconds as the hold goes on,
// so the recovery has no sample too long to copy, and the movie holds the slide to the end of
// the last frame sent.
TEST(Recovery, ASlideHeldForAQuarterHourWhenTheKillComesIsRecoveredWhole)
{
    TempDir dir;
    const int changing = 90, frames = 900 * kFps;
    LiveProgram recorder(binary("PelloriRecorder"), {});
    Stream stream;
    stream.configuration(smallConfiguration(dir / "talk.mp4"));
    for (int i = 0; i < frames; ++i)
        stream.raw(smallFrame(i, changing - 1));
    ASSERT_TRUE(recorder.send(stream.bytes()));
    // The last frame sent was stamped at its time in whole µs, rounded down.
    ASSERT_TRUE(workingFileReaches(dir / "video.mp4", frames, frameTime(frames) - 1));
    killNow(recorder);

    const auto movie = dir / "recovered.mp4";
    const Outcome outcome = recover(dir.path(), movie);
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const std::string ready = outcome.lines().back();
    EXPECT_EQ(field(ready, "frames"), std::uint64_t(frames));
    EXPECT_NEAR(double(field(ready, "durationMs")), 900'000, 1.0);
    const auto shown = framePresentationMicros(movie);
    ASSERT_GT(shown.size(), std::size_t(changing) + 80);
    for (int i = 0; i < changing; ++i)
        EXPECT_EQ(shown[std::size_t(i)], std::int64_t(frameTime(i)));
    for (std::size_t i = changing; i < shown.size(); ++i)
        EXPECT_EQ(shown[i] - shown[i - 1], 10'000'000) << "sample " << i;
    EXPECT_LE(std::int64_t(frameTime(frames)) - shown.back(), 10'000'000);
    const auto rgb = decodedFrame(movie, int(shown.size()) - 1);
    ASSERT_EQ(rgb.size(), 16u * 16 * 3);
    const auto* c = kColours[(changing - 1) % std::size(kColours)];
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(rgb[(8 * 16 + 8) * 3 + k], c[k], 8);
}

// A kill during a pause: the last picture sent lasts a frame interval, as it would at a stop,
// not the average length of the pictures before it (five seconds here).
TEST(Recovery, APausedRecordingKilledEndsAFrameAfterItsLastPicture)
{
    TempDir dir;
    LiveProgram recorder(binary("PelloriRecorder"), {});
    ASSERT_TRUE(threeSlidesThenAPause(recorder, dir.path()));
    killNow(recorder);
    expectThreeSlidesEndingAFrameAfterTheLast(dir.path(), dir / "recovered.mp4");
}

// An encoder that cannot be opened again after a drain (the memory a new one needs is gone,
// here a preloaded library that lets libx264 open one encoder a process): the recording fails
// there, and what it sent is noted with the drained pictures, before the new encoder is asked
// for. The recovery ends a frame after the last picture; it used to find no note and give the
// last picture the recording's average picture length, five seconds the sender never sent.
TEST(Recovery, AnEncoderThatCannotBeOpenedAgainAfterADrainLeavesTheEndNoted)
{
    TempDir dir;
    LiveProgram recorder(binary("PelloriRecorder"), {}, preloaded("x264_opens_once"));
    ASSERT_TRUE(threeSlidesThenAPause(recorder, dir.path()));
    recorder.send(Stream().stop().bytes());
    const Outcome failed = recorder.wait();
    EXPECT_EQ(failed.status, 1);
    ASSERT_FALSE(failed.lines().empty());
    EXPECT_NE(failed.lines().back().find(R"("phase":"failed")"), std::string::npos) << failed.lines().back();

    const auto kept = recoveryFolders(dir.path(), "talk.mp4");
    ASSERT_EQ(kept.size(), 1u);
    expectThreeSlidesEndingAFrameAfterTheLast(kept[0], dir / "recovered.mp4");
}

// A folder a stop finished recovers too: the same movie as the stop's export, byte for byte,
// and the working files are read, never changed. With audio the stop exports from the
// fragments as they are (the movie is the video's one copy), so they stay beside it.
TEST(Recovery, AFinishedFolderGivesTheMovieOfTheStop)
{
    // The configuration's language too: the video file keeps it for the audio tracks.
    for (const std::string language : {"", "deu"}) {
        SCOPED_TRACE(language);
        TempDir dir;
        Stream input;
        input.configuration(configuration(dir / "talk.mp4", false, language));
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
        EXPECT_EQ(again["streams"][1]["tags"]["language"], language.empty() ? "und" : language);
        EXPECT_EQ(framePresentationMicros(movie), framePresentationMicros(dir / "talk.mp4"));
        const auto contents = [](const fs::path& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_TRUE(contents(movie) == contents(dir / "talk.mp4"));
        const auto boxes = topLevelBoxes(dir / "video.mp4");
        EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    }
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

// Each working file cut anywhere: the movie holds what lies whole before the cut.
TEST(Recovery, TruncatedWorkingFilesGiveTheCompleteSamplesBeforeTheCut)
{
    TempDir killed;
    recordThenKill(killed, 2'000ms, true);
    const auto whole = media::recoverableVideo(killed / "video.mp4");
    ASSERT_TRUE(whole);
    std::mt19937 random(3);
    for (const char* name : {"video.mp4", "presentation.wav", "microphone.wav"}) {
        const auto size = fs::file_size(killed / name);
        for (int cut = 0; cut < 3; ++cut) {
            const std::uint64_t length = random() % size;
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(length));
            TempDir dir;
            for (const char* file : {"video.mp4", "presentation.wav", "microphone.wav"})
                fs::copy_file(killed / file, dir / file);
            fs::resize_file(dir / name, length);
            const auto movie = dir / "recovered.mp4";
            const Outcome outcome = recover(dir.path(), movie);
            const auto video = media::recoverableVideo(dir / "video.mp4");
            if (!video) {
                EXPECT_EQ(outcome.status, 1);
                continue;
            }
            ASSERT_EQ(outcome.status, 0) << outcome.out;
            const std::uint64_t frames = field(outcome.lines().back(), "frames");
            EXPECT_EQ(frames, video->frames);
            std::vector<std::int64_t> sent;
            for (std::uint64_t i = 0; i < frames; ++i)
                sent.push_back(std::int64_t(frameTime(int(i))));
            EXPECT_EQ(framePresentationMicros(movie), sent);
            // Each audio track ends with the video or with its file's last complete frame.
            const double end = double(video->end.value) / double(video->end.timescale);
            const auto info = probe(movie);
            int track = 0;
            for (const char* wave : {"presentation.wav", "microphone.wav"}) {
                const std::uint64_t bytes = fs::file_size(dir / wave);
                const double length = bytes > 44 ? double((bytes - 44) / 4) / 48'000 : 0;
                if (length == 0)
                    continue;
                const nlohmann::json* stream = nullptr;
                int audio = 0;
                for (const auto& s : info["streams"])
                    if (s["codec_type"] == "audio" && audio++ == track + 1)
                        stream = &s;
                ASSERT_NE(stream, nullptr) << wave;
                EXPECT_NEAR(seconds((*stream)["duration"]), std::min(end, length), 0.025) << wave;
                ++track;
            }
        }
    }
}

// Bad input after many frames ends the recording with the "failed" line it always had, and
// the recovery folder holds a movie's worth.
TEST(Recovery, BadInputAfterManyFramesLeavesAMoviesWorth)
{
    struct Case {
        const char* name;
        Bytes packet;
        std::string error;
    } cases[] = {
        {"a NaN sample", Stream().audio(frameTime(90), 48'000, 1, {0.1f, NAN}).bytes(), "Non-finite audio sample"},
        {"a timestamp out of order", Stream().frame(frameTime(10), solidFrame(kWidth, kHeight, 1, 2, 3)).bytes(),
         "Invalid recording frame or timestamp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Stream input;
        input.configuration(configuration(dir / "talk.mp4", false));
        for (int i = 0; i < 90; ++i)
            input.raw(framePacket(i));
        input.raw(c.packet);
        const Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.lines().back(), R"x({"error":"message(\")x" + c.error + R"x(\")","phase":"failed"})x");
        const auto kept = recoveryFolders(dir.path(), "talk.mp4");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_FALSE(fs::exists(dir / "video.mp4"));
        EXPECT_FALSE(fs::exists(dir / "presentation.wav"));
        const auto movie = dir / "talk.mp4";
        const Outcome recovered = recover(kept[0], movie);
        ASSERT_EQ(recovered.status, 0) << recovered.out;
        EXPECT_EQ(field(recovered.lines().back(), "frames"), 90u);
        EXPECT_EQ(field(recovered.lines().back(), "durationMs"), 3'000u);
        expectRecoveredMovie(movie, 90, false);
    }
}

// A kill while the movie is exported leaves nothing at the output, and nothing of the movie
// beside it (it had no name yet): the retry succeeds.
TEST(Recovery, AKillDuringTheExportLeavesNoPartialMovie)
{
    TempDir dir;
    LiveProgram recorder(binary("PelloriRecorder"), {});
    recorder.send(Stream().configuration(configuration(dir / "talk.mp4", false)).bytes());
    for (int i = 0; i < 10; ++i)
        recorder.send(framePacket(i));
    // Ten minutes of audio to encode: an export of some seconds.
    std::vector<float> tail(960 * 2, 0.1f);
    recorder.send(Stream().frame(600'000'000, solidFrame(kWidth, kHeight, 9, 9, 9)).audio(600'000'000, 48'000, 2, tail).stop().bytes());
    auto exporting = [&] { return holdsUnnamedFileIn(recorder.pid(), dir.path()); };
    ASSERT_TRUE(recorder.waitFor(R"("phase":"finalizing")", 20s));
    for (int i = 0; i < 2'000 && !exporting(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(exporting());
    killNow(recorder);
    EXPECT_FALSE(fs::exists(dir / "talk.mp4"));
    EXPECT_EQ(entriesStartingWith(dir.path(), "."), std::vector<std::string>{});

    // On a file system without unnamed files the kill leaves the partial movie (or the rewrite
    // of a video-only recording) under a hidden name; the recovery removes them, but not one
    // that a process still has open.
    for (const char* leftover : {".talk.mp4.k1ll3d00", ".video.mp4.k1ll3d00", ".talk.mp4.0pen0000"})
        std::ofstream(dir / leftover) << "partial";
    const media::UniqueFd stillOpen(::open((dir / ".talk.mp4.0pen0000").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(stillOpen.get(), LOCK_EX | LOCK_NB), 0);
    const Outcome retry = recover(dir.path(), dir / "talk.mp4");
    ASSERT_EQ(retry.status, 0) << retry.out;
    EXPECT_EQ(entriesStartingWith(dir.path(), "."), std::vector<std::string>{".talk.mp4.0pen0000"});
    // The ten-minute slide, repeated every ten seconds in the file, to its end.
    EXPECT_EQ(field(retry.lines().back(), "durationMs"), 600'034u);
    EXPECT_TRUE(fs::exists(dir / "talk.mp4"));
}

std::string failedLine(const std::string& platformError)
{
    nlohmann::json line = {{"phase", "failed"}, {"error", platformError}};
    std::string text = line.dump();
    for (std::size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2)
        text.insert(at, "\\");
    return text;
}

// A path that cannot hold the movie is reported as what it is.
TEST(Recovery, AnOutputPathThatCannotBeUsedIsReportedAsWhatItIs)
{
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    struct Case {
        const char* name;
        fs::path output;
        int error;
    } cases[] = {
        {"a name too long", dir / (std::string(300, 'n') + ".mp4"), ENAMETOOLONG},
        {"a path through a file", dir / "file" / "talk.mp4", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            run(binary("PelloriRecorder"), {}, Stream().configuration(configuration(c.output, false)).bytes());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, failedLine(media::PlatformError::posix(c.error, c.output.string()).description()) + "\n");
    }
}

// The folder removed while recording: one "failed" line that names the path.
TEST(Recovery, AFolderRemovedWhileRecordingIsNamed)
{
    TempDir dir;
    fs::create_directory(dir / "talk");
    LiveProgram recorder(binary("PelloriRecorder"), {});
    recorder.send(Stream().configuration(configuration(dir / "talk" / "talk.mp4", false)).bytes());
    for (int i = 0; i < 10; ++i)
        recorder.send(framePacket(i));
    ASSERT_TRUE(recorder.waitFor(R"("frames":1,)", 10s));
    fs::remove_all(dir / "talk");
    recorder.send(Stream().stop().bytes());
    const Outcome outcome = recorder.wait();
    EXPECT_EQ(outcome.status, 1);
    const auto lines = outcome.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("failed") != std::string::npos; }), 1);
    EXPECT_NE(lines.back().find("No such file or directory"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("talk\\/video.mp4"), std::string::npos) << lines.back();
}

// A file-size limit is a write error like any other: one "failed" line naming the file.
TEST(Recovery, AFileSizeLimitFailsWithAWriteError)
{
    TempDir dir;
    LiveProgram recorder("/bin/sh", {"-c", "ulimit -f 400 && exec \"$0\"", binary("PelloriRecorder").string()});
    recorder.send(Stream().configuration(configuration(dir / "talk.mp4", false)).bytes());
    std::mt19937 random(1);
    for (int i = 0; i < 300; ++i) {
        Bytes noise(std::size_t(kWidth) * kHeight * 4);
        for (auto& b : noise)
            b = std::uint8_t(random());
        if (!recorder.send(Stream().frame(frameTime(i), noise).bytes()))
            break;
    }
    const Outcome outcome = recorder.wait();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.lines().back().find("File too large"), std::string::npos) << outcome.lines().back();
    EXPECT_NE(outcome.lines().back().find(dir.path().filename().string() + "\\/video.mp4"), std::string::npos)
        << outcome.lines().back();
}

// A tmpfs of 3 MB at `path`, unmounted at the end of the test.
class SmallFilesystem {
public:
    explicit SmallFilesystem(fs::path path) : path_(std::move(path))
    {
        fs::create_directory(path_);
        if (::mount("pellori-test", path_.c_str(), "tmpfs", 0, "size=3m") == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallFilesystem()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

// One frame of noise (which x264 cannot compress) a tick after frame `index`.
Bytes noiseFramePacket(int index, std::mt19937& random)
{
    Bytes noise(std::size_t(kWidth) * kHeight * 4);
    for (auto& b : noise)
        b = std::uint8_t(random());
    return Stream().frame(frameTime(index) + 1, noise).bytes();
}

// The one "failed" line of a full disk, naming the small filesystem; the working files are in
// a recovery folder (or where they were when none could be made) and recover into a movie of
// `frames` frames on another disk.
void expectAFullDiskKeepsTheRecording(const Outcome& outcome, const fs::path& small, const fs::path& elsewhere,
                                      std::uint64_t frames)
{
    EXPECT_EQ(outcome.status, 1);
    const auto lines = outcome.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("failed") != std::string::npos; }), 1);
    EXPECT_NE(lines.back().find("No space left on device"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(small.filename().string()), std::string::npos) << lines.back();
    EXPECT_FALSE(fs::exists(small / "talk.mp4"));
    const auto kept = recoveryFolders(small, "talk.mp4");
    const fs::path folder = kept.empty() ? small : kept[0];
    const Outcome recovered = recover(folder, elsewhere);
    ASSERT_EQ(recovered.status, 0) << recovered.out;
    if (frames > 0)
        EXPECT_EQ(field(recovered.lines().back(), "frames"), frames);
    else
        EXPECT_GT(field(recovered.lines().back(), "frames"), 0u);
}

// A full disk while recording: one "failed" line naming the file, and what was recorded is
// kept and recovers.
TEST(Recovery, AFullDiskFailsOnceAndKeepsWhatWasRecorded)
{
    TempDir dir;
    SmallFilesystem small(dir / "small");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small filesystem here: " << small.error();
    LiveProgram recorder(binary("PelloriRecorder"), {});
    recorder.send(Stream().configuration(configuration(dir / "small" / "talk.mp4", false)).bytes());
    std::mt19937 random(2);
    for (int i = 0; i < 600; ++i)
        if (!recorder.send(framePacket(i)) || !recorder.send(noiseFramePacket(i, random)))
            break;
    expectAFullDiskKeepsTheRecording(recorder.wait(), dir / "small", dir / "talk.mp4", 0);
}

// A disk with room for the recording but not for the movie (which needs the video's size
// again): the stop fails with the disk's error, leaves no movie, and keeps every frame for
// --recover onto another disk.
TEST(Recovery, ADiskTooFullForTheMovieAtTheStopKeepsEveryFrame)
{
    TempDir dir;
    SmallFilesystem small(dir / "small");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small filesystem here: " << small.error();
    LiveProgram recorder(binary("PelloriRecorder"), {});
    recorder.send(Stream().configuration(configuration(dir / "small" / "talk.mp4", false)).bytes());
    std::mt19937 random(3);
    // 1.45 MB of video or up to half a MB more (what the encoder still holds), and 0.6 MB of
    // sound, on 3 MiB: the movie (the video and its AAC) needs more than the 1.1 MB or less than
    // left free, and the recording itself is half a MB short of a full disk.
    int sent = 0;
    while (sent < 600 && (!fs::exists(dir / "small" / "video.mp4") || fs::file_size(dir / "small" / "video.mp4") < 1'450'000)) {
        ASSERT_TRUE(recorder.send(framePacket(sent)) && recorder.send(noiseFramePacket(sent, random)));
        ++sent;
    }
    ASSERT_LT(sent, 600);
    recorder.send(Stream().stop().bytes());
    expectAFullDiskKeepsTheRecording(recorder.wait(), dir / "small", dir / "talk.mp4", 2 * std::uint64_t(sent));
}

} // namespace
