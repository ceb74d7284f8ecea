// The video writer's file while it is written, and what a recovery reads of it when the
// writing stopped anywhere: every whole fragment, never a crash.

#include "media/encoding.h"
#include "media/video_recovery.h"
#include "support/completion.h"
#include "support/probe.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace {

using media::MediaTime;
using media::WriterStatus;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr int kFps = 30;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A reader over the first `size` bytes of `bytes`.
media::ReadAt memory(const std::vector<std::uint8_t>& bytes, std::uint64_t size)
{
    return [&bytes, size](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        if (offset >= size)
            return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - offset));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
        return n;
    };
}

std::int64_t micros(MediaTime time) { return time.value * 1'000'000 / time.timescale; }

struct Written {
    std::vector<std::uint64_t> times; // µs of every frame appended
    std::uint64_t end = 0;            // µs
};

// A 64×48 recording of `count` changing frames from 40 ms, a key frame every `keyInterval`,
// whose writer is left writing (`finish` false) or finished as fragments.
std::unique_ptr<media::VideoWriter> writeFrames(const std::filesystem::path& url, int count, int keyInterval,
                                                Written& written, std::chrono::milliseconds pauseAfter = 0ms)
{
    auto writer = media::makeVideoWriter(url);
    writer->addInput({64, 48, kFps, 2'000'000, keyInterval});
    EXPECT_TRUE(writer->startWriting());
    auto render = media::makeRenderContext(64, 48);
    for (int i = 0; i < count; ++i) {
        while (!writer->isReadyForMoreMediaData())
            std::this_thread::sleep_for(1ms);
        media::PixelBuffer buffer = writer->pixelBufferPool()->createPixelBuffer();
        render->render(testing_support::solidFrame(64, 48, std::uint8_t(i * 40), std::uint8_t(255 - i * 20), 90).data(),
                       buffer);
        const std::uint64_t at = 40'000 + static_cast<std::uint64_t>(i) * 33'333 + (i % 4) * 17;
        EXPECT_TRUE(writer->append(std::move(buffer), at));
        written.times.push_back(at);
        if (pauseAfter.count() > 0 && i % 10 == 9)
            std::this_thread::sleep_for(pauseAfter);
    }
    written.end = written.times.back() + 33'334;
    return writer;
}

void finishFragments(media::VideoWriter& writer, std::uint64_t end)
{
    writer.endSession(MediaTime::micros(end));
    EXPECT_TRUE(testing_support::completesOnceElsewhere(
        [&](std::function<void()> done) { writer.finishFragments(std::move(done)); }));
    EXPECT_EQ(writer.status(), WriterStatus::completed);
}

// Runs of packets that lie back to back in the file: the fragments, as a demuxer sees them.
std::vector<std::pair<std::uint64_t, int>> fragmentEnds(const std::filesystem::path& movie)
{
    const auto info = testing_support::probe(movie, "-show_entries packet=pos,size");
    std::vector<std::pair<std::uint64_t, int>> ends; // (end offset, frames up to it)
    std::uint64_t last = 0;
    int frames = 0;
    for (const auto& packet : info["packets"]) {
        const auto pos = std::stoull(packet["pos"].get<std::string>());
        const auto size = std::stoull(packet["size"].get<std::string>());
        if (frames > 0 && pos != last)
            ends.push_back({last, frames});
        last = pos + size;
        ++frames;
    }
    ends.push_back({last, frames});
    return ends;
}

// Cut anywhere, the file gives exactly the frames of its fragments that end before the cut,
// and their end is the timestamp of the first frame not recovered.
TEST(VideoRecovery, ACutFileGivesEveryWholeFragment)
{
    TempDir dir;
    Written written;
    auto writer = writeFrames(dir / "video.mp4", 40, 5, written);
    finishFragments(*writer, written.end);
    const auto bytes = readFile(dir / "video.mp4");
    const auto ends = fragmentEnds(dir / "video.mp4");
    ASSERT_GE(ends.size(), 8u);
    ASSERT_EQ(ends.back().second, 40);

    auto expectedFrames = [&](std::uint64_t cut) {
        int frames = 0;
        for (const auto& [end, upTo] : ends)
            if (end <= cut)
                frames = upTo;
        return frames;
    };
    std::vector<std::uint64_t> cuts = {0, 8, 100, bytes.size() - 1, bytes.size()};
    for (const auto& [end, upTo] : ends)
        for (std::uint64_t cut : {end - 1, end, end + 1})
            if (cut <= bytes.size())
                cuts.push_back(cut);
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i)
        cuts.push_back(random() % (bytes.size() + 1));

    for (std::uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const auto found = media::recoverableVideo(memory(bytes, cut), cut);
        const int frames = expectedFrames(cut);
        if (frames == 0) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->finished);
        EXPECT_EQ(found->frames, std::uint64_t(frames));
        EXPECT_LE(found->wholeBytes, cut);
        const std::uint64_t end = frames == 40 ? written.end : written.times[std::size_t(frames)];
        EXPECT_EQ(micros(found->end), std::int64_t(end));
    }
}

