/*
 * Drives a VideoWriter through its life: creation, input, start, frames, session end, finish or
 * cancel, and then reads the movie back with the probe and decode helpers. The small functions up
 * front build settings, start a writer, generate pictures and append them with a wait for room,
 * and the tests share them. Finishing reports only that the completion ran, so the tests check the
 * writer's status separately. Expected times are in microseconds or in ticks of the track's time
 * scale. Several tests loop over a table of cases, with a new temporary directory and writer for
 * each case.
 */
#include "media/encoding.h"
#include "media/platform_error.h"
#include "support/completion.h"
#include "support/errors.h"
#include "support/probe.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <sys/resource.h>

namespace {

using media::MediaTime;
using media::VideoSettings;
using media::VideoWriter;
using media::WriterStatus;
using testing_support::TempDir;

// The fourth value grows with the picture, eight per pixel, within fixed bounds: 64×48 gives
// 24,576 and is raised to 2,000,000, while 2160×3840 gives 66,355,200 and is cut to 24,000,000.
// The multiplication is done in 64 bits because width is widened first.
VideoSettings settingsFor(int width, int height, int fps)
{
    // The last value is the longest key frame interval, counted in frames: 60 at 30 fps. A movie
    // shorter than that may hold a single key frame.
    return {width, height, fps, std::clamp<std::int64_t>(std::int64_t{width} * height * 8, 2'000'000, 24'000'000),
            2 * fps};
}

// Checks use EXPECT because a function that returns a value can't use ASSERT. A writer that failed
// to start is therefore still returned, with the failure recorded, and the caller's first append
// then reports false.
std::unique_ptr<VideoWriter> startedWriter(const std::filesystem::path& url, const VideoSettings& settings)
{
    auto writer = media::makeVideoWriter(url);
    EXPECT_TRUE(writer->canAddInput(settings));
    writer->addInput(settings);
    EXPECT_TRUE(writer->startWriting()) << writer->error().value_or("");
    return writer;
}

// Waits for room the way the recorder does; false once the writer stops writing.
bool waitUntilReady(const VideoWriter& writer)
{
    // Polls rather than blocks. The status has to be looked at inside the loop: a failed or
    // cancelled writer is never ready again, so waiting on readiness alone would not end.
    while (!writer.isReadyForMoreMediaData()) {
        if (writer.status() != WriterStatus::writing)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Draws the picture into memory from the writer's own pool and hands it over by move, so the
// buffer is not usable here afterwards. False means that the writer stopped, gave no buffer or
// refused the frame; callers read error() for the reason.
bool appendSlide(VideoWriter& writer, media::RenderContext& render, const std::vector<std::uint8_t>& rgba,
                 std::uint64_t micros)
{
    if (!waitUntilReady(writer))
        return false;
    media::PixelBuffer buffer = writer.pixelBufferPool()->createPixelBuffer();
    if (!buffer)
        return false;
    render.render(rgba.data(), buffer);
    return writer.append(std::move(buffer), micros);
}

// Finishes and waits for the completion; true when it ran exactly once, off this thread.
bool finish(VideoWriter& writer)
{
    // True says nothing about success. Failed, cancelled and never started writers run their
    // completion too, so callers follow this with a check of status().
    return testing_support::completesOnceElsewhere(
        [&](std::function<void()> done) { writer.finishWriting(std::move(done)); });
}

// A picture that moves from frame to frame, so every frame carries new content.
std::vector<std::uint8_t> movingBars(int width, int height, int step)
{
    // Four bytes per pixel, rows packed without padding. Widening to size_t before multiplying
    // keeps the size and the index below out of int arithmetic.
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            // Red bars eight pixels wide alternate between 20 and 220 and move three pixels to the
            // left per step: at x = 0, step 0 gives 0 / 8 = 0, so 20, and step 3 gives 9 / 8 = 1,
            // so 220.
            p[0] = std::uint8_t(((x + 3 * step) / 8 % 2) * 200 + 20);
            // Green depends on the row alone and stays the same from step to step, while blue
            // wraps at 256 and shifts by five per step. So two neighbouring steps differ even
            // where the red bars agree.
            p[1] = std::uint8_t((y * 255) / height);
            p[2] = std::uint8_t((x * 7 + y * 3 + step * 5) & 0xff);
            p[3] = 255;
        }
    return rgba;
}

// The generator is taken by reference so that it advances from call to call: each picture differs
// from the one before, while a fixed seed at the caller gives the same sequence on every run.
std::vector<std::uint8_t> noise(int width, int height, std::mt19937& random)
{
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (auto& byte : rgba)
        byte = std::uint8_t(random());
    return rgba;
}

// ffprobe writes some numbers in its JSON as strings and others as plain numbers; both forms are
// accepted. A null value makes get throw, which fails the test instead of passing as zero.
std::int64_t number(const nlohmann::json& value)
{
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

// One movie of the timestamp test. The frame times come from the first time and the shared gap
// list, so a case sets only where the movie starts and how many gaps it uses.
struct TimingCase {
    const char* name;
    int fps;
    // In µs. A value above zero must come back as an empty edit at the start of the track, not as
    // frames moved to zero.
    std::uint64_t first;
    int frames;
    std::int64_t timescale; // of the track
};

// Reads the times back as track ticks rather than as seconds, so an error of a single tick shows.
TEST(VideoWriter, MovieKeepsEveryTimestampAndEndsAtTheSessionEnd)
{
    // Irregular gaps, from 1 µs to a long still, as slides arrive.
    const std::uint64_t gaps[] = {33'333, 1, 100'000, 16'667, 250'000, 10, 66'667, 33'334, 1'000'000};
    // The time scale expected for each rate is the least common multiple of a million and the
    // rate, as long as a 30 s sample fits in 31 bits: 59,000,000 × 30 is 1.77 billion and fits,
    // 73,000,000 × 30 is 2.19 billion and does not.
    const TimingCase cases[] = {
        // lcm(1e6, 30) ticks a second: every timestamp and the end are whole ticks.
        {"30 fps, first frame at 40 ms", 30, 40'000, 90, 3'000'000},
        {"25 fps, first frame at zero", 25, 0, 60, 1'000'000},
        // lcm(1e6, 7): the end (a seventh of a second after a µs) is exact too.
        {"7 fps, first frame at 1 s", 7, 1'000'000, 30, 7'000'000},
        {"59 fps, first frame at 5 ms", 59, 5'000, 30, 59'000'000},
        // lcm(1e6, 73) would let a 30 s sample overflow 31 bits: µs ticks, the end rounded up.
        {"73 fps, first frame at zero", 73, 0, 30, 1'000'000},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int width = 64, height = 48;
        auto writer = startedWriter(dir / "video.mp4", settingsFor(width, height, c.fps));
        auto render = media::makeRenderContext(width, height);
        std::vector<std::uint64_t> times;
        std::uint64_t t = c.first;
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_TRUE(appendSlide(*writer, *render, movingBars(width, height, i), t)) << writer->error().value_or("");
            times.push_back(t);
            // Nine gaps add up to 1,500,012 µs. In the first case 90 frames go through the list
            // ten times without the final gap, so the last frame lies at 40,000 + 15,000,120 −
            // 1,000,000 = 14,040,120 µs.
            t += gaps[i % std::size(gaps)];
        }
        // The last frame lasts one nominal frame. The sum is kept as a fraction because 1/30 s is
        // not a whole number of µs; rounding here would hide whether the writer's own end is
        // exact.
        const MediaTime end = media::add(MediaTime::micros(times.back()), MediaTime{1, c.fps});
        writer->endSession(end);
        ASSERT_TRUE(finish(*writer));
        ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");

        const auto movie = dir / "video.mp4";
        const auto info = testing_support::probe(
            movie, "-select_streams v:0 -show_entries frame=pts,key_frame:stream:format");
        ASSERT_EQ(info["streams"].size(), 1u);
        const auto& stream = info["streams"][0];
        EXPECT_EQ(stream["codec_name"], "h264");
        EXPECT_EQ(stream["profile"], "High");
        EXPECT_EQ(stream["width"], width);
        EXPECT_EQ(stream["height"], height);
        EXPECT_EQ(stream["pix_fmt"], "yuv420p");
        EXPECT_EQ(stream["color_range"], "tv");
        EXPECT_EQ(stream["color_space"], "bt709");
        EXPECT_EQ(stream["color_transfer"], "bt709");
        EXPECT_EQ(stream["color_primaries"], "bt709");
        // The frames come at irregular times: the stream's own timing information must not
        // claim a fixed frame rate (x264's constant-rate mode would write one).
        const std::string headers = testing_support::capture("ffmpeg -v trace -i '" + movie.string() +
                                                             "' -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1");
        // trace_headers prints the fields of the H.264 headers, and the command sends standard
        // error into the captured text, where ffmpeg logs them. The ASSERT on the search comes
        // first because the captured group is meaningful only after a match.
        std::smatch fixedRate;
        ASSERT_TRUE(std::regex_search(headers, fixedRate, std::regex(R"(fixed_frame_rate_flag\s+\d+ = (\d+))")));
        EXPECT_EQ(fixedRate[1], "0");

        const std::int64_t scale = c.timescale;
        // Rounds up to a whole tick. At 30 fps the end is 14,040,120 × 3 + 100,000 = 42,220,360
        // ticks with nothing to round. At 73 fps the last frame is at 4,533,370 µs and 1/73 s adds
        // 13,698.63, so the end is 4,547,069.
        const std::int64_t endTicks = (end.value * scale + end.timescale - 1) / end.timescale;
        // The division has no remainder because every time scale in the table is a multiple of a
        // million: 40,000 µs at 3,000,000 ticks a second is 40,000 × 3 = 120,000.
        const std::int64_t firstTicks = std::int64_t(c.first) * (scale / 1'000'000);
        EXPECT_EQ(stream["time_base"], "1/" + std::to_string(scale));
        // The track starts with an empty edit up to the first frame and ends exactly at the end.
        EXPECT_EQ(number(stream["start_pts"]), firstTicks);
        // The stream's duration is compared without the empty edit, so the first frame's time has
        // to be added to reach the end of the movie.
        EXPECT_EQ(number(stream["duration_ts"]) + firstTicks, endTicks);
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), end.seconds(), 1e-6);

        const auto& frames = info["frames"];
        // The counts can be equal because the longest gap is one second. A picture held for more
        // than ten seconds would be written again and add frames.
        ASSERT_EQ(frames.size(), times.size());
        // Starting at −1 makes the distance to frame 0 equal 1, so the first key frame passes the
        // check like the others.
        int lastKey = -1;
        for (std::size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(number(frames[i]["pts"]), std::int64_t(times[i]) * (scale / 1'000'000));
            if (frames[i]["key_frame"] == 1) {
                EXPECT_LE(int(i) - lastKey, 2 * c.fps);
                lastKey = int(i);
            }
        }
        EXPECT_EQ(frames[0]["key_frame"], 1);
        // The loop measures only from key frame to key frame; this covers the stretch after the
        // last one.
        EXPECT_LE(int(times.size()) - lastKey, 2 * c.fps);
    }
}

// Every frame a scene cut (noise, then grey): x264 makes I pictures of most, IDR pictures of
// few. The movie's sync samples are the IDR pictures, as MP4 requires for H.264, not every I
// picture.
TEST(VideoWriter, OnlyIdrPicturesAreSyncSamples)
{
    TempDir dir;
    const int width = 64, height = 48, fps = 30;
    auto writer = startedWriter(dir / "video.mp4", settingsFor(width, height, fps));
    auto render = media::makeRenderContext(width, height);
    std::mt19937 random(7);
    // Grey between noise pictures makes each frame unlike its neighbour. All four bytes are 128,
    // the alpha included.
    const std::vector<std::uint8_t> grey(std::size_t(width) * height * 4, 128);
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(appendSlide(*writer, *render, i % 2 ? grey : noise(width, height, random), i * 33'333u))
            << writer->error().value_or("");
    ASSERT_TRUE(finish(*writer));
    ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");

    const auto info = testing_support::probe(dir / "video.mp4", "-select_streams v:0 -show_entries frame=key_frame,pict_type");
    // Sample numbers in an MP4 sync table start at 1, so frame 0 is stored as 1, to match what
    // syncSamples returns.
    std::vector<std::uint32_t> idr;
    int intra = 0;
    for (std::size_t i = 0; i < info["frames"].size(); ++i) {
        if (info["frames"][i]["key_frame"] == 1)
            idr.push_back(std::uint32_t(i + 1));
        intra += info["frames"][i]["pict_type"] == "I";
    }
    ASSERT_GT(intra, int(idr.size())) << "the stream needs I pictures that are not IDR";
    EXPECT_EQ(testing_support::syncSamples(dir / "video.mp4"), idr);
}

// The shown list holds the appended times plus the repeats expected between them and before the
// end.
struct StillCase {
    const char* name;
    int fps;
    std::vector<std::uint64_t> appended; // µs, each a new picture
    std::uint64_t end;                   // µs
    std::vector<std::int64_t> shown;     // µs of every frame in the movie
};

// Mean absolute difference per byte, from 0 to 255. Pictures of unequal size, or empty ones, count
// as 255, the largest possible value, so a frame that failed to decode can't pass as close to
// another.
double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// A picture held longer than ten seconds is written again every ten seconds, so that no MP4
// sample nears its 32-bit duration (715 s at 30 fps): a slide shown for a quarter of an hour,
// or a long pause, must not end the recording.
TEST(VideoWriter, ALongStillIsWrittenAgainEveryTenSeconds)
{
    // A repeat falls every 10 s after a picture, but only strictly before the next picture or the
    // end. From 0 to 25 s that gives 10 s and 20 s; from 40 ms to an end at 21.04 s it gives 10.04
    // s and 20.04 s; at exactly 10 s the new picture takes the place of the repeat.
    const StillCase cases[] = {
        {"25 s between pictures", 30, {0, 25'000'000}, 25'033'334, {0, 10'000'000, 20'000'000, 25'000'000}},
        {"exactly 10 s: no repeat", 30, {0, 10'000'000}, 10'033'334, {0, 10'000'000}},
        {"the last picture held to a late end, µs time scale", 7, {40'000}, 21'040'000, {40'000, 10'040'000, 20'040'000}},
        {"just over 10 s", 30, {0, 10'000'001}, 10'033'334, {0, 10'000'000, 10'000'001}},
    };
    for (const StillCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto writer = startedWriter(dir / "video.mp4", settingsFor(64, 48, c.fps));
        auto render = media::makeRenderContext(64, 48);
        for (std::size_t i = 0; i < c.appended.size(); ++i)
            ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, int(i) * 7), c.appended[i]));
        writer->endSession(MediaTime::micros(c.end));
        ASSERT_TRUE(finish(*writer));
        ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");
        EXPECT_EQ(testing_support::framePresentationMicros(dir / "video.mp4"), c.shown);
        // Repeats count as encoded pictures too, so the total is that of the shown frames, not of
        // the appended ones.
        EXPECT_EQ(writer->picturesEncoded(), c.shown.size());
        const auto info = testing_support::probe(dir / "video.mp4", "-show_entries format=duration");
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), double(c.end) / 1e6, 1e-6);
    }

    // A repeat shows the held picture; the next picture replaces it.
    TempDir dir;
    // Frames 0, 1 and 2 of this movie are the first picture at 0, 10 and 20 s, and frame 3 is the
    // second picture at 25 s. The bounds leave room for lossy coding: below 2 for a repeat, above
    // 6 for the new picture.
    auto writer = startedWriter(dir / "video.mp4", settingsFor(64, 48, 30));
    auto render = media::makeRenderContext(64, 48);
    ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, 0), 0));
    ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, 20), 25'000'000));
    writer->endSession(MediaTime::micros(25'033'334));
    ASSERT_TRUE(finish(*writer));
    const auto held = testing_support::decodedFrame(dir / "video.mp4", 0);
    EXPECT_LT(meanDifference(testing_support::decodedFrame(dir / "video.mp4", 1), held), 2.0);
    EXPECT_LT(meanDifference(testing_support::decodedFrame(dir / "video.mp4", 2), held), 2.0);
    EXPECT_GT(meanDifference(testing_support::decodedFrame(dir / "video.mp4", 3), held), 6.0);
}

