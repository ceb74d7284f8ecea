/*
 * Checks which JSON configurations the recorder accepts, which files it creates or refuses to
 * touch, and how the bit rate follows from the picture size. The tests start from one small valid
 * configuration in a temporary folder, change a key or put something in the way, then compare the
 * error text or the folder's contents. No frame is ever fed in, so what is seen comes from
 * creating and destroying the recorder alone.
 */
#include "recorder/control/recording_error.h"
#include "recorder/video/recorder.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using testing_support::TempDir;

json valid(const TempDir& dir)
{
    return {{"width", 32}, {"height", 16}, {"fps", 10}, {"output", (dir / "talk.mp4").string()}};
}

// Tells three outcomes apart by text: a RecordingError gives its bare message, another exception
// gets the "platform: " prefix, and success gives an empty string. The created recorder is
// discarded at once, so it is already destroyed when success is reported.
std::string creationError(const json& configuration)
{
    try {
        recorder::Recorder::create(configuration);
    } catch (const recorder::RecordingError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("platform: ") + e.what();
    }
    return "";
}

TEST(Configuration, RefusesWhatIsOutsideTheRules)
{
    TempDir dir;
    // Many values sit just past an edge: 15 and 17 surround the accepted width 16, and 3842 is the
    // next even width after 3840. 18446744073709551615 would wrap to -1 in a signed 64-bit
    // integer, and 1e300 fits no integer type.
    struct Case {
        const char* key;
        json value; // null: the key is removed
    } cases[] = {
        {"width", nullptr},      {"width", "1920"},  {"width", true},     {"width", 1920.5},
        {"width", 15},           {"width", 17},      {"width", 3842},     {"width", -32},
        {"height", 14},          {"height", 3841},   {"height", 1e300},   {"fps", 0},
        {"fps", 61},             {"fps", 30.5},      {"fps", nullptr},    {"output", nullptr},
        {"output", 5},           {"output", ""},     {"width", 18446744073709551615ull},
        {"language", "en"},      {"language", "ENG"}, {"language", "engl"}, {"language", 5},
        {"language", nullptr},
    };
    for (const auto& c : cases) {
        json configuration = valid(dir);
        // The valid configuration has no language, so erasing the key would leave it valid and the
        // case would test nothing.
        if (c.value.is_null() && std::string(c.key) == "language")
            configuration[c.key] = nullptr; // given, but not a code
        else if (c.value.is_null())
            configuration.erase(c.key);
        else
            configuration[c.key] = c.value;
        EXPECT_EQ(creationError(configuration), "Invalid recording configuration") << c.key << "=" << c.value;
    }
    // An output named as a working file beside it.
    for (const char* name : {"video.mp4", "presentation.wav", "microphone.wav"}) {
        json configuration = valid(dir);
        configuration["output"] = (dir / name).string();
        EXPECT_EQ(creationError(configuration), "Invalid recording configuration") << name;
    }
    // Each side is allowed alone, since 3840 passes as width or height elsewhere; here the two
    // together are too large. 3840x2162 is only two rows above the accepted 3840x2160.
    for (auto [w, h] : {std::pair{3840, 2162}, std::pair{3840, 3840}}) {
        json configuration = valid(dir);
        configuration["width"] = w;
        configuration["height"] = h;
        EXPECT_EQ(creationError(configuration), "Invalid recording configuration") << w << "x" << h;
    }
    // All the cases share this folder, so a file left by any one of them would show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Configuration, AcceptsTheEdgesOfTheRules)
{
    struct Case {
        // Kept as json so that 1920.0 and 60.0 reach the recorder as floating-point numbers: whole
        // values pass, while 1920.5 and 30.5 are refused.
        json width, height, fps;
    } cases[] = {
        {16, 16, 1}, {1920.0, 1080, 60.0}, {3840, 2160, 30}, {2160, 3840, 30},
    };
    for (const auto& c : cases) {
        TempDir dir;
        json configuration = valid(dir);
        configuration["width"] = c.width;
        configuration["height"] = c.height;
        configuration["fps"] = c.fps;
        configuration["presentationAudio"] = "yes"; // not a boolean: off
        configuration["microphone"] = false;
        configuration["microphoneDevice"] = "ignored";
        {
            auto recorder = recorder::Recorder::create(configuration);
            EXPECT_TRUE(std::filesystem::exists(dir / "video.mp4"));
            EXPECT_EQ(recorder->wave(), nullptr);
        }
        // The recorder went away unfinished: its partial video with it.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.width << "x" << c.height;
    }
}

TEST(Configuration, NeverWritesOverAnything)
{
    TempDir dir;
    std::ofstream(dir / "talk.mp4") << "keep";
    EXPECT_EQ(creationError(valid(dir)), "Recording output already exists");
    std::filesystem::remove(dir / "talk.mp4");
    std::filesystem::create_directory(dir / "talk.mp4");
    EXPECT_EQ(creationError(valid(dir)), "Recording output already exists");
    std::filesystem::remove(dir / "talk.mp4");
    // The link's target does not exist, so a check that follows links would find the name free.
    std::filesystem::create_symlink(dir / "nowhere", dir / "talk.mp4");
    EXPECT_EQ(creationError(valid(dir)), "Recording output already exists");
    std::filesystem::remove(dir / "talk.mp4");

    // A video.mp4 left by an earlier run stops the writer, and stays as it was.
    std::ofstream(dir / "video.mp4") << "earlier";
    EXPECT_EQ(creationError(valid(dir)), "platform: POSIX error 17 (File exists): " + (dir / "video.mp4").string());
    std::ifstream kept(dir / "video.mp4");
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "earlier");
}

TEST(Configuration, PresentationAudioOpensItsFileAfterTheWriter)
{
    TempDir dir;
    json configuration = valid(dir);
    configuration["presentationAudio"] = true;
    {
        auto recorder = recorder::Recorder::create(configuration);
        ASSERT_NE(recorder->wave(), nullptr);
        // 44 bytes is a WAV header with no samples after it.
        EXPECT_EQ(std::filesystem::file_size(dir / "presentation.wav"), 44u);
    }
    // The teardown discards the video and leaves the audio file as it was.
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
    EXPECT_EQ(std::filesystem::file_size(dir / "presentation.wav"), 44u);
}

TEST(Configuration, BitRateFollowsTheFrameSize)
{
    struct Case {
        std::int64_t width, height, bitRate;
    } cases[] = {
        {1920, 1080, 16'588'800}, {1280, 720, 7'372'800}, {640, 360, 2'000'000},
        {2560, 1440, 24'000'000}, {3840, 2160, 24'000'000},
    };
    // The rate is 8 bits per pixel, held between 2,000,000 and 24,000,000: 1280x720 gives
    // 7,372,800, 640x360 gives 1,843,200 and is raised, 2560x1440 gives 29,491,200 and is cut.
    for (const auto& c : cases) {
        auto settings = recorder::videoSettings(c.width, c.height, 30);
        EXPECT_EQ(settings.averageBitRate, c.bitRate) << c.width;
        EXPECT_EQ(settings.maxKeyFrameInterval, 60);
    }
}

} // namespace
