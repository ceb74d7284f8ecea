// Whole recordings through the recorder program, checked in the movie it writes.

#include "support/probe.h"
#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace testing_support;

std::string configuration(const TempDir& dir, int width, int height, int fps, bool audio)
{
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"fps\":"
           + std::to_string(fps) + ",\"output\":\"" + (dir / "talk.mp4").string() + "\""
           + (audio ? ",\"presentationAudio\":true" : "") + "}";
}

std::vector<float> tone(double seconds, double frequency, int channels)
{
    std::vector<float> samples;
    auto frames = static_cast<std::size_t>(seconds * 48'000);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / 48'000.0)));
    return samples;
}

// Sends `seconds` of tone in 20 ms blocks from `start` µs.
void addTone(Stream& stream, std::uint64_t start, double seconds)
{
    auto samples = tone(seconds, 1000, 2);
    const std::size_t block = 960 * 2;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        std::vector<float> part(samples.begin() + at, samples.begin() + std::min(samples.size(), at + block));
        stream.audio(start + at / 2 * 1'000'000 / 48'000, 48'000, 2, part);
    }
}

double number(const nlohmann::json& value) { return std::stod(value.get<std::string>()); }

const nlohmann::json* stream(const nlohmann::json& info, const std::string& type, int index = 0)
{
    for (const auto& s : info["streams"])
        if (s["codec_type"] == type && index-- == 0)
            return &s;
    return nullptr;
}

TEST(Recording, VideoOnlyMovieKeepsEveryTimestamp)
{
    TempDir dir;
    const int fps = 5;
    // Irregular timestamps, the first above zero; colours change so frames can be told apart.
    std::vector<std::uint64_t> times = {40'000, 200'000, 250'000, 900'000, 1'000'000, 1'100'000,
                                        1'150'000, 1'999'000, 2'400'000, 2'600'000, 3'000'000};
    const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}, {255, 255, 255}, {40, 90, 200}};
    Stream input;
    input.configuration(configuration(dir, 64, 48, fps, false));
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto* c = colours[i % std::size(colours)];
        input.frame(times[i], solidFrame(64, 48, c[0], c[1], c[2]));
    }
    input.stop();
    Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
    ASSERT_EQ(outcome.status, 0) << outcome.out;

    std::uint64_t bytes = std::filesystem::file_size(dir / "talk.mp4");
    // E = 3,000,000 + 200,000 µs.
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"durationMs":0,"frames":0,"mimeType":"video\/mp4","phase":"recording"})",
                                   R"({"durationMs":40,"frames":1,"phase":"recording"})",
                                   R"({"durationMs":1000,"frames":5,"phase":"recording"})",
                                   R"({"durationMs":2600,"frames":10,"phase":"recording"})",
                                   R"({"frames":11,"phase":"finalizing"})",
                                   R"({"bytes":)" + std::to_string(bytes)
                                       + R"(,"durationMs":3200,"frames":11,"mimeType":"video\/mp4","phase":"ready"})",
                               }));
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4")); // moved, not copied

    auto info = probe(dir / "talk.mp4", "-count_frames");
    ASSERT_EQ(info["streams"].size(), 1u);
    const auto& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["width"], 64);
    EXPECT_EQ(video["height"], 48);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["color_range"], "tv");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["nb_read_frames"], std::to_string(times.size()));
    // The track ends at E: it starts with the first frame, after an empty edit.
    EXPECT_NEAR(number(video["start_time"]) + number(video["duration"]), 3.2, 0.0005);
    EXPECT_NEAR(number(info["format"]["duration"]), 3.2, 0.0005);
    std::vector<std::int64_t> expected(times.begin(), times.end());
    EXPECT_EQ(framePresentationMicros(dir / "talk.mp4"), expected);

    for (int i : {0, 3, 5}) {
        auto rgb = decodedFrame(dir / "talk.mp4", i);
        ASSERT_EQ(rgb.size(), 64u * 48 * 3);
        const auto* c = colours[i];
        std::size_t middle = (24 * 64 + 32) * 3;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgb[middle + k], c[k], 4) << "frame " << i << " channel " << k;
    }
}