// The still that used to end a recording: over 715 s at 30 fps, between two pictures.
TEST(VideoWriter, AQuarterHourStillKeepsTheRecording)
{
    TempDir dir;
    auto writer = startedWriter(dir / "video.mp4", settingsFor(64, 48, 30));
    auto render = media::makeRenderContext(64, 48);
    // Exactly 900 s after the second picture. At 3,000,000 ticks a second that is 2.7 billion
    // ticks, more than a signed 32-bit value holds.
    const std::uint64_t last = 80'000 + 900'000'000;
    ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, 0), 40'000));
    ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, 1), 80'000));
    ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, 2), last));
    writer->endSession(media::add(MediaTime::micros(last), MediaTime{1, 30}));
    ASSERT_TRUE(finish(*writer));
    ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");
    const auto shown = testing_support::framePresentationMicros(dir / "video.mp4");
    // Two pictures at the start, 89 repeats and the last picture. The repeats run from 10.08 s to
    // 890.08 s; the ninetieth would fall at 900.08 s, where the last picture itself stands, so it
    // is not written.
    ASSERT_EQ(shown.size(), 2u + 89 + 1);
    EXPECT_EQ(shown[2], 10'080'000);
    EXPECT_EQ(shown[90], 890'080'000);
    EXPECT_EQ(shown.back(), std::int64_t(last));
}

