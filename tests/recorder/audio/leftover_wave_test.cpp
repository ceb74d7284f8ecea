// What the recorder does with a WAV file it finds where its own goes.

#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

namespace {

using namespace testing_support;

Outcome recordInto(const TempDir& dir, const std::string& output, bool presentationAudio = true)
{
    Stream input;
    input.configuration(R"({"width":32,"height":32,"fps":10,"presentationAudio":)"
                        + std::string(presentationAudio ? "true" : "false") + R"(,"output":")"
                        + (dir / output).string() + "\"}");
    input.frame(0, solidFrame(32, 32, 9, 9, 9)).stop();
    return run(binary("PelloriRecorder"), {}, input.bytes());
}

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A retry into the same folder replaces what an earlier recording left without audio. A WAV
// file with audio there is someone's work: the recording fails, naming it, and it stays.
TEST(PresentationAudio, ARetryReplacesOnlyALeftoverWithoutAudio)
{
    TempDir dir;
    ASSERT_EQ(recordInto(dir, "first.mp4").status, 0);
    ASSERT_EQ(std::filesystem::file_size(dir / "presentation.wav"), 44u); // no audio came
    const Outcome retry = recordInto(dir, "second.mp4");
    ASSERT_EQ(retry.status, 0) << retry.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "second.mp4"));

    // A finished WAV with one frame of audio.
    std::string finished = contents(dir / "presentation.wav");
    finished[4] += 4, finished[40] = 4;
    finished += std::string("\x01\x00\x01\x00", 4);
    std::ofstream(dir / "presentation.wav", std::ios::binary) << finished;
    const Outcome refused = recordInto(dir, "third.mp4");
    EXPECT_EQ(refused.status, 1);
    ASSERT_FALSE(refused.lines().empty());
    const auto report = nlohmann::json::parse(refused.lines().back());
    EXPECT_EQ(report["phase"], "failed");
    EXPECT_EQ(report["error"], "POSIX error 17 (File exists): " + (dir / "presentation.wav").string());
    EXPECT_EQ(contents(dir / "presentation.wav"), finished);
    EXPECT_FALSE(std::filesystem::exists(dir / "third.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
}

// A recording without audio finds an earlier recording's WAV files where a recovery would take
// them for its own: a cancelled recording's (its header still zero) is removed, finished audio
// refuses the folder as it refuses a recording that writes that file.
TEST(PresentationAudio, ARecordingWithoutAudioLeavesNoEarlierAudioForItsRecovery)
{
    std::string finished(44, '\0');
    std::memcpy(finished.data(), "RIFF", 4);
    finished[4] = 40, finished[40] = 4;
    std::memcpy(finished.data() + 8, "WAVE", 4);
    finished += std::string("\x01\x00\x01\x00", 4);
    const std::string cancelled = std::string(44, '\0') + std::string(400, '\x11');
    for (const char* name : {"presentation.wav", "microphone.wav"})
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(name) + (refused ? ", finished audio" : ", a cancelled recording's"));
            TempDir dir;
            const std::string left = refused ? finished : cancelled;
            std::ofstream(dir / name, std::ios::binary) << left;
            const Outcome outcome = recordInto(dir, "talk.mp4", false);
            if (!refused) {
                ASSERT_EQ(outcome.status, 0) << outcome.out;
                EXPECT_TRUE(std::filesystem::exists(dir / "talk.mp4"));
                EXPECT_FALSE(std::filesystem::exists(dir / name));
                continue;
            }
            EXPECT_EQ(outcome.status, 1);
            ASSERT_FALSE(outcome.lines().empty());
            const auto report = nlohmann::json::parse(outcome.lines().back());
            EXPECT_EQ(report["error"], "POSIX error 17 (File exists): " + (dir / name).string());
            EXPECT_EQ(contents(dir / name), left);
            EXPECT_FALSE(std::filesystem::exists(dir / "talk.mp4"));
            EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
        }
}

} // namespace