// Runs of identical frames, as a held slide sends them: each run is encoded once and shown
// for as long as it lasts, so the movie shows the same pictures at the same times with one
// sample a run, ends at the same E, and every report counts every frame. A frame that differs
// from the one before in a single row, the last, is a new picture.
TEST(Recording, IdenticalFramesExtendThePictureBeforeThem)
{
    TempDir dir;
    const int width = 64, height = 48, fps = 10;
    const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
    // (colour, frames): 30 frames 100 ms apart in five runs.
    const std::pair<int, int> runs[] = {{0, 8}, {1, 3}, {0, 10}, {2, 1}, {3, 8}};
    Stream input;
    input.configuration(configuration(dir, width, height, fps, false));
    std::vector<std::int64_t> starts;
    int index = 0;
    for (auto [colour, count] : runs) {
        starts.push_back(index * 100'000);
        for (int k = 0; k < count; ++k, ++index) {
            const auto* c = colours[colour];
            input.frame(static_cast<std::uint64_t>(index) * 100'000, solidFrame(width, height, c[0], c[1], c[2]));
        }
    }
    // The last run's picture with its bottom row changed.
    auto changed = solidFrame(width, height, 250, 250, 250);
    std::fill(changed.end() - width * 4, changed.end(), std::uint8_t{0});
    starts.push_back(index * 100'000);
    input.frame(static_cast<std::uint64_t>(index++) * 100'000, changed);
    input.stop();
    Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
    ASSERT_EQ(outcome.status, 0) << outcome.out;

    const std::uint64_t bytes = std::filesystem::file_size(dir / "talk.mp4");
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"durationMs":0,"frames":0,"mimeType":"video\/mp4","phase":"recording"})",
                                   R"({"durationMs":0,"frames":1,"phase":"recording"})",
                                   R"({"durationMs":900,"frames":10,"phase":"recording"})",
                                   R"({"durationMs":1900,"frames":20,"phase":"recording"})",
                                   R"({"durationMs":2900,"frames":30,"phase":"recording"})",
                                   R"({"frames":31,"phase":"finalizing"})",
                                   R"({"bytes":)" + std::to_string(bytes)
                                       + R"(,"durationMs":3100,"frames":31,"mimeType":"video\/mp4","phase":"ready"})",
                               }));
    EXPECT_EQ(framePresentationMicros(dir / "talk.mp4"), starts);
    const auto info = probe(dir / "talk.mp4");
    EXPECT_NEAR(number(info["format"]["duration"]), 3.1, 0.0005);
    const std::size_t middle = (std::size_t(height / 2) * width + width / 2) * 3;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const auto rgb = decodedFrame(dir / "talk.mp4", int(i));
        ASSERT_EQ(rgb.size(), std::size_t(width) * height * 3);
        const auto* c = colours[runs[i].first];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgb[middle + k], c[k], 4) << "run " << i << " channel " << k;
    }
    const auto last = decodedFrame(dir / "talk.mp4", int(std::size(runs)));
    ASSERT_EQ(last.size(), std::size_t(width) * height * 3);
    EXPECT_LT(last[last.size() - 3 * (width / 2)], 40); // the changed bottom row
}

// A frame is read and converted in parts of about 256 KiB (50 rows at 1280×720, 34 at
// 1920×1080): every band of rows must land where the slide has it, across the parts' edges,
// and the frame after it, a new picture, must start where its packet starts.
TEST(Recording, LargeFramesArriveWholeAndInPlace)
{
    // Bands of 10 rows in turn red, green, blue, white; a 10-row band never spans two colours
    // of a 2×2 chroma block. The second frame starts its bands one colour further on.
    const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const auto bands = [&](int width, int height, int shift) {
        Bytes rgba(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto* c = colours[(y / 10 + shift) % 4];
                std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
                p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
            }
        return rgba;
    };
    for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        TempDir dir;
        Stream input;
        input.configuration(configuration(dir, width, height, 30, false))
            .frame(0, bands(width, height, 0))
            .frame(33'333, bands(width, height, 1))
            .stop();
        Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        for (int shift : {0, 1}) {
            const auto rgb = decodedFrame(dir / "talk.mp4", shift);
            ASSERT_EQ(rgb.size(), std::size_t(width) * height * 3);
            // The middle row of every band.
            for (int y = 5; y < height; y += 10) {
                const auto* c = colours[(y / 10 + shift) % 4];
                const std::uint8_t* p = &rgb[(std::size_t(y) * width + width / 2) * 3];
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(p[k], c[k], 12) << "frame " << shift << " row " << y << " channel " << k;
            }
        }
    }
}