// The list of analysis levels is one longer than the list of restarts: the first encoder starts
// with the movie, and each restart adds one more.
struct BudgetCase {
    const char* name;
    const char* budget;          // PELLORI_ENCODER_CPU_BUDGET, or none
    std::vector<int> subme;      // of each encoder, in order
    std::vector<int> restartsAt; // frames where a new encoder starts (key frames)
};

// A machine too slow for its preset: over each two seconds of the recording (after the first
// two) the writer weighs the CPU time a second of recording took, and above its budget restarts
// x264 one step faster (veryfast, superfast, superfast with less analysis), keeping the track's
// parameter sets. The movie keeps every timestamp and its end; each restart is a key frame.
TEST(VideoWriter, AWriterOverItsCpuBudgetStepsToFasterSettingsAndKeepsEveryTimestamp)
{
    // The stretch from 2 s to 4 s is the first one weighed, so the first restart is at frame 4 ×
    // 30 = 120 and the next at 180. A third would come at 8 s, where the 240 frames have already
    // ended.
    const BudgetCase cases[] = {
        {"over any budget: two steps, at 4 s and 6 s", "0.000001", {2, 1, 0}, {120, 180}},
        {"no budget", "off", {2}, {}},
        {"the default budget, a small picture", nullptr, {2}, {}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable belongs to the whole process. The case without a budget has to remove it,
        // or a value from the environment would be tested in place of the default.
        if (c.budget)
            ::setenv("PELLORI_ENCODER_CPU_BUDGET", c.budget, 1);
        else
            ::unsetenv("PELLORI_ENCODER_CPU_BUDGET");
        TempDir dir;
        const int width = 160, height = 96, fps = 30, frames = 8 * fps;
        // Key frames only where the writer restarts (the interval is longer than the movie).
        VideoSettings settings = settingsFor(width, height, fps);
        // 300 frames against the movie's 240, so a key frame after the first one can come only
        // from a restart.
        settings.maxKeyFrameInterval = 10 * fps;
        // The variable is set only around the writer's creation and start and removed before the
        // first frame. The restarts expected later therefore rely on the writer having read it by
        // then.
        auto writer = startedWriter(dir / "video.mp4", settings);
        ::unsetenv("PELLORI_ENCODER_CPU_BUDGET");
        auto render = media::makeRenderContext(width, height);
        std::vector<std::int64_t> times;
        for (int i = 0; i < frames; ++i) {
            // Truncated to whole µs from the frame number, not added up, so errors don't build up:
            // frame 1 is at 33,333 and frame 120 at exactly 4,000,000.
            times.push_back(std::int64_t(i) * 1'000'000 / fps);
            // Even steps: the bars' edges on even columns, where 4:2:0 chroma keeps them.
            ASSERT_TRUE(appendSlide(*writer, *render, movingBars(width, height, 2 * i), std::uint64_t(times.back())))
                << writer->error().value_or("");
        }
        const MediaTime end = media::add(MediaTime::micros(std::uint64_t(times.back())), MediaTime{1, fps});
        writer->endSession(end);
        ASSERT_TRUE(finish(*writer));
        ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");

        const auto movie = dir / "video.mp4";
        EXPECT_EQ(testing_support::framePresentationMicros(movie), times);
        EXPECT_EQ(testing_support::x264Subme(movie), c.subme);
        const auto info = testing_support::probe(movie, "-select_streams v:0 -show_entries frame=key_frame:format=duration");
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), end.seconds(), 1e-6);
        std::vector<int> keys;
        // Starts at 1 because the first frame is a key frame in any case and marks no restart.
        for (std::size_t i = 1; i < info["frames"].size(); ++i)
            if (info["frames"][i]["key_frame"] == 1)
                keys.push_back(int(i));
        EXPECT_EQ(keys, c.restartsAt);
        // The pictures around the restarts decode to what was sent, each nearer its own picture
        // than the one after it.
        auto sentRgb = [&](int step) {
            // decodedFrame gives three bytes per pixel, so the fourth byte of each sent pixel is
            // dropped before the two are compared.
            const auto rgba = movingBars(width, height, step);
            std::vector<std::uint8_t> rgb;
            for (std::size_t p = 0; p < rgba.size(); p += 4)
                rgb.insert(rgb.end(), rgba.begin() + std::ptrdiff_t(p), rgba.begin() + std::ptrdiff_t(p) + 3);
            return rgb;
        };
        // The frame before each restart, the restart itself and the one after it. A picture lost,
        // doubled or swapped where one encoder hands over to the next would appear here.
        for (int i : {119, 120, 121, 179, 180, 181}) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const auto decoded = testing_support::decodedFrame(movie, i);
            // Frame i was sent with step 2i and the following frame with 2i + 2. Asking for a
            // distance three times smaller to its own picture catches a shift by one frame, which
            // a fixed bound alone could miss.
            const double own = meanDifference(decoded, sentRgb(2 * i)), next = meanDifference(decoded, sentRgb(2 * i + 2));
            EXPECT_LT(own, 6.0);
            EXPECT_LT(own * 3, next);
        }
    }
}