// While the writer writes, the file is fragments that a recovery reads; a pause of the
// sender brings even the pictures the encoder held into the file. The finish leaves a plain
// MP4 whose frames keep their timestamps.
TEST(VideoRecovery, TheFileIsReadableWhileWrittenAndPlainOnceFinished)
{
    TempDir dir;
    Written written;
    auto writer = writeFrames(dir / "video.mp4", 30, 60, written, 700ms);
    // Within a generous bound of the sender's pause, everything sent is in the file.
    std::optional<media::RecoverableVideo> found;
    for (int i = 0; i < 100 && (!found || found->frames < 30); ++i) {
        std::this_thread::sleep_for(50ms);
        found = media::recoverableVideo(dir / "video.mp4");
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->frames, 30u);
    // The last picture's length is not known yet: it lasts as long as the others do on average.
    EXPECT_EQ(micros(found->end), std::int64_t(written.times.back() + 33'333));

    writer->endSession(MediaTime::micros(written.end));
    ASSERT_TRUE(testing_support::completesOnceElsewhere(
        [&](std::function<void()> done) { writer->finishWriting(std::move(done)); }));
    ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->error().value_or("");
    const auto boxes = testing_support::topLevelBoxes(dir / "video.mp4");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    std::vector<std::int64_t> expected(written.times.begin(), written.times.end());
    EXPECT_EQ(testing_support::framePresentationMicros(dir / "video.mp4"), expected);
    const auto info = testing_support::probe(dir / "video.mp4");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), double(written.end) / 1e6, 1e-6);
    // Each pause restarted the encoder on a key frame: a plain file with no leftover beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    const auto finished = media::recoverableVideo(dir / "video.mp4");
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->finished);
}

// Bytes changed anywhere: the reader answers or refuses, and what it answers stays inside
// the file.
TEST(VideoRecovery, DamagedFilesAreReadSafely)
{
    TempDir dir;
    Written written;
    auto writer = writeFrames(dir / "video.mp4", 20, 5, written);
    finishFragments(*writer, written.end);
    const auto original = readFile(dir / "video.mp4");
    std::mt19937 random(5);
    for (int i = 0; i < 3000; ++i) {
        auto bytes = original;
        const int changes = 1 + int(random() % 8);
        for (int k = 0; k < changes; ++k) {
            // Most changes go to the index and fragment headers, where the reader looks.
            const std::size_t at = random() % 4 ? random() % std::min<std::size_t>(bytes.size(), 1'200) : random() % bytes.size();
            bytes[at] = random() % 3 ? std::uint8_t(random()) : std::uint8_t(0xFF);
        }
        const auto found = media::recoverableVideo(memory(bytes, bytes.size()), bytes.size());
        if (found) {
            EXPECT_LE(found->wholeBytes, bytes.size());
            // One sample per frame, or, where a note counts the frames of held pictures, one frame
            // per µs at most.
            EXPECT_LE(found->frames, std::max<double>(double(bytes.size()), found->end.seconds() * 1e6 + 1));
        }
    }
    // Box sizes that claim more than the file, or wrap around.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } crafted[] = {
        {"empty", {}},
        {"a box header cut short", {0, 0, 0, 24, 'f', 't'}},
        {"ftyp larger than the file", {0, 0, 1, 0, 'f', 't', 'y', 'p'}},
        {"64-bit size past the file", {0, 0, 0, 1, 'f', 't', 'y', 'p', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}},
        {"a size of zero runs to the end", {0, 0, 0, 0, 'f', 't', 'y', 'p', 0, 0, 0, 0}},
        {"moov before anything", {0, 0, 0, 8, 'm', 'o', 'o', 'v'}},
    };
    for (const auto& c : crafted)
        EXPECT_FALSE(media::recoverableVideo(memory(c.bytes, c.bytes.size()), c.bytes.size())) << c.name;
}

} // namespace