TEST(Recording, PresentationAudioBecomesAnAacTrackCutAtTheVideosEnd)
{
    struct Case {
        const char* name;
        double audioSeconds;
        double expectedAudio;
    } cases[] = {{"shorter than the video", 1.0, 1.0}, {"longer than the video", 3.0, 2.0}};
    for (const auto& c : cases) {
        TempDir dir;
        Stream input;
        input.configuration(configuration(dir, 32, 32, 10, true));
        addTone(input, 0, c.audioSeconds);
        // Frames at 0.0, 0.1, …, 1.9 s: E = 2.0 s.
        for (int i = 0; i < 20; ++i)
            input.frame(static_cast<std::uint64_t>(i) * 100'000, solidFrame(32, 32, 0, 100, 0));
        input.stop();
        Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
        ASSERT_EQ(outcome.status, 0) << c.name << outcome.out;
        EXPECT_TRUE(outcome.lines().back().find(R"("durationMs":2000,"frames":20)") != std::string::npos);

        // The working files stay beside the movie after an export.
        EXPECT_TRUE(std::filesystem::exists(dir / "video.mp4"));
        EXPECT_EQ(std::filesystem::file_size(dir / "presentation.wav"), 44 + 4 * std::llround(c.audioSeconds * 48'000));

        auto info = probe(dir / "talk.mp4");
        const auto* video = stream(info, "video");
        const auto* audio = stream(info, "audio");
        ASSERT_TRUE(video && audio) << c.name;
        EXPECT_EQ((*video)["codec_name"], "h264");
        EXPECT_NEAR(number((*video)["duration"]), 2.0, 0.0005) << c.name;
        EXPECT_EQ((*audio)["codec_name"], "aac");
        EXPECT_EQ((*audio)["profile"], "LC");
        EXPECT_EQ((*audio)["sample_rate"], "48000");
        EXPECT_EQ((*audio)["channels"], 2);
        EXPECT_NEAR(number((*audio)["duration"]), c.expectedAudio, 0.025) << c.name;
        EXPECT_EQ(stream(info, "audio", 1), nullptr);
        auto boxes = topLevelBoxes(dir / "talk.mp4");
        auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        EXPECT_TRUE(moov < mdat) << c.name;
    }
}

// A machine too slow for the preset: the writer restarts x264 on faster settings (here at 4 s
// and 6 s, the budget being far below what any recording takes). The export's movie shows the
// same pictures at the same times as one recorded without restarts, to the same end, with the
// presentation audio beside them.
TEST(Recording, EncoderRestartsForSpeedLeaveTheMovieAsSent)
{
    const int fps = 30, frames = 8 * fps;
    std::vector<std::int64_t> sent;
    for (int i = 0; i < frames; ++i)
        sent.push_back(std::int64_t(i) * 1'000'000 / fps);
    for (const char* budget : {"off", "0.000001"}) {
        SCOPED_TRACE(budget);
        TempDir dir;
        Stream input;
        input.configuration(configuration(dir, 64, 48, fps, true));
        addTone(input, 0, 8.0);
        for (int i = 0; i < frames; ++i)
            input.frame(std::uint64_t(sent[std::size_t(i)]), solidFrame(64, 48, std::uint8_t(i), std::uint8_t(255 - i), 90));
        input.stop();
        Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes(),
                              {std::string("PELLORI_ENCODER_CPU_BUDGET=") + budget});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        // The same report either way but for the movie's size.
        EXPECT_NE(outcome.lines().back().find(R"("durationMs":8000,"frames":240)"), std::string::npos) << outcome.out;
        EXPECT_EQ(framePresentationMicros(dir / "talk.mp4"), sent);
        // The encoders' own settings, as each wrote them into its first picture.
        const std::vector<int> subme = std::string(budget) == "off" ? std::vector<int>{2} : std::vector<int>{2, 1, 0};
        EXPECT_EQ(x264Subme(dir / "talk.mp4"), subme);
        auto info = probe(dir / "talk.mp4");
        const auto* video = stream(info, "video");
        ASSERT_NE(video, nullptr);
        EXPECT_NEAR(number((*video)["duration"]), 8.0, 0.0005);
        const auto* audio = stream(info, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_NEAR(number((*audio)["duration"]), 8.0, 0.025);
    }
}

// A slide left on screen for twenty minutes with no new frame: longer than one MP4 sample may
// last at the track's time scale. The movie keeps it, through the export as well.
TEST(Recording, ASlideHeldForTwentyMinutesStaysInTheMovie)
{
    TempDir dir;
    Stream input;
    input.configuration(configuration(dir, 32, 32, 30, true));
    addTone(input, 0, 1.0);
    input.frame(0, solidFrame(32, 32, 255, 0, 0)).frame(1'200'000'000, solidFrame(32, 32, 0, 0, 255)).stop();
    Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.lines().back().find(R"("durationMs":1200034,"frames":2,"mimeType":"video\/mp4","phase":"ready")"),
              std::string::npos)
        << outcome.out;

    auto info = probe(dir / "talk.mp4");
    const auto* video = stream(info, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_NEAR(number((*video)["start_time"]) + number((*video)["duration"]), 1200.0 + 1.0 / 30, 0.0005);
    EXPECT_NEAR(number(info["format"]["duration"]), 1200.0 + 1.0 / 30, 0.0005);
    const auto shown = framePresentationMicros(dir / "talk.mp4");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown.back(), 1'200'000'000);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_LE(shown[i] - shown[i - 1], 10'000'000) << "frame " << i;

    const std::size_t middle = (16 * 32 + 16) * 3;
    const auto held = decodedFrame(dir / "talk.mp4", int(shown.size() / 2));
    const auto last = decodedFrame(dir / "talk.mp4", int(shown.size() - 1));
    ASSERT_EQ(held.size(), 32u * 32 * 3);
    ASSERT_EQ(last.size(), 32u * 32 * 3);
    EXPECT_NEAR(held[middle], 255, 4);
    EXPECT_NEAR(held[middle + 2], 0, 4);
    EXPECT_NEAR(last[middle], 0, 4);
    EXPECT_NEAR(last[middle + 2], 255, 4);
}

TEST(Recording, SilentPresentationAudioLeavesAnEmptyWaveAndMovesTheVideo)
{
    TempDir dir;
    Stream input;
    input.configuration(configuration(dir, 32, 32, 25, true)).frame(0, solidFrame(32, 32, 1, 2, 3)).stop();
    Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(outcome.lines().back().find(R"("durationMs":40,"frames":1)") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
    EXPECT_EQ(std::filesystem::file_size(dir / "presentation.wav"), 44u);
    auto info = probe(dir / "talk.mp4");
    EXPECT_EQ(info["streams"].size(), 1u);
}

// One bad packet after the first frame: the "failed" line is as before, the output's folder is
// left clean, and the working files, finished as far as they can be, wait in a recovery folder
// from which --recover builds the movie.
TEST(Recording, AFailureMovesTheWorkingFilesIntoARecoveryFolder)
{
    TempDir dir;
    Stream input;
    input.configuration(configuration(dir, 32, 32, 10, true));
    addTone(input, 0, 0.2);
    for (int i = 0; i < 5; ++i)
        input.frame(static_cast<std::uint64_t>(i) * 100'000, solidFrame(32, 32, 9, 9, 9));
    input.audio(500'000, 48'000, 1, {0.1f, NAN, 0.2f});
    Outcome outcome = run(binary("PelloriRecorder"), {}, input.bytes());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lines().back(), R"x({"error":"message(\"Non-finite audio sample\")","phase":"failed"})x");
    for (const char* name : {"talk.mp4", "video.mp4", "presentation.wav"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    const auto kept = recoveryFolders(dir.path(), "talk.mp4");
    ASSERT_EQ(kept.size(), 1u);
    // 0.2 s of tone and the silence up to the refused block, now with its header.
    EXPECT_EQ(std::filesystem::file_size(kept[0] / "presentation.wav"), 44u + 4 * 24'000);
    std::ifstream wav(kept[0] / "presentation.wav", std::ios::binary);
    char header[44];
    wav.read(header, 44);
    EXPECT_EQ(std::string(header, 4), "RIFF");
    EXPECT_EQ(std::string(header + 36, 4), "data");

    // The five frames, up to E = 0.5 s, and the audio cut there.
    const auto movie = dir / "recovered.mp4";
    Outcome recovered = run(binary("PelloriRecorder"), {"--recover", kept[0].string(), movie.string()}, Bytes{});
    ASSERT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_EQ(recovered.lines().back(), R"({"bytes":)" + std::to_string(std::filesystem::file_size(movie))
                                            + R"(,"durationMs":500,"frames":5,"mimeType":"video\/mp4","phase":"ready"})");
    auto info = probe(movie);
    ASSERT_NE(stream(info, "video"), nullptr);
    ASSERT_NE(stream(info, "audio"), nullptr);
    EXPECT_NEAR(number(info["format"]["duration"]), 0.5, 0.0005);
    EXPECT_NEAR(number((*stream(info, "audio"))["duration"]), 0.5, 0.025);
}

} // namespace