struct Colour {
    const char* name;
    std::uint8_t r, g, b;
};

// Checks the colour conversion both ways, from RGBA to limited-range BT.709 and back, with one
// flat picture per frame, so that compression adds little error of its own.
TEST(VideoWriter, SolidSlidesDecodeToTheirColours)
{
    const Colour colours[] = {
        {"red", 255, 0, 0},   {"green", 0, 255, 0},       {"blue", 0, 0, 255},  {"grey", 128, 128, 128},
        {"white", 255, 255, 255}, {"black", 0, 0, 0}, {"mid", 200, 120, 40}, {"teal", 30, 160, 170},
    };
    TempDir dir;
    const int width = 64, height = 48;
    auto writer = startedWriter(dir / "video.mp4", settingsFor(width, height, 10));
    auto render = media::makeRenderContext(width, height);
    std::uint64_t t = 0;
    for (const Colour& c : colours) {
        ASSERT_TRUE(appendSlide(*writer, *render, testing_support::solidFrame(width, height, c.r, c.g, c.b), t));
        t += 100'000;
    }
    // The loop has already moved t past the last slide, so one step is taken back: eight slides
    // end with one at 700,000 µs, and the session ends at 800,000.
    writer->endSession(media::add(MediaTime::micros(t - 100'000), MediaTime{1, 10}));
    ASSERT_TRUE(finish(*writer));
    ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");

    for (std::size_t i = 0; i < std::size(colours); ++i) {
        const Colour& c = colours[i];
        SCOPED_TRACE(c.name);
        const auto rgb = testing_support::decodedFrame(dir / "video.mp4", int(i));
        ASSERT_EQ(rgb.size(), std::size_t(width) * height * 3);
        // The centre pixel, away from the picture's edges: (24 × 64 + 32) × 3 = 4,704 for a 64×48
        // picture.
        const std::size_t centre = (std::size_t(height / 2) * width + width / 2) * 3;
        // A tolerance of 3 covers rounding in the 8-bit conversion and in the lossy coding.
        EXPECT_NEAR(rgb[centre], c.r, 3);
        EXPECT_NEAR(rgb[centre + 1], c.g, 3);
        EXPECT_NEAR(rgb[centre + 2], c.b, 3);
    }
}

TEST(VideoWriter, NeverWritesOverAnExistingFile)
{
    TempDir dir;
    const auto file = dir / "video.mp4";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a writer is made for the same path.
    std::ofstream(file) << "keep";
    std::filesystem::create_directory(dir / "folder");
    // A directory with the wanted name counts as taken too and gives the same error as a file.
    for (const auto& taken : {file, dir / "folder"}) {
        SCOPED_TRACE(taken.string());
        const auto error = testing_support::platformErrorOf([&] { media::makeVideoWriter(taken); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "POSIX error 17 (File exists): " + taken.string());
    }

    // A file that appears between the writer's creation and its start is left alone too.
    const auto late = dir / "late.mp4";
    auto writer = media::makeVideoWriter(late);
    writer->addInput(settingsFor(64, 48, 30));
    std::ofstream(late) << "keep";
    EXPECT_FALSE(writer->startWriting());
    EXPECT_EQ(writer->status(), WriterStatus::failed);
    EXPECT_EQ(writer->error(), "POSIX error 17 (File exists): " + late.string());
    // Destroying the writer normally deletes its partial file. Here the start failed on a file
    // that the writer did not create, so the reset must leave it alone; the contents are read only
    // after it.
    writer.reset();
    for (const auto& kept : {file, late}) {
        std::ifstream in(kept);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "keep");
    }
}

TEST(VideoWriter, CancellingOrDroppingAWritingWriterDeletesThePartialFile)
{
    // Both ways of giving up a recording must end the same way, so one body runs twice, and the
    // checks that need a live writer stay inside the cancel branch.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelWriting" : "destructor");
        TempDir dir;
        const auto url = dir / "video.mp4";
        auto writer = startedWriter(url, settingsFor(64, 48, 30));
        auto render = media::makeRenderContext(64, 48);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(appendSlide(*writer, *render, movingBars(64, 48, i), 40'000 + i * 33'333u));
        EXPECT_TRUE(std::filesystem::exists(url));
        if (cancel) {
            writer->cancelWriting();
            EXPECT_EQ(writer->status(), WriterStatus::cancelled);
            EXPECT_FALSE(writer->isReadyForMoreMediaData());
            EXPECT_EQ(writer->pixelBufferPool(), nullptr);
            EXPECT_FALSE(std::filesystem::exists(url));
            // A finish after a cancel must still run its completion, or a caller waiting for it
            // would hang.
            EXPECT_TRUE(finish(*writer));
        }
        writer.reset();
        EXPECT_FALSE(std::filesystem::exists(url));
    }
}

// Times must strictly increase; an equal one is already refused. The refusal is final: the writer
// fails, gives out no more buffers and stays failed after finish. The −22 in the message is EINVAL
// negated, FFmpeg's form for system errors.
TEST(VideoWriter, ATimestampThatDoesNotAdvanceFailsTheWriter)
{
    TempDir dir;
    auto writer = startedWriter(dir / "video.mp4", settingsFor(64, 48, 30));
    auto render = media::makeRenderContext(64, 48);
    const auto slide = testing_support::solidFrame(64, 48, 10, 20, 30);
    ASSERT_TRUE(appendSlide(*writer, *render, slide, 1000));
    EXPECT_FALSE(appendSlide(*writer, *render, slide, 1000));
    EXPECT_EQ(writer->status(), WriterStatus::failed);
    EXPECT_EQ(writer->error(), "FFmpeg error -22 (not after the previous frame): frame timestamp 1000");
    EXPECT_FALSE(writer->isReadyForMoreMediaData());
    EXPECT_EQ(writer->pixelBufferPool(), nullptr);
    EXPECT_TRUE(finish(*writer));
    EXPECT_EQ(writer->status(), WriterStatus::failed);
}

// Writes noise into a file that may not grow past 200 kB until the writer refuses a frame;
// reports the writer's error on standard error.
[[noreturn]] void writeIntoAFileSizeLimit(const std::filesystem::path& url)
{
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with EFBIG, the 27 in the expected message, and the writer
    // can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200'000, 200'000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int width = 320, height = 240;
    auto writer = startedWriter(url, settingsFor(width, height, 30));
    auto render = media::makeRenderContext(width, height);
    std::mt19937 random(7);
    bool refused = false;
    // The write fails on another thread, so the refusal may come some frames after the limit was
    // reached. The bound of 2,000 frames ends the loop if no refusal comes, and the exit code then
    // reports failure.
    for (int i = 0; i < 2000 && !refused; ++i)
        refused = !appendSlide(*writer, *render, noise(width, height, random), i * 33'333u);
    const bool completed = finish(*writer);
    std::fprintf(stderr, "%s\n", writer->error().value_or("no error").c_str());
    // _Exit skips destructors and exit handlers, so the code passed here is the whole result: 0
    // only if a frame was refused, the completion ran once and the status is failed.
    std::_Exit(refused && completed && writer->status() == WriterStatus::failed ? 0 : 1);
}

// EXPECT_EXIT runs the function in a child process, so the size limit and the ignored signal don't
// reach the other tests. It checks the exit code and matches the pattern against the child's
// standard error.
TEST(VideoWriterDeathTest, AWriteFailureOnTheEncoderThreadFailsTheWriterAndRefusesFrames)
{
    TempDir dir;
    EXPECT_EXIT(writeIntoAFileSizeLimit(dir / "video.mp4"), testing::ExitedWithCode(0),
                "FFmpeg error -27 \\(File too large\\): .*video.mp4");
}

TEST(VideoWriter, PoolRecyclesFrameMemoryAndReadinessFollowsTheStatus)
{
    TempDir dir;
    auto writer = media::makeVideoWriter(dir / "video.mp4");
    EXPECT_EQ(writer->status(), WriterStatus::unknown);
    EXPECT_FALSE(writer->isReadyForMoreMediaData());
    EXPECT_EQ(writer->pixelBufferPool(), nullptr);
    // A picture 2,162 rows high at 3,840 wide is refused, and so is an odd width, while the
    // portrait form 2160×3840 is accepted.
    EXPECT_FALSE(writer->canAddInput(settingsFor(3840, 2162, 30)));
    EXPECT_FALSE(writer->canAddInput(settingsFor(17, 48, 30)));
    EXPECT_TRUE(writer->canAddInput(settingsFor(2160, 3840, 60)));
    writer->addInput(settingsFor(64, 48, 30));
    ASSERT_TRUE(writer->startWriting());
    EXPECT_TRUE(writer->isReadyForMoreMediaData());

    media::PixelBufferPool* pool = writer->pixelBufferPool();
    ASSERT_NE(pool, nullptr);
    const std::uint8_t* first;
    {
        media::PixelBuffer a = pool->createPixelBuffer();
        media::PixelBuffer b = pool->createPixelBuffer();
        ASSERT_TRUE(a && b);
        EXPECT_NE(a.plane(0), b.plane(0));
        // Rows may be padded, so these are lower bounds: 64 bytes of luma, and 32 for a chroma row
        // at half the width.
        EXPECT_GE(a.bytesPerRow(0), 64);
        EXPECT_GE(a.bytesPerRow(1), 32);
        // Kept only as an address to compare; the memory goes back to the pool at the end of this
        // block and is not read through this pointer.
        first = a.plane(0);
    }
    // Released memory is handed out again rather than allocated anew.
    media::PixelBuffer again = pool->createPixelBuffer();
    // Two buffers are drawn because the pool may hand the released ones out in either order; one
    // of them must have the first address.
    media::PixelBuffer other = pool->createPixelBuffer();
    EXPECT_TRUE(again.plane(0) == first || other.plane(0) == first);

    auto render = media::makeRenderContext(64, 48);
    render->render(testing_support::solidFrame(64, 48, 1, 2, 3).data(), again);
    EXPECT_TRUE(writer->append(std::move(again), 0));
    // The append takes over the buffer and leaves the caller's handle empty, so the frame can't be
    // drawn into while the writer holds it.
    EXPECT_FALSE(again);
    writer->endSession(MediaTime{1, 30});
    ASSERT_TRUE(finish(*writer));
    EXPECT_EQ(writer->status(), WriterStatus::completed);
    EXPECT_FALSE(writer->isReadyForMoreMediaData());
    EXPECT_EQ(writer->pixelBufferPool(), nullptr);
    // This buffer was handed out while the writer was still writing. Holding one doesn't give the
    // right to append: the status decides.
    EXPECT_FALSE(writer->append(std::move(other), 100'000));
    // Once completed, cancelling keeps the movie.
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), WriterStatus::completed);
    EXPECT_TRUE(std::filesystem::exists(dir / "video.mp4"));
}

// Finishing without a start leaves the status at unknown and creates no file, but the completion
// still runs, so callers can wait for it without knowing how far the writer got.
TEST(VideoWriter, FinishingAWriterThatNeverStartedStillCompletes)
{
    TempDir dir;
    auto writer = media::makeVideoWriter(dir / "video.mp4");
    EXPECT_TRUE(finish(*writer));
    EXPECT_EQ(writer->status(), WriterStatus::unknown);
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
}

} // namespace
