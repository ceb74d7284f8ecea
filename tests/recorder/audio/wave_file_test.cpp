/*
 * Feeds hand-built audio blocks to recorder::WaveFile and compares the bytes it leaves on disk
 * with frames worked out independently. A block is a rate, a channel count and 32-bit float
 * samples, all little-endian; it is appended at a timestamp in microseconds and comes out as 48
 * kHz 16-bit stereo behind a 44-byte header area. Tests that resample call finish before they
 * count frames, because the converter holds the last ones back until its run ends. Positions that
 * would need hours of audio are reached by setting the sample counter through WaveFileTestAccess,
 * so in those tests the counter and the file's size deliberately disagree.
 */
#include "recorder/audio/wave_file.h"

#include "recorder/audio/audio_timeline.h"

#include "media/platform_error.h"
#include "recorder/control/codec.h"
#include "recorder/control/recording_error.h"
#include "support/audio_access.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace recorder {

namespace {

namespace fs = std::filesystem;

// One output frame as the file stores it, so that expectations can be written as sample values
// instead of bytes.
struct Frame {
    std::int16_t left;
    std::int16_t right;
    bool operator==(const Frame&) const = default;
};

// Found by argument-dependent lookup when an assertion fails: without it GoogleTest would dump the
// struct's raw bytes instead of the two sample values.
std::ostream& operator<<(std::ostream& out, const Frame& frame)
{
    return out << "(" << frame.left << ", " << frame.right << ")";
}

// Appends the low byte first whatever the host's byte order: 48,000 (0xBB80) becomes 80 BB 00 00.
// Block headers, samples and the expected WAV header all go through here.
void put32(Bytes& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An audio block whose samples are given as raw 32-bit words.
Bytes blockOfWords(std::uint32_t rate, std::uint32_t channels, const std::vector<std::uint32_t>& words)
{
    Bytes block;
    // Rate and channels take the first 8 bytes, so samples start at byte 8; tests that build odd
    // lengths resize to 8 plus the sample bytes. Nothing here checks that the words fill whole
    // frames.
    put32(block, rate);
    put32(block, channels);
    for (std::uint32_t word : words)
        put32(block, word);
    return block;
}

// The bit cast carries every float over unchanged, negative zero and denormals included. With no
// samples the result is the bare 8-byte header, a valid block that can only move the end of the
// file.
Bytes blockOf(std::uint32_t rate, std::uint32_t channels, const std::vector<float>& samples)
{
    std::vector<std::uint32_t> words;
    for (float sample : samples)
        words.push_back(std::bit_cast<std::uint32_t>(sample));
    return blockOfWords(rate, channels, words);
}

// The inverse of the writer's scaling: level(5) times 32,767 rounds back to 5, so a ramp's
// integers can be compared exactly.
float level(int value) { return static_cast<float>(value) / 32'767.0f; }

// Source frame i carries (first + i, −(first + i)) once converted, so every output frame
// names the source frame it came from; a mono ramp gives (first + i) on both sides.
Bytes ramp(std::uint32_t rate, std::uint32_t channels, int frames, int first = 0)
{
    std::vector<float> samples;
    for (int i = 0; i < frames; ++i) {
        // The wrap at 30,000 keeps long ramps inside 16 bits and short of clipping. A ramp from 0
        // begins with a frame that looks like silence, so tests that must tell the two apart pass
        // first = 1 or more.
        const int value = (first + i) % 30'000;
        samples.push_back(level(value));
        // With any channel count but 2 a frame gets a single sample, so a ramp is well formed only
        // for mono and stereo.
        if (channels == 2)
            samples.push_back(level(-value));
    }
    return blockOf(rate, channels, samples);
}

// The frame that ramp's source value must become: rampFrame(7) is (7, −7), rampFrame(7, 1) is (7,
// 7) because mono is copied to both sides. The modulo has to match the one in ramp.
Frame rampFrame(int value, std::uint32_t channels = 2)
{
    const auto v = static_cast<std::int16_t>(value % 30'000);
    return {v, static_cast<std::int16_t>(channels == 2 ? -v : v)};
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Opens the path afresh, so it sees only what the writer has already handed to the system, even
// while the WaveFile is still open. A file that can't be opened reads as empty.
Bytes contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Frame> framesOf(const Bytes& file)
{
    std::vector<Frame> frames;
    // Starts behind the header area and ignores a trailing part of a frame. The two bytes first
    // combine to 0 to 65,535 and the cast then restores the sign: FF FF gives −1.
    for (std::size_t at = 44; at + 4 <= file.size(); at += 4)
        frames.push_back({static_cast<std::int16_t>(file[at] | file[at + 1] << 8),
                          static_cast<std::int16_t>(file[at + 2] | file[at + 3] << 8)});
    return frames;
}

std::vector<Frame> silence(std::size_t count) { return std::vector<Frame>(count, Frame{0, 0}); }

template <class T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The RecordingError text that `action` fails with, nothing when it succeeds.
std::optional<std::string> refusal(const std::function<void()>& action)
{
    try {
        action();
    } catch (const RecordingError& error) {
        // Only RecordingError is turned into text. A media::PlatformError passes through and fails
        // the test, which keeps the two kinds of failure apart; tests that expect the other kind
        // use platformErrorOf.
        return error.message();
    }
    return std::nullopt;
}

// Builds the header a finished file should carry. The sizes are separate arguments, but in a
// consistent file riffSize is dataSize + 36, the 44 header bytes less the first 8: two frames give
// 8 and 44.
Bytes header(std::uint32_t riffSize, std::uint32_t dataSize)
{
    Bytes bytes;
    auto tag = [&](const char* text) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
    };
    auto put16 = [&](std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    tag("RIFF");
    put32(bytes, riffSize);
    tag("WAVE");
    tag("fmt ");
    put32(bytes, 16);
    // PCM, two channels, 48,000 frames a second, 48,000 × 4 = 192,000 bytes a second, 4 bytes a
    // frame, 16 bits a sample.
    put16(1);
    put16(2);
    put32(bytes, 48'000);
    put32(bytes, 192'000);
    put16(4);
    put16(16);
    tag("data");
    put32(bytes, dataSize);
    return bytes;
}

// Parentheses matter here: they give 44 zero bytes, where braces would give a list of two. This is
// how a file looks before finish has run.
const Bytes kZeroHeader(44, 0);

// Gives every test a folder of its own, so that fixed names such as presentation.wav can't meet
// those of another test or run.
class WaveFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the string must be writable and holds the real
        // name only afterwards. folder_ is set after the assertion; if creation fails it stays
        // empty and TearDown has nothing to remove.
        std::string pattern = (fs::temp_directory_path() / "pellori-wave-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }

    void TearDown() override
    {
        // The overload with an error code doesn't throw, so a cleanup that fails can't fail the
        // test.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path file(const std::string& name = "presentation.wav") const { return folder_ / name; }
    // The file's path with nothing there: each case of a table starts afresh.
    fs::path fresh() const
    {
        // Needed because the constructor refuses a file that holds finished audio, which an
        // earlier case of the same test may have left. Call it once per writer: a second call
        // would unlink the file the first writer still has open.
        fs::remove(file());
        return file();
    }

    fs::path folder_;
};

TEST_F(WaveFileTest, CreationLeavesAZeroedHeaderArea)
{
    WaveFile wave(fresh());
    EXPECT_EQ(wave.url(), file());
    EXPECT_EQ(wave.samples(), 0u);
    // The writer is still open here, so the 44 zeros must have reached the file in the
    // constructor.
    EXPECT_EQ(contents(file()), kZeroHeader);
}

// A retry into the same folder replaces what an earlier recording left without audio; any
// other file is someone's work and stays as it is.
TEST_F(WaveFileTest, AnExistingFileIsReplacedOnlyWhenItIsALeftoverWithoutAudio)
{
    const Bytes abandoned = joined(kZeroHeader, Bytes(400, 7));
    const Bytes finished = joined(header(36 + 8, 8), Bytes(8, 1));
    // Two shapes may be replaced: a zero header area, with or without samples behind it, and a
    // finished header that announces no data in a file of exactly 44 bytes. Four bytes after such
    // a header are enough to keep the file, and an empty file has no zero header area, so it stays
    // too.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool replaced;
    } cases[] = {
        {"zero header area", [&](const fs::path& p) { writeFile(p, kZeroHeader); }, true},
        {"zero header area and samples", [&](const fs::path& p) { writeFile(p, abandoned); }, true},
        {"finished without data", [&](const fs::path& p) { writeFile(p, header(36, 0)); }, true},
        {"finished with data", [&](const fs::path& p) { writeFile(p, finished); }, false},
        {"header without data but longer", [&](const fs::path& p) { writeFile(p, joined(header(36, 0), Bytes(4, 0))); }, false},
        {"someone's text", [&](const fs::path& p) { writeFile(p, Bytes(1000, 'x')); }, false},
        {"empty file", [&](const fs::path& p) { writeFile(p, {}); }, false},
        {"folder", [&](const fs::path& p) { fs::create_directory(p); }, false},
        {"link to a leftover", [&](const fs::path& p) {
             // The target alone would qualify for replacement; the refusal shows that the link
             // itself is judged and not what it points to.
             writeFile(folder_ / "elsewhere.wav", kZeroHeader);
             fs::create_symlink(folder_ / "elsewhere.wav", p);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        c.make(file());
        // symlink_status doesn't follow links, so the link counts as no regular file, like the
        // folder, and the comparison of contents is skipped for both.
        const bool wasFile = fs::is_regular_file(fs::symlink_status(file()));
        const Bytes before = wasFile ? contents(file()) : Bytes{};
        // The writer is destroyed inside the lambda without finish, so a replaced file must
        // afterwards be exactly 44 zeros, with none of the earlier samples left behind them.
        const auto error = testing_support::platformErrorOf([&] { WaveFile wave(file()); });
        if (c.replaced) {
            EXPECT_FALSE(error);
            EXPECT_EQ(contents(file()), kZeroHeader);
            continue;
        }
        ASSERT_TRUE(error);
        // 17 is EEXIST on Linux. A name already taken surfaces as a platform error with the path,
        // whereas a missing folder gives a RecordingError.
        EXPECT_EQ(error->description(), "POSIX error 17 (File exists): " + file().string());
        if (wasFile) {
            EXPECT_EQ(contents(file()), before);
        }
    }
    EXPECT_EQ(contents(folder_ / "elsewhere.wav"), kZeroHeader);
}

TEST_F(WaveFileTest, CreationInAMissingFolderFails)
{
    EXPECT_EQ(refusal([&] { WaveFile wave(folder_ / "missing" / "presentation.wav"); }),
              "Cannot create recording audio");
}

TEST_F(WaveFileTest, EmptyBlocksPlaceTheEndAtTheTimestampsPosition)
{
    // The position is rounded down: 20 µs × 48 / 1,000 = 0.96 gives frame 0, 21 µs gives 1.008 and
    // so frame 1.
    const struct {
        std::uint64_t timestamp;
        std::uint64_t position;
    } cases[] = {{0, 0}, {20, 0}, {21, 1}, {1'000, 48}, {1'000'000, 48'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        WaveFile wave(fresh());
        // No samples follow, so whatever the file gains is the gap up to the position: 1,000 µs
        // adds 48 frames of 4 zero bytes and the file is 236 bytes long.
        wave.append(blockOf(48'000, 1, {}), c.timestamp);
        EXPECT_EQ(wave.samples(), c.position);
        EXPECT_EQ(contents(file()), Bytes(44 + 4 * c.position, 0));
    }
}

// With `samples` set just past P, a block drops exactly `samples` − P frames, which shows P
// without writing the gap; this reaches the two-hour end as cheaply as the start.
TEST_F(WaveFileTest, PositionIsTheTimestampTimes48kDividedByAMillion)
{
    // The last case tells rounding down from rounding to nearest far from zero: 6,999,999,979 × 48
    // / 1,000 = 335,999,998.992, which must give 335,999,998.
    const struct {
        std::uint64_t timestamp;
        std::uint64_t position;
    } cases[] = {{20, 0}, {21, 1}, {1'000'000, 48'000}, {7'200'000'000, 345'600'000}, {6'999'999'979, 335'999'998}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        WaveFile wave(fresh());
        // The ten-frame block starts 5 frames before the counter, so frames 0 to 4 are dropped and
        // 5 to 9 are written. They land directly behind the header although the counter is far
        // ahead: the writer appends to the file and doesn't seek to an offset derived from its
        // counter.
        WaveFileTestAccess::setSamples(wave, c.position + 5);
        wave.append(ramp(48'000, 2, 10), c.timestamp);
        EXPECT_EQ(wave.samples(), c.position + 10);
        EXPECT_EQ(framesOf(contents(file())),
                  (std::vector<Frame>{rampFrame(5), rampFrame(6), rampFrame(7), rampFrame(8), rampFrame(9)}));
    }
}

TEST_F(WaveFileTest, TimestampsUpToTwoHoursAreAccepted)
{
    WaveFile wave(fresh());
    WaveFileTestAccess::setSamples(wave, 345'600'000);
    // The two-hour mark itself is still valid, and as the counter already stands there the empty
    // block adds nothing. One microsecond more is refused.
    wave.append(blockOf(48'000, 2, {}), 7'200'000'000);
    EXPECT_EQ(wave.samples(), 345'600'000u);
    EXPECT_EQ(refusal([&] { wave.append(blockOf(48'000, 2, {}), 7'200'000'001); }),
              "Invalid audio packet or timestamp");
    // Multiplied by 48 this value would overflow 64 bits, so it has to be refused by its range and
    // not by a position calculated from it.
    EXPECT_EQ(refusal([&] { wave.append(ramp(48'000, 2, 4), UINT64_MAX); }), "Invalid audio packet or timestamp");
    EXPECT_EQ(wave.samples(), 345'600'000u);
    EXPECT_EQ(contents(file()), kZeroHeader);
}

TEST_F(WaveFileTest, BlocksShorterThanTheirHeaderAreRefused)
{
    const Bytes valid = blockOf(48'000, 1, {});
    WaveFile wave(fresh());
    for (std::size_t length = 0; length < 8; ++length) {
        SCOPED_TRACE(length);
        const Bytes block(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        // The timestamp is valid and lies one second in. Were the gap written before the length
        // check, 48,000 frames of silence would remain; the counter staying at 0 shows the order.
        EXPECT_EQ(refusal([&] { wave.append(block, 1'000'000); }), "Invalid audio packet or timestamp");
    }
    EXPECT_EQ(wave.samples(), 0u);
    EXPECT_EQ(contents(file()), kZeroHeader);
}

TEST_F(WaveFileTest, FormatIsChecked)
{
    const std::optional<std::string> accepted;
    const std::string invalid = "Invalid audio format";
    // sampleBytes counts bytes and not samples, so that broken lengths can be expressed: 28 bytes
    // in stereo are three and a half frames, 10 bytes in mono two and a half samples. Zero
    // channels are refused even with no samples.
    const struct {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t sampleBytes;
        std::optional<std::string> error;
    } cases[] = {
        {8'000, 1, 4, accepted},     {96'000, 2, 16, accepted},     {48'000, 2, 0, accepted},
        {7'999, 1, 4, invalid},      {96'001, 1, 4, invalid},       {0, 1, 4, invalid},
        {UINT32_MAX, 2, 8, invalid}, {48'000, 0, 0, invalid},       {48'000, 0, 8, invalid},
        {48'000, 3, 12, invalid},    {48'000, 2, 8 * 3 + 4, invalid}, {48'000, 2, 4, invalid},
        {48'000, 1, 4 * 2 + 2, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.sampleBytes << " bytes");
        Bytes block = blockOf(c.rate, c.channels, {});
        // Cuts or pads with zero bytes behind the 8-byte header. Zeros are finite samples, so a
        // refusal can come only from the format.
        block.resize(8 + c.sampleBytes, 0);
        WaveFile wave(fresh());
        EXPECT_EQ(refusal([&] { wave.append(block, 1'000); }), c.error);
        if (!c.error)
            wave.finish(); // a resampled block's last frames come with the end of its run
        // The max prevents a division by zero for the cases without channels; the zero rate is
        // kept out of the next division by its expected error.
        const std::uint64_t frames = c.sampleBytes / (4 * std::max<std::uint32_t>(c.channels, 1));
        // 1,000 µs is frame 48. One frame at 8 kHz adds 6, giving 54; two at 96 kHz add 1, giving
        // 49. A refused format leaves even the gap unwritten, hence 0.
        const std::uint64_t expected = c.error ? 0 : 48 + frames * 48'000 / c.rate;
        EXPECT_EQ(wave.samples(), expected);
        EXPECT_EQ(contents(file()).size(), 44 + 4 * expected);
    }
}

TEST_F(WaveFileTest, AtMost192000SourceFramesWhateverTheRate)
{
    const std::optional<std::string> accepted;
    const std::string tooLarge = "Audio packet is too large";
    // The limit counts frames as they arrive, not the converted length: 192,000 frames at 8 kHz
    // are accepted although they become 1,152,000 output frames, and 192,001 at 96 kHz are refused
    // although they would make only about 96,000.
    const struct {
        std::uint32_t rate;
        std::uint32_t channels;
        int frames;
        std::optional<std::string> error;
    } cases[] = {
        {48'000, 1, 192'000, accepted}, {48'000, 1, 192'001, tooLarge}, {96'000, 2, 192'000, accepted},
        {96'000, 2, 192'001, tooLarge}, {8'000, 1, 192'000, accepted},  {8'000, 2, 192'001, tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.frames << " frames");
        WaveFile wave(fresh());
        EXPECT_EQ(refusal([&] { wave.append(ramp(c.rate, c.channels, c.frames), 1'000); }), c.error);
        if (!c.error)
            wave.finish();
        // The widening is needed: 192,000 × 48,000 is 9,216,000,000, beyond 32 bits.
        const std::uint64_t expected = c.error ? 0 : 48 + std::uint64_t(c.frames) * 48'000 / c.rate;
        EXPECT_EQ(wave.samples(), expected);
        EXPECT_EQ(contents(file()).size(), 44 + 4 * expected);
    }
}

TEST_F(WaveFileTest, ChecksRunInTheirOrder)
{
    WaveFile wave(fresh());
    // Timestamp, rate and channel count are all wrong here; the timestamp must be the one
    // reported.
    EXPECT_EQ(refusal([&] { wave.append(blockOf(7'999, 3, {}), 7'200'000'001); }),
              "Invalid audio packet or timestamp");
    Bytes malformedAndLarge = blockOf(48'000, 3, {});
    // Three channels take 12 bytes a frame, so this block is one frame over the size limit as well
    // as in a wrong format. The format is named first.
    malformedAndLarge.resize(8 + 12 * 192'001, 0);
    EXPECT_EQ(refusal([&] { wave.append(malformedAndLarge, 0); }), "Invalid audio format");
    EXPECT_EQ(contents(file()), kZeroHeader);
}

TEST_F(WaveFileTest, AnEmptyBlockBeyondTheEndAddsOnlySilence)
{
    WaveFile wave(fresh());
    // Values start at 1, so none of the ten frames could be mistaken for the silence that follows.
    // The empty block ends at frame 48 and adds 48 − 10 = 38 frames.
    wave.append(ramp(48'000, 2, 10, 1), 0);
    wave.append(blockOf(48'000, 2, {}), 1'000);
    EXPECT_EQ(wave.samples(), 48u);
    std::vector<Frame> expected;
    for (int i = 1; i <= 10; ++i)
        expected.push_back(rampFrame(i));
    EXPECT_EQ(framesOf(contents(file())), joined(expected, silence(38)));
}

TEST_F(WaveFileTest, AFirstBlockAtHalfASecondFollowsHalfASecondOfSilence)
{
    WaveFile wave(fresh());
    wave.append(ramp(48'000, 2, 3, 1), 500'000);
    EXPECT_EQ(wave.samples(), 24'003u);
    const Bytes written = contents(file());
    ASSERT_EQ(written.size(), 44u + 96'000 + 12);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 44 + 96'000), Bytes(44 + 96'000, 0));
    // The frames (1, −1), (2, −2) and (3, −3) in little-endian two's complement. Checking raw
    // bytes here doesn't depend on framesOf decoding them correctly.
    EXPECT_EQ(Bytes(written.end() - 12, written.end()),
              (Bytes{0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xFF, 0x03, 0x00, 0xFD, 0xFF}));
}

TEST_F(WaveFileTest, BlocksWhollyInsideTheWrittenAudioChangeNothing)
{
    // Three of these end exactly on the last written frame, 100, after conversion: 48 + 52 at 48
    // kHz, 24 + 38 × 2 at 24 kHz and 72 + 56 / 2 at 96 kHz.
    const struct {
        std::uint64_t timestamp;
        std::uint32_t rate;
        int frames;
    } cases[] = {{0, 48'000, 100}, {0, 48'000, 0}, {1'000, 48'000, 52}, {500, 24'000, 38}, {1'500, 96'000, 56}};
    WaveFile wave(fresh());
    wave.append(ramp(48'000, 2, 100), 0);
    const Bytes before = contents(file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        // Values from 5,000 on differ from the 0 to 99 already in the file, so any overwriting
        // would show.
        wave.append(ramp(c.rate, 2, c.frames, 5'000), c.timestamp);
        EXPECT_EQ(wave.samples(), 100u);
        EXPECT_EQ(contents(file()), before);
    }
}

TEST_F(WaveFileTest, PartlyOverlappingBlocksContributeOnlyTheirTail)
{
    {
        WaveFile wave(fresh());
        wave.append(ramp(48'000, 2, 100), 0);
        wave.append(ramp(48'000, 2, 20, 1'000), 1'875); // P = 90, so 10 frames overlap
        EXPECT_EQ(wave.samples(), 110u);
        const std::vector<Frame> frames = framesOf(contents(file()));
        ASSERT_EQ(frames.size(), 110u);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(frames[i], rampFrame(i)) << i;
        // The block's first ten frames fall on frames 90 to 99 and are dropped; frame 100
        // therefore holds source value 1,010.
        for (int i = 100; i < 110; ++i)
            ASSERT_EQ(frames[i], rampFrame(1'000 + i - 90)) << i;
    }
    // Resampled, the overlap is cut from the converted stream: what was written stays.
    for (const std::uint32_t rate : {24'000u, 96'000u}) {
        SCOPED_TRACE(rate);
        WaveFile wave(fresh());
        wave.append(ramp(48'000, 2, 100), 0);
        const Bytes before = contents(file());
        // 10 source frames at 24 kHz or 40 at 96 kHz both last 20 output frames, so the end is
        // again 90 + 20 = 110.
        wave.append(ramp(rate, 2, static_cast<int>(20 * rate / 48'000), 1'000), 1'875);
        wave.finish();
        EXPECT_EQ(wave.samples(), 110u);
        const Bytes after = contents(file());
        ASSERT_EQ(after.size(), 44u + 4 * 110);
        // The comparison begins at byte 44 because finish has replaced the zero header in the
        // meantime.
        EXPECT_TRUE(std::equal(before.begin() + 44, before.end(), after.begin() + 44));
    }
}

// Resampling keeps the length: n source frames at R give ⌊n × 48,000 / R⌋ output frames.
TEST_F(WaveFileTest, ABlockAtAnotherRateKeepsItsDuration)
{
    // Fractions are dropped: 7 frames at 32 kHz are 10.5 output frames and give 10, 1,000 at
    // 22,050 Hz are 2,176.87 and give 2,176.
    const struct {
        std::uint32_t rate;
        int frames;
        std::uint64_t outputs;
    } cases[] = {{44'100, 441, 480}, {8'000, 10, 60}, {96'000, 20, 10}, {32'000, 7, 10}, {22'050, 1'000, 2'176}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        WaveFile wave(fresh());
        wave.append(ramp(c.rate, 2, c.frames), 0);
        wave.finish();
        EXPECT_EQ(wave.samples(), c.outputs);
        EXPECT_EQ(contents(file()).size(), 44 + 4 * c.outputs);
    }
}

TEST_F(WaveFileTest, SamplesAreScaledBy32767ClippedAndRoundedHalfAwayFromZero)
{
    // The expected sample is given low byte first. The exact halves tell rounding away from zero
    // from rounding to even, which would turn 0.5 into 0 and 32,766.5 into 32,766.
    const struct {
        float value;
        std::uint8_t low;
        std::uint8_t high;
    } cases[] = {
        {0.25f, 0x00, 0x20},  // 8,191.75 → 8,192
        {1.0f, 0xFF, 0x7F},   // 32,767
        {-1.0f, 0x01, 0x80},  // −32,767
        {-3.0f, 0x01, 0x80},  // below −1: −32,767, never −32,768
        {0.5f, 0x00, 0x40},   // 16,383.5 → 16,384
        {-0.5f, 0x00, 0xC0},  // −16,383.5 → −16,384
        {-0.25f, 0x00, 0xE0}, // −8,192
        {2.5f, 0xFF, 0x7F},   // clipped to 1.0
        {3.0e38f, 0xFF, 0x7F},
        {-3.0e38f, 0x01, 0x80},
        {0.0f, 0x00, 0x00},
        {-0.0f, 0x00, 0x00},
        {1.0e-45f, 0x00, 0x00},
        {level(1) / 2, 0x01, 0x00},      // exactly 0.5 after scaling: 1
        {-level(1) / 2, 0xFF, 0xFF},     // −0.5: −1
        {0x1.0001fep-16f, 0x00, 0x00},   // 0.49999994 after scaling: 0
        {1.5f / 32'767.0f, 0x02, 0x00},  // 1.5: 2
        {32'766.5f / 32'767.0f, 0xFF, 0x7F}, // 32,766.5: 32,767
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WaveFile wave(fresh());
        wave.append(blockOf(48'000, 1, {c.value}), 0);
        const Bytes written = contents(file());
        ASSERT_EQ(written.size(), 48u);
        EXPECT_EQ(Bytes(written.begin() + 44, written.end()), (Bytes{c.low, c.high, c.low, c.high}));
    }
}

TEST_F(WaveFileTest, StereoChannelsStayApart)
{
    WaveFile wave(fresh());
    // Interleaved left, right, left, right. Four different values make a swap or a mix of the
    // channels visible in the bytes.
    wave.append(blockOf(48'000, 2, {0.25f, -1.0f, 1.0f, 0.5f}), 0);
    const Bytes written = contents(file());
    EXPECT_EQ(Bytes(written.begin() + 44, written.end()), (Bytes{0x00, 0x20, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x40}));
}

TEST_F(WaveFileTest, ANonFiniteSampleRefusesTheBlockButKeepsTheGap)
{
    const float one = level(1);
    const std::uint32_t plain = std::bit_cast<std::uint32_t>(one);
    // A quiet NaN, both infinities, a signalling NaN and a NaN with every bit set. They travel as
    // integers so that no float copy can alter the pattern.
    const std::uint32_t words[] = {0x7FC0'0000, 0x7F80'0000, 0xFF80'0000, 0x7F80'0001, 0xFFFF'FFFF};
    for (std::uint32_t word : words) {
        for (int channel : {0, 1}) {
            SCOPED_TRACE(testing::Message() << std::hex << word << " in channel " << channel);
            std::vector<std::uint32_t> samples(2 * 5, plain);
            samples[2 * 2 + channel] = word; // the third frame
            WaveFile wave(fresh());
            // The gap up to frame 48 is written before the samples are looked at, so it remains
            // after the refusal. The two good frames ahead of the bad one are not written: the
            // block goes in whole or not at all.
            EXPECT_EQ(refusal([&] { wave.append(blockOfWords(48'000, 2, samples), 1'000); }),
                      "Non-finite audio sample");
            EXPECT_EQ(wave.samples(), 48u);
            EXPECT_EQ(contents(file()), Bytes(44 + 4 * 48, 0));
        }
    }
}

TEST_F(WaveFileTest, OnlySamplesThatAreReadAreChecked)
{
    const std::uint32_t nan = 0x7FC0'0000;
    const std::uint32_t plain = std::bit_cast<std::uint32_t>(level(1));
    {
        // In the dropped overlap.
        WaveFile wave(fresh());
        wave.append(ramp(48'000, 1, 4), 0);
        // The first four of these five frames lie under the audio already written, both NaNs among
        // them. Only the fifth is converted, so the block is accepted and the counter moves from 4
        // to 5.
        wave.append(blockOfWords(48'000, 1, {nan, nan, plain, plain, plain}), 0);
        EXPECT_EQ(wave.samples(), 5u);
    }
    {
        // A resampler reads every source sample, so a block at another rate is checked whole.
        WaveFile wave(fresh());
        EXPECT_EQ(refusal([&] { wave.append(blockOfWords(96'000, 1, {plain, nan, plain, plain}), 0); }),
                  "Non-finite audio sample");
        EXPECT_EQ(wave.samples(), 0u);
    }
}

TEST_F(WaveFileTest, FinishWithoutSamplesWritesAnEmptyWaveFile)
{
    WaveFile wave(fresh());
    wave.finish();
    const Bytes expected{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                         16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,
                         4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(contents(file()), expected);
    // Ties the header helper to the literal bytes above, since other tests rely on it for their
    // expected headers.
    EXPECT_EQ(header(36, 0), expected);
}

TEST_F(WaveFileTest, TheHeaderStaysZeroUntilFinishWritesIt)
{
    WaveFile wave(fresh());
    wave.append(ramp(48'000, 2, 3, 1), 0);
    // 125 µs is frame 6, so three frames of silence follow the first three frames. The two mono
    // frames then end at 8, which is 32 bytes of data.
    wave.append(ramp(48'000, 1, 2, 7), 125);
    const Bytes unfinished = contents(file());
    EXPECT_EQ(Bytes(unfinished.begin(), unfinished.begin() + 44), kZeroHeader);
    wave.finish();
    const Bytes written = contents(file());
    ASSERT_EQ(written.size(), 44u + 4 * 8);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 44), header(36 + 32, 32));
    EXPECT_EQ(framesOf(written), (std::vector<Frame>{rampFrame(1), rampFrame(2), rampFrame(3), {0, 0}, {0, 0},
                                                     {0, 0}, rampFrame(7, 1), rampFrame(8, 1)}));
}

TEST_F(WaveFileTest, FinishStopsAtTheThirtyTwoBitLimit)
{
    {
        WaveFile wave(fresh());
        // The largest count whose RIFF size fits 32 bits: 1,073,741,814 × 4 + 36 = 4,294,967,292.
        // One frame more gives 4,294,967,296, just past the largest 32-bit value.
        WaveFileTestAccess::setSamples(wave, 1'073'741'814);
        wave.finish();
        EXPECT_EQ(contents(file()), header(4'294'967'292, 4'294'967'256));
    }
    {
        WaveFile wave(fresh());
        WaveFileTestAccess::setSamples(wave, 1'073'741'815);
        EXPECT_EQ(refusal([&] { wave.finish(); }), "Audio file limit reached");
        EXPECT_EQ(contents(file()), kZeroHeader);
        // Times 4 plus 36 this count wraps in 64 bits to 32, so a limit tested on the computed
        // size would let it through; the count itself has to be compared.
        WaveFileTestAccess::setSamples(wave, UINT64_MAX);
        EXPECT_EQ(refusal([&] { wave.finish(); }), "Audio file limit reached");
        // The file stayed open: a later finish still writes through the handle.
        WaveFileTestAccess::setSamples(wave, 0);
        wave.finish();
        EXPECT_EQ(contents(file()), header(36, 0));
    }
}

TEST_F(WaveFileTest, ClosingTheHandleWithoutFinishLeavesTheHeaderZero)
{
    WaveFile wave(file("microphone.wav"));
    wave.append(ramp(48'000, 2, 2, 1), 0);
    // Called twice on purpose: a second close must do nothing. The samples stay readable behind
    // the zero header.
    wave.closeHandle();
    wave.closeHandle();
    EXPECT_EQ(contents(file("microphone.wav")),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xFF}));
}

// Interleaved samples of a sine (`channels` copies a frame, the second one inverted) from
// source frame `first` on.
Bytes sineBlock(std::uint32_t rate, std::uint32_t channels, double tone, std::uint64_t first, std::uint64_t frames)
{
    std::vector<float> samples;
    for (std::uint64_t i = first; i < first + frames; ++i) {
        // The phase is reduced to part of one cycle before it is multiplied by 2π, which keeps it
        // accurate for large frame numbers. As it depends on the absolute frame, consecutive
        // blocks join without a jump.
        const double cycles = std::fmod(tone * static_cast<double>(i), rate) / rate;
        // At half of full scale the peak is about 16,384, which leaves room for resampling
        // overshoot without clipping.
        const auto value = static_cast<float>(0.5 * std::sin(2 * M_PI * cycles));
        samples.push_back(value);
        if (channels == 2)
            samples.push_back(-value);
    }
    return blockOf(rate, channels, samples);
}

enum class Rounding { down, nearest, up };

// The time of source frame `frame` in µs, rounded as a sender might, of a stream that starts
// at `start` µs.
std::uint64_t stamp(std::uint64_t frame, std::uint32_t rate, Rounding rounding, std::uint64_t start = 0)
{
    // Multiplying before dividing leaves one rounding at the end. Frame 1,024 at 44.1 kHz lies at
    // 23,219.95 µs: down gives 23,219, nearest and up give 23,220.
    const std::uint64_t exact = frame * 1'000'000;
    switch (rounding) {
    case Rounding::down: return start + exact / rate;
    case Rounding::nearest: return start + (exact + rate / 2) / rate;
    case Rounding::up: return start + (exact + rate - 1) / rate;
    }
    return 0;
}

// A sine sent in blocks of any size at any rate, each stamped with its first frame's time in
// microseconds however rounded, comes out unbroken (no second-difference spike where a frame
// was dropped or doubled) and exactly as long as it was sent, also after an hour of blocks
// (checked on the timeline's arithmetic alone). The stream starts on an output frame's
// boundary or just after one (104 µs is 4.992 frames; 20,833 µs is 999.984): a run written
// from a whole frame must still be timed from where it really starts.
TEST_F(WaveFileTest, BlocksThatFollowEachOtherComeOutContinuous)
{
    const struct {
        std::uint32_t rate;
        std::uint64_t frames;
    } cases[] = {{48'000, 441},  {48'000, 480},  {48'000, 512},  {48'000, 960},  {48'000, 1'024}, {48'000, 4'096},
                 {44'100, 441},  {44'100, 1'024}, {44'100, 4'096}, {32'000, 1'024}, {96'000, 1'024}};
    // At 997 Hz the sine's own second difference stays under about 280 output units, and the limit
    // below is about 287. A frame dropped or doubled near a zero crossing would show as roughly
    // 2,140.
    const double tone = 997;
    // The largest second difference of the sine itself, in output units, with room for rounding.
    const double smooth = 0.5 * 32'767 * std::pow(2 * M_PI * tone / 48'000, 2) + 8;
    for (const auto& c : cases) {
        for (const std::uint64_t start : {0, 104, 20'833})
        for (const Rounding rounding : {Rounding::down, Rounding::nearest, Rounding::up}) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz in " << c.frames << "-frame blocks from " << start
                                            << " µs, rounding " << static_cast<int>(rounding));
            const std::uint64_t total = 2 * c.rate;
            const std::uint64_t first = AudioTimeline::position(start);
            WaveFile wave(fresh());
            for (std::uint64_t sent = 0; sent < total; sent += c.frames)
                wave.append(sineBlock(c.rate, 1, tone, sent, std::min(c.frames, total - sent)),
                            stamp(sent, c.rate, rounding, start));
            wave.finish();
            EXPECT_EQ(wave.samples(), first + total * 48'000 / c.rate);
            const std::vector<Frame> frames = framesOf(contents(file()));
            ASSERT_EQ(frames.size(), wave.samples());
            double worst = 0;
            // 64 frames are left out at both ends, where the sine starts and stops abruptly and a
            // large difference is no fault of the joins.
            for (std::size_t i = first + 64; i + 64 < frames.size(); ++i) {
                ASSERT_EQ(frames[i].left, frames[i].right);
                worst = std::max(worst, std::abs(double(frames[i + 1].left) - 2.0 * frames[i].left + frames[i - 1].left));
            }
            EXPECT_LE(worst, smooth);

            AudioTimeline timeline;
            const std::uint64_t hour = 3'600 * std::uint64_t(c.rate);
            // The run is given both its whole output frame and its exact origin. From 104 µs that
            // is frame 4 and the time of 4.992 frames; judged from frame 4 alone, later timestamps
            // would appear to lie almost a frame ahead.
            timeline.start(first, AudioTimeline::origin(start), c.rate, 1);
            for (std::uint64_t sent = 0; sent < hour; sent += c.frames) {
                // Must be asked before extend, since a stamp is judged against the end reached so
                // far. An hour of blocks would reveal a rounding error that adds up.
                ASSERT_TRUE(timeline.continues(stamp(sent, c.rate, rounding, start), c.rate, 1)) << "frame " << sent;
                timeline.extend(std::min(c.frames, hour - sent));
            }
            EXPECT_EQ(timeline.end(), first + 3'600u * 48'000);
        }
    }
}

// A stream that changes its rate (or its channels) carries on where the last run ended,
// without a silent frame between, however its timestamps are rounded and wherever it started:
// a level signal at 44.1 kHz, then at 48 kHz, then in stereo, has no zero frame anywhere
// after its start.
TEST_F(WaveFileTest, ARateChangeCarriesOnWithoutASilentFrame)
{
    for (const std::uint64_t start : {0, 104, 20'833})
        for (const Rounding rounding : {Rounding::down, Rounding::nearest, Rounding::up}) {
            SCOPED_TRACE(testing::Message() << "from " << start << " µs, rounding " << static_cast<int>(rounding));
            WaveFile wave(fresh());
            wave.append(blockOf(44'100, 1, std::vector<float>(1'000, 0.5f)), stamp(0, 44'100, rounding, start));
            // 1,000 frames at 44.1 kHz: 22,675.7 µs.
            const std::uint64_t second = start + (rounding == Rounding::down ? 22'675 : 22'676);
            for (std::uint64_t sent = 0; sent < 4'800; sent += 480)
                wave.append(blockOf(48'000, 1, std::vector<float>(480, 0.5f)), second + stamp(sent, 48'000, rounding));
            // The second run is ten blocks of 480 frames, exactly 100,000 µs at 48 kHz.
            const std::uint64_t third = second + 100'000;
            for (std::uint64_t sent = 0; sent < 4'800; sent += 480)
                wave.append(blockOf(48'000, 2, std::vector<float>(960, 0.5f)), third + stamp(sent, 48'000, rounding));
            wave.finish();
            const std::vector<Frame> frames = framesOf(contents(file()));
            const std::size_t first = AudioTimeline::position(start);
            // The three runs come to about 1,088 + 4,800 + 4,800 = 10,688 frames; the bound makes
            // sure the loop below really passes both changes.
            ASSERT_GT(frames.size(), first + 10'000);
            for (std::size_t i = first; i < frames.size(); ++i)
                ASSERT_NE(frames[i], (Frame{0, 0})) << "frame " << i;
        }
}

// A stream that keeps changing its rate stays on its timestamps: 1,000-frame blocks alternating
// between 44.1 and 48 kHz, each stamped with its exact time however rounded, end where the
// audio sent ends (each change used to lose the 0.44 of a frame the 44.1 kHz run ended past a
// whole frame: 21 frames short after 50 changes, which a block placed by its timestamp after
// them got as silence before it).
TEST_F(WaveFileTest, RateChangesKeepTheirExactTimes)
{
    for (const Rounding rounding : {Rounding::down, Rounding::nearest, Rounding::up}) {
        SCOPED_TRACE(testing::Message() << "rounding " << static_cast<int>(rounding));
        WaveFile wave(fresh());
        // Block k starts at the exact time of the audio before it, in µs × 44,100 × 48,000.
        const std::uint64_t perPair = std::uint64_t(1'000'000'000) * (48'000 + 44'100);
        // In these units both block lengths are whole numbers: 1,000 frames last 1,000,000,000 ×
        // 48,000 at 44.1 kHz and 1,000,000,000 × 44,100 at 48 kHz. The exact times thus add up
        // without error, and fifty pairs stay far below 64 bits.
        const std::uint64_t scale = std::uint64_t(44'100) * 48'000;
        const auto at = [&](std::uint64_t units) {
            switch (rounding) {
            case Rounding::down: return units / scale;
            case Rounding::nearest: return (units + scale / 2) / scale;
            case Rounding::up: return (units + scale - 1) / scale;
            }
            return std::uint64_t(0);
        };
        for (std::uint64_t pair = 0; pair < 50; ++pair) {
            wave.append(sineBlock(44'100, 1, 440, pair * 1'000, 1'000), at(pair * perPair));
            wave.append(sineBlock(48'000, 1, 440, pair * 1'000, 1'000), at(pair * perPair + std::uint64_t(1'000'000'000) * 48'000));
        }
        // 50 × (1,088.435 + 1,000) output frames = 104,421.77.
        EXPECT_EQ(wave.samples(), 104'421u);
        // A block after a gap is still placed by its timestamp.
        wave.append(sineBlock(48'000, 1, 440, 0, 480), at(50 * perPair) + 10'000);
        // The 10,000 µs leave 480 frames of silence. The audio ended at 2,175,453.5 µs, so the
        // block starts at frame 104,901 and ends at 105,381 in all three roundings.
        EXPECT_EQ(wave.samples(), AudioTimeline::position(at(50 * perPair) + 10'000) + 480);
        wave.finish();
    }
}

// Residual (noise and distortion) of `samples` against the best-fitting sine of `tone` Hz,
// in dB relative to that sine.
double residualDecibels(const std::vector<double>& samples, double tone)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double s = std::sin(2 * M_PI * tone * n / 48'000), c = std::cos(2 * M_PI * tone * n / 48'000);
        ss += s * s, cc += c * c, sc += s * c, ys += samples[n] * s, yc += samples[n] * c;
    }
    // Solves the two normal equations of a least-squares fit of a·sin + b·cos. Level and phase are
    // free, so a delay or a small gain in the resampler doesn't count as residual; only what isn't
    // the tone does. The samples must span enough of the tone for the determinant not to vanish.
    const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double error = 0, power = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double fit = a * std::sin(2 * M_PI * tone * n / 48'000) + b * std::cos(2 * M_PI * tone * n / 48'000);
        error += (samples[n] - fit) * (samples[n] - fit);
        power += fit * fit;
    }
    return 10 * std::log10(error / power);
}

TEST_F(WaveFileTest, OtherRatesAreResampledCleanly)
{
    for (const std::uint32_t rate : {44'100u, 32'000u, 22'050u, 96'000u}) {
        for (const double tone : {1'000.0, 3'000.0}) {
            SCOPED_TRACE(testing::Message() << tone << " Hz at " << rate << " Hz");
            WaveFile wave(fresh());
            for (std::uint64_t sent = 0; sent < rate; sent += 1'024)
                wave.append(sineBlock(rate, 2, tone, sent, std::min<std::uint64_t>(1'024, rate - sent)),
                            stamp(sent, rate, Rounding::nearest));
            wave.finish();
            const std::vector<Frame> frames = framesOf(contents(file()));
            ASSERT_EQ(frames.size(), 48'000u);
            std::vector<double> left;
            // Dropping 1,000 frames at both ends keeps the sine's abrupt start and stop out of the
            // fit.
            for (std::size_t i = 1'000; i + 1'000 < frames.size(); ++i) {
                // The right channel was sent inverted, so the sides must mirror each other; 1
                // allows for rounding.
                ASSERT_NEAR(frames[i].right, -frames[i].left, 1);
                left.push_back(frames[i].left);
            }
            // −70 dB means that the residual holds at most a ten-millionth of the tone's power.
            EXPECT_LE(residualDecibels(left, tone), -70);
        }
    }
}

TEST_F(WaveFileTest, AResampledRunRestartsAtAGapOrAnOverlap)
{
    WaveFile wave(fresh());
    // 21 blocks of 1,050 frames are 22,050 frames, half a second, so this run ends at output frame
    // 24,000.
    for (std::uint64_t sent = 0; sent < 22'050; sent += 1'050)
        wave.append(sineBlock(44'100, 1, 440, sent, 1'050), stamp(sent, 44'100, Rounding::nearest));
    wave.append(sineBlock(44'100, 1, 440, 0, 11'025), 750'000); // 0.25 s after a gap of 0.25 s
    // 0.9 s is frame 43,200 and the 0.1 s block ends at 48,000, the end already reached. Its level
    // of about 29,490 is far above the sine's peak, so the 16,500 bound at the end of the test
    // would catch any of it.
    wave.append(blockOf(44'100, 1, std::vector<float>(4'410, 0.9f)), 900'000); // wholly inside
    wave.finish();
    EXPECT_EQ(wave.samples(), 48'000u);
    const std::vector<Frame> frames = framesOf(contents(file()));
    ASSERT_EQ(frames.size(), 48'000u);
    // Exact zeros over the whole gap: the first run's held-back frames must come out before frame
    // 24,000, and neither run may spill into the silence.
    EXPECT_TRUE(std::all_of(frames.begin() + 24'000, frames.begin() + 36'000, [](Frame f) { return f == Frame{0, 0}; }));
    EXPECT_NE(frames[36'100], (Frame{0, 0}));
    EXPECT_TRUE(std::none_of(frames.begin() + 36'000, frames.end(), [](Frame f) { return f.left > 16'500; }));
}

// Lowers the process's file-size limit for one test, so that writes fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. It is ignored before the limit drops, so a write
        // past the limit returns EFBIG instead.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undone in reverse order: the old limit is back before the signal regains its previous
    // handler.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Nothing is checked while the limit holds: a failure printed to a redirected output would
// meet the same limit.
TEST_F(WaveFileTest, AFailedWriteKeepsSamplesAndPassesThePlatformErrorOn)
{
    WaveFile wave(fresh());
    wave.append(ramp(48'000, 2, 10, 1), 0);
    WaveFile second(file("second.wav"));
    std::optional<media::PlatformError> silenceError;
    std::optional<media::PlatformError> framesError;
    {
        // 84 bytes are already in the file, so 32,868 of the silence's 47,990 × 4 = 191,960 bytes
        // fit and the write fails partway.
        const FileSizeLimit limit(44 + 40 + 16'384 * 2 + 100);
        // 191,960 bytes of silence first
        silenceError = testing_support::platformErrorOf([&] { wave.append(ramp(48'000, 2, 1), 1'000'000); });
    }
    {
        // Room for two of the three frames behind the header, so the block itself fails, not a gap
        // before it.
        const FileSizeLimit limit(44 + 8);
        framesError = testing_support::platformErrorOf([&] { second.append(ramp(48'000, 2, 3, 1), 0); });
    }
    ASSERT_TRUE(silenceError);
    EXPECT_EQ(silenceError->domain(), "POSIX");
    EXPECT_EQ(silenceError->code(), EFBIG);
    // The counter stays at 10 although zeros were added to the file: a gap that could not be
    // written whole isn't counted.
    EXPECT_EQ(wave.samples(), 10u);
    EXPECT_EQ(contents(file()).size(), 44u + 40 + 16'384 * 2 + 100); // the zeros that fitted stay

    ASSERT_TRUE(framesError);
    EXPECT_EQ(framesError->code(), EFBIG);
    // The same holds for samples: a block that failed partway leaves the count where it was.
    EXPECT_EQ(second.samples(), 0u);
}

} // namespace
} // namespace recorder
