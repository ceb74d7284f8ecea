#include "media/encoding.h"
#include "media/linux/export_internal.h"
#include "media/linux/export_precode.h"
#include "media/platform_error.h"
#include "media/unique_fd.h"
#include "support/completion.h"
#include "support/process.h"
#include "support/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using media::ExportStatus;
using media::MediaTime;
using nlohmann::json;
using testing_support::capture;
using testing_support::probe;
using testing_support::TempDir;

constexpr int kRate = 48'000;
constexpr int kFrames = 24;

// The source videos: 24 frames of 320×240 H.264 at timestamps set exactly. The first
// frame comes after zero; the others are irregular and fall between milliseconds.
std::int64_t sourcePts(int n) { return 40'000 + n * 33'367 + (n % 3) * 1'111; }
// FFmpeg 5.1's MP4 muxer rounds a first frame's delay to whole milliseconds, so the video
// whose first frame is at 33,333 µs is a NUT file (no B-frames: NUT leaves their decode
// times to the reader).
constexpr std::int64_t kLateStart = 33'333;

void makeVideo(const fs::path& path, const std::string& pts, const std::string& options)
{
    capture("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " + std::to_string(kFrames) +
            " -vf 'settb=1/1000000,setpts=" + pts + "' -fps_mode passthrough -pix_fmt yuv420p -c:v libx264" +
            " -preset ultrafast -enc_time_base 1/1000000 -copyts " + options + " '" + path.string() + "'");
}

struct Tone {
    double frequency = 1'000;
    double amplitude = 0.3;
    double noise = 0.0; // uniform noise on top, so the encoder has something to spend bits on
};

// The 44-byte header of 16-bit stereo PCM at 48 kHz; UINT32_MAX as the size: no known end.
std::vector<std::uint8_t> wavHeader(std::uint32_t dataBytes)
{
    std::vector<std::uint8_t> header(44);
    auto text = [&](std::size_t at, const char* s) { std::copy_n(s, 4, header.begin() + at); };
    auto little = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    text(0, "RIFF"), little(4, dataBytes == UINT32_MAX ? UINT32_MAX : 36 + dataBytes, 4), text(8, "WAVE");
    text(12, "fmt "), little(16, 16, 4), little(20, 1, 2), little(22, 2, 2), little(24, kRate, 4);
    little(28, kRate * 4, 4), little(32, 4, 2), little(34, 16, 2);
    text(36, "data"), little(40, dataBytes, 4);
    return header;
}

// 16-bit stereo PCM at 48 kHz, both channels alike, frames `first` … `first + count`.
std::vector<std::uint8_t> wavSamples(std::int64_t first, std::int64_t count, const Tone& tone)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(count) * 4);
    std::uint32_t noise = 12345u + static_cast<std::uint32_t>(first);
    for (std::int64_t i = first; i < first + count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        double value = tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * double(i) / kRate) +
                       tone.noise * (double(noise >> 8) / double(1u << 24) * 2 - 1);
        auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767));
        for (int channel = 0; channel < 2; ++channel) {
            bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
            bytes.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
        }
    }
    return bytes;
}

void writeWav(const fs::path& path, std::int64_t frames, const Tone& tone)
{
    std::ofstream out(path, std::ios::binary);
    auto header = wavHeader(static_cast<std::uint32_t>(frames * 4));
    auto samples = wavSamples(0, frames, tone);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
}

bool sameTime(MediaTime a, MediaTime b)
{
    return static_cast<__int128>(a.value) * b.timescale == static_cast<__int128>(b.value) * a.timescale;
}

// Whole samples in `time`: audio cut at the video's end stops at the last sample before it.
std::vector<char> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::int64_t samplesIn(MediaTime time) { return time.value * kRate / time.timescale; }

// The end the recorder computes: the last frame's timestamp plus one frame at 30 fps.
MediaTime endAfter(std::int64_t lastPts) { return media::add(MediaTime::micros(lastPts), {1, 30}); }

// Times are compared in units of 1/3,000,000 s, where the sources' microseconds and the
// movies' time scales all land on whole units.
constexpr std::int64_t kUnits = 3'000'000;

std::int64_t units(std::int64_t value, const std::string& timeBase)
{
    const std::int64_t den = std::stoll(timeBase.substr(timeBase.find('/') + 1));
    EXPECT_EQ(timeBase.substr(0, 2), "1/");
    EXPECT_EQ(kUnits % den, 0) << timeBase;
    return value * (kUnits / den);
}

std::int64_t units(MediaTime time)
{
    EXPECT_EQ(time.value * kUnits % time.timescale, 0);
    return time.value * kUnits / time.timescale;
}

struct Packet {
    std::int64_t pts;
    std::int64_t dts;
    std::string size;
    std::string hash;
    bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Packet& p)
{
    return out << "{pts " << p.pts << " dts " << p.dts << " size " << p.size << "}";
}

// The first video track's packets in decode order, with their data's hash.
std::vector<Packet> videoPackets(const fs::path& movie)
{
    json info = probe(movie, "-select_streams v:0 -show_packets -show_data_hash MD5");
    const std::string timeBase = info["streams"][0]["time_base"];
    std::vector<Packet> packets;
    for (const json& p : info["packets"])
        packets.push_back({units(p["pts"].get<std::int64_t>(), timeBase), units(p["dts"].get<std::int64_t>(), timeBase),
                           p["size"], p["data_hash"]});
    return packets;
}

// Where a stream's presentation starts and ends.
std::pair<std::int64_t, std::int64_t> streamSpan(const json& stream)
{
    const std::string timeBase = stream["time_base"];
    const std::int64_t start = units(stream["start_pts"].get<std::int64_t>(), timeBase);
    return {start, start + units(stream["duration_ts"].get<std::int64_t>(), timeBase)};
}

json streamsOf(const fs::path& movie, const std::string& type)
{
    json all = probe(movie)["streams"];
    json selected = json::array();
    for (const json& stream : all)
        if (stream["codec_type"] == type)
            selected.push_back(stream);
    return selected;
}

// The enabled flag and the alternate group of each track header (tkhd), in file order.
struct TrackHeader {
    bool enabled;
    int alternateGroup;
};

std::vector<TrackHeader> trackHeaders(const fs::path& movie)
{
    std::vector<TrackHeader> headers;
    for (const testing_support::IndexBox& box : testing_support::indexBoxes(movie)) {
        if (box.type != "tkhd")
            continue;
        const bool wide = box.body.at(0) == 1;
        const std::size_t group = (wide ? 36 : 24) + 10;
        headers.push_back({(testing_support::bigEndian(box.body, 1, 3) & 1) != 0,
                           static_cast<int>(testing_support::bigEndian(box.body, group, 2))});
    }
    return headers;
}

// The decoded left channel of audio track `index`.
std::vector<float> decodedAudio(const fs::path& movie, int index)
{
    std::string bytes = capture("ffmpeg -v error -i '" + movie.string() + "' -map 0:a:" + std::to_string(index) +
                                " -f f32le -");
    std::vector<float> samples(bytes.size() / (2 * sizeof(float)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        std::memcpy(&samples[i], bytes.data() + 2 * i * sizeof(float), sizeof(float));
    return samples;
}

// The amplitude of the sine at `frequency` in `count` samples from `from` (Goertzel).
double toneAmplitude(const std::vector<float>& samples, double frequency, std::size_t from, std::size_t count)
{
    if (samples.size() < from + count)
        return -1;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(count);
}

struct Outcome {
    ExportStatus status;
    std::optional<std::string> error;
    bool calledOnceElsewhere;
};

// Starts the export and waits for its completion.
Outcome exportTo(media::ExportSession& session, const fs::path& movie)
{
    session.setOutput(movie);
    const bool once = testing_support::completesOnceElsewhere(
        [&](std::function<void()> done) { session.exportAsynchronously(std::move(done)); });
    return {session.status(), session.error(), once};
}

class ExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fixtures_ = new TempDir;
        makeVideo(bframes(), "40000+N*33367+mod(N\\,3)*1111", "-bf 3 -g 12 -video_track_timescale 1000000");
        makeVideo(late(), std::to_string(kLateStart) + "+N*33367", "-bf 0");
    }
    static void TearDownTestSuite()
    {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    static fs::path bframes() { return fixtures_->path() / "video.mp4"; }
    static fs::path late() { return fixtures_->path() / "late.nut"; }

    // Composes `video` up to `end` with each WAV up to min(end, its length), as the recorder does.
    static std::unique_ptr<media::ExportSession> session(const fs::path& video, MediaTime end,
                                                         const std::vector<fs::path>& audio,
                                                         media::AudioPrecoder* precoded = nullptr)
    {
        auto composition = media::makeComposition();
        auto asset = media::openAsset(video);
        composition->insertVideo(*asset, end);
        for (const fs::path& url : audio) {
            auto wav = media::openAsset(url);
            composition->insertAudio(*wav, media::minimum(end, wav->duration()), {url.stem().string(), "eng"});
        }
        composition->setMixLabel({"mix", "kor"});
        return media::makeExportSession(*composition, precoded);
    }

    // Exports the files with what `precoder` encoded ahead into dir/ahead.mp4, and without it
    // into dir/at-the-end.mp4: the same movie, byte for byte.
    static void expectTheMovieEncodedAtTheEnd(const fs::path& dir, MediaTime end, const std::vector<fs::path>& files,
                                              media::AudioPrecoder& precoder)
    {
        auto ahead = session(bframes(), end, files, &precoder);
        Outcome outcome = exportTo(*ahead, dir / "ahead.mp4");
        ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
        auto atTheEnd = session(bframes(), end, files);
        outcome = exportTo(*atTheEnd, dir / "at-the-end.mp4");
        ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
        EXPECT_TRUE(readFile(dir / "ahead.mp4") == readFile(dir / "at-the-end.mp4"));
    }

    static TempDir* fixtures_;
    TempDir dir_;
};

TempDir* ExportTest::fixtures_ = nullptr;

TEST_F(ExportTest, FixturesCarryTheIntendedTimestamps)
{
    std::vector<Packet> packets = videoPackets(bframes());
    ASSERT_EQ(packets.size(), std::size_t(kFrames));
    std::vector<std::int64_t> pts;
    bool reordered = false;
    for (const Packet& p : packets) {
        pts.push_back(p.pts);
        reordered |= p.dts < p.pts;
    }
    std::sort(pts.begin(), pts.end());
    for (int n = 0; n < kFrames; ++n)
        EXPECT_EQ(pts[n], sourcePts(n) * 3) << n;
    EXPECT_TRUE(reordered) << "the fixture should have B-frames";
    EXPECT_EQ(videoPackets(late()).at(0).pts, kLateStart * 3);
}

TEST_F(ExportTest, AssetReportsItsTracksAndExactDuration)
{
    writeWav(dir_ / "odd.wav", 12'345, {});
    std::ofstream(dir_ / "notes.txt") << "not a movie\n";
    std::ofstream(dir_ / "empty.wav");
    struct Case {
        fs::path url;
        int video;
        int audio;
        std::optional<MediaTime> duration;
    } cases[] = {
        {bframes(), 1, 0, std::nullopt},
        {dir_ / "odd.wav", 0, 1, MediaTime{12'345, kRate}},
        {dir_ / "missing.mp4", 0, 0, MediaTime{0, 1}},
        {dir_ / "notes.txt", 0, 0, MediaTime{0, 1}},
        {dir_ / "empty.wav", 0, 0, MediaTime{0, 1}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<media::Asset> asset;
        ASSERT_NO_THROW(asset = media::openAsset(c.url)) << c.url;
        EXPECT_EQ(asset->url(), c.url);
        EXPECT_EQ(asset->videoTrackCount(), c.video) << c.url;
        EXPECT_EQ(asset->audioTrackCount(), c.audio) << c.url;
        if (c.duration) {
            EXPECT_TRUE(sameTime(asset->duration(), *c.duration))
                << c.url << ": " << asset->duration().value << "/" << asset->duration().timescale;
        }
    }
}

TEST_F(ExportTest, CompositionRefusesRangesItCannotTake)
{
    writeWav(dir_ / "a.wav", kRate, {});
    fs::copy_file(bframes(), dir_ / "gone.mp4");
    auto wav = media::openAsset(dir_ / "a.wav");
    auto video = media::openAsset(bframes());
    auto gone = media::openAsset(dir_ / "gone.mp4");
    fs::remove(dir_ / "gone.mp4");
    const MediaTime second{1, 1};

    struct Case {
        const char* what;
        const media::Asset& asset;
        bool asVideo;
        MediaTime duration;
    } cases[] = {
        {"audio file as video", *wav, true, second},
        {"video file as audio", *video, false, second},
        {"empty range", *video, true, {0, 1}},
        {"file removed after opening", *gone, true, second},
    };
    for (const Case& c : cases) {
        auto composition = media::makeComposition();
        if (c.asVideo)
            EXPECT_THROW(composition->insertVideo(c.asset, c.duration), media::PlatformError) << c.what;
        else
            EXPECT_THROW(composition->insertAudio(c.asset, c.duration, {}), media::PlatformError) << c.what;
    }

    auto composition = media::makeComposition();
    EXPECT_NO_THROW(composition->insertVideo(*video, second));
    EXPECT_NO_THROW(composition->insertAudio(*wav, second, {}));
}

TEST_F(ExportTest, MovieCopiesTheVideoAndEncodesTheAudio)
{
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    writeWav(dir_ / "presentation.wav", 3 * kRate / 2, {1'000, 0.3, 0.25});
    auto export_ = session(bframes(), end, {dir_ / "presentation.wav"});
    ASSERT_TRUE(export_);
    const fs::path movie = dir_ / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.calledOnceElsewhere);
    EXPECT_GT(export_->progress(), std::uint64_t(kFrames));

    // The index comes first, so playback can start before the whole file has arrived.
    std::vector<std::string> boxes = testing_support::topLevelBoxes(movie);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);

    // The same H.264 packets at the same times, none re-encoded.
    EXPECT_EQ(videoPackets(movie), videoPackets(bframes()));
    json video = streamsOf(movie, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["codec_name"], "h264");
    EXPECT_EQ(video[0]["width"], 320);
    EXPECT_EQ(streamSpan(video[0]), std::make_pair(sourcePts(0) * 3, units(end)));

    json audio = streamsOf(movie, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["codec_name"], "aac");
    EXPECT_EQ(audio[0]["profile"], "LC");
    EXPECT_EQ(audio[0]["sample_rate"], "48000");
    EXPECT_EQ(audio[0]["channels"], 2);
    EXPECT_NEAR(std::stod(audio[0]["bit_rate"].get<std::string>()), 256'000, 256'000 * 0.15);
    EXPECT_EQ(audio[0]["start_pts"], 0);
    EXPECT_EQ(audio[0]["duration_ts"], samplesIn(end));

    std::vector<TrackHeader> tracks = trackHeaders(movie);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].enabled);
    EXPECT_TRUE(tracks[1].enabled);

    auto asset = media::openAsset(movie);
    EXPECT_EQ(asset->videoTrackCount(), 1);
    EXPECT_EQ(asset->audioTrackCount(), 1);
    EXPECT_TRUE(sameTime(asset->duration(), end));
}

// H.264 in MP4 marks only IDR pictures as sync samples. A stream of scene cuts has I pictures
// that are not IDR (here 18 of 24): the movie keeps the source's sync samples, and no parser's
// view of the pictures adds the others.
TEST_F(ExportTest, SyncSamplesAreTheSources)
{
    const fs::path source = dir_ / "cuts.mp4";
    capture("ffmpeg -v error -y -f lavfi -i \"nullsrc=size=320x240:rate=30,geq=lum='if(mod(N\\,2)\\,random(1)*255\\,128)'"
            ":cb=128:cr=128\" -frames:v 24 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 24 -keyint_min 12"
            " -video_track_timescale 30000 '" + source.string() + "'");
    const auto expected = testing_support::syncSamples(source);
    ASSERT_TRUE(expected);
    ASSERT_EQ(*expected, (std::vector<std::uint32_t>{1, 13}));
    writeWav(dir_ / "presentation.wav", kRate, {1'000, 0.3, 0.25});
    auto export_ = session(source, {24, 30}, {dir_ / "presentation.wav"});
    ASSERT_TRUE(export_);
    const fs::path movie = dir_ / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
    EXPECT_EQ(testing_support::syncSamples(movie), expected);
    EXPECT_EQ(videoPackets(movie), videoPackets(source));
}

// The movie's video samples are copied from the source file by the kernel; where it cannot
// copy between the two (here another file system, a tmpfs), they are read and written.
TEST_F(ExportTest, AMovieOnAnotherFileSystemHasTheSameSamples)
{
    std::string pattern = "/dev/shm/pellori-export-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data()))
        GTEST_SKIP() << "no /dev/shm";
    const fs::path folder = pattern;
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    writeWav(dir_ / "presentation.wav", kRate, {1'000, 0.3, 0.25});
    auto export_ = session(bframes(), end, {dir_ / "presentation.wav"});
    ASSERT_TRUE(export_);
    const fs::path movie = folder / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    EXPECT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
    EXPECT_EQ(videoPackets(movie), videoPackets(bframes()));
    EXPECT_EQ(streamsOf(movie, "audio").size(), 1u);
    fs::remove_all(folder);
}

TEST_F(ExportTest, AudioTrackEndsWithTheVideoOrWithItsFile)
{
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    struct Case {
        std::int64_t frames;
        std::int64_t expected;
    } cases[] = {
        {2 * kRate, samplesIn(end)}, // longer than the video: cut at its end
        {kRate / 2, kRate / 2},      // shorter: ends where the file ends
        {20'001, 20'001},            // not a whole AAC frame
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.frames);
        writeWav(dir_ / (name + ".wav"), c.frames, {});
        auto export_ = session(bframes(), end, {dir_ / (name + ".wav")});
        Outcome outcome = exportTo(*export_, dir_ / (name + ".mp4"));
        ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
        json audio = streamsOf(dir_ / (name + ".mp4"), "audio");
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0]["start_pts"], 0) << name;
        EXPECT_EQ(audio[0]["duration_ts"], c.expected) << name;
    }
}

TEST_F(ExportTest, TwoAudioFilesGiveTheirMixFirstThenBothOriginals)
{
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    const std::int64_t narration = kRate * 6 / 10;
    writeWav(dir_ / "presentation.wav", 3 * kRate / 2, {1'000, 0.3, 0.01});
    writeWav(dir_ / "microphone.wav", narration, {440, 0.3, 0.01});
    auto export_ = session(bframes(), end, {dir_ / "presentation.wav", dir_ / "microphone.wav"});
    const fs::path movie = dir_ / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");

    json audio = streamsOf(movie, "audio");
    ASSERT_EQ(audio.size(), 3u);
    const std::int64_t lengths[] = {samplesIn(end), samplesIn(end), narration};
    const int defaults[] = {1, 0, 0};
    const char* names[] = {"mix", "presentation", "microphone"};
    const char* languages[] = {"kor", "eng", "eng"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(audio[i]["codec_name"], "aac") << i;
        EXPECT_EQ(audio[i]["duration_ts"], lengths[i]) << i;
        EXPECT_EQ(audio[i]["disposition"]["default"], defaults[i]) << i;
        EXPECT_EQ(audio[i]["tags"]["handler_name"], names[i]) << i;
        EXPECT_EQ(audio[i]["tags"]["language"], languages[i]) << i;
    }

    // Players that play one track play the enabled mix; the originals are its alternates.
    std::vector<TrackHeader> tracks = trackHeaders(movie);
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_TRUE(tracks[0].enabled);
    EXPECT_TRUE(tracks[1].enabled);
    EXPECT_FALSE(tracks[2].enabled);
    EXPECT_FALSE(tracks[3].enabled);
    EXPECT_NE(tracks[1].alternateGroup, 0);
    EXPECT_EQ(tracks[2].alternateGroup, tracks[1].alternateGroup);
    EXPECT_EQ(tracks[3].alternateGroup, tracks[1].alternateGroup);
    EXPECT_NE(tracks[0].alternateGroup, tracks[1].alternateGroup);

    // Half a second while both files sound: 500 and 220 whole periods.
    const std::size_t from = kRate / 20, count = kRate / 2;
    struct Expectation {
        int track;
        bool presentation;
        bool narration;
    } expectations[] = {{0, true, true}, {1, true, false}, {2, false, true}};
    for (const Expectation& e : expectations) {
        std::vector<float> samples = decodedAudio(movie, e.track);
        const double high = toneAmplitude(samples, 1'000, from, count);
        const double low = toneAmplitude(samples, 440, from, count);
        EXPECT_NEAR(high, e.presentation ? 0.3 : 0.0, 0.03) << "track " << e.track;
        EXPECT_NEAR(low, e.narration ? 0.3 : 0.0, 0.03) << "track " << e.track;
    }
}

// The audio encoded while the WAV files grow, as the WAV writer grows them (a zero header, then
// samples, then the header at the finish), gives the movie that encoding them all at the finish
// gives, byte for byte: one file, and two of different lengths, cut at the video's end or
// ending before it.
TEST_F(ExportTest, AudioEncodedWhileTheFilesGrowGivesTheSameMovie)
{
    const MediaTime end{4'500'001, 1'000'000};
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, Tone>> files; // frames, tone
    } cases[] = {
        {"presentation audio", {{5 * kRate + 77, {1'000, 0.3, 0.05}}}},
        {"presentation audio and narration", {{5 * kRate + 77, {1'000, 0.9, 0.05}}, {37 * kRate / 10, {440, 0.9, 0.05}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<fs::path> files;
        std::vector<std::ofstream> outs;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            files.push_back(dir / (i == 0 ? "presentation.wav" : "microphone.wav"));
            outs.emplace_back(files.back(), std::ios::binary);
            const std::vector<char> zeros(44, 0);
            outs.back().write(zeros.data(), 44);
            outs.back().flush();
        }
        auto precoder = media::makeAudioPrecoder(files);
        ASSERT_NE(precoder, nullptr);
        // A quarter of a second of each file at a time, and the movie's end following.
        const std::int64_t step = kRate / 4;
        std::int64_t longest = 0;
        for (const auto& file : c.files)
            longest = std::max(longest, file.first);
        for (std::int64_t at = 0; at < longest; at += step) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                const std::int64_t count = std::clamp<std::int64_t>(c.files[i].first - at, 0, step);
                const auto bytes = wavSamples(at, count, c.files[i].second);
                outs[i].write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                outs[i].flush();
            }
            precoder->movieReaches(media::minimum(end, {at + step, kRate}));
        }
        // Encoding caught up with most of the sound before the finish.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (precoder->encodedUntil().seconds() < 3.0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(precoder->encodedUntil().seconds(), 3.0);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto header = wavHeader(static_cast<std::uint32_t>(c.files[i].first * 4));
            outs[i].seekp(0);
            outs[i].write(reinterpret_cast<const char*>(header.data()), 44);
            outs[i].close();
        }

        expectTheMovieEncodedAtTheEnd(dir.path(), end, files, *precoder);
        EXPECT_EQ(streamsOf(dir / "ahead.mp4", "audio").size(), c.files.size() > 1 ? 3u : 1u);
    }
}

// A backlog: the files' sound came faster than encoding ahead takes it (after a long gap, a
// sender faster than real time, a busy machine), and the stop comes in the middle of it. The
// export takes the tracks at once (encoding ahead ends at its next frame; it used to run the
// whole backlog first while the export's deadline, seeing no progress, ran out) and the movie
// is the same, byte for byte, wherever encoding ahead stopped.
TEST_F(ExportTest, AnExportInTheMiddleOfABacklogGivesTheSameMovie)
{
    const std::int64_t frames = 20 * kRate;
    const MediaTime end{frames, kRate};
    std::vector<fs::path> files{dir_ / "presentation.wav", dir_ / "microphone.wav"};
    const Tone tones[] = {{1'000, 0.6, 0.05}, {440, 0.6, 0.05}};
    for (std::size_t i = 0; i < files.size(); ++i)
        writeWav(files[i], frames, tones[i]);
    auto precoder = media::makeAudioPrecoder(files);
    ASSERT_NE(precoder, nullptr);
    precoder->movieReaches(end);
    // Encoding ahead looks at the files every quarter of a second: by now it is in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    expectTheMovieEncodedAtTheEnd(dir_.path(), end, files, *precoder);
}

// The export takes a track while encoding ahead is in the middle of a backlog of a minute:
// it gets the track part way, at once. Encoding ahead used to run the whole backlog first,
// the export waiting without progress (an hour's backlog outlasted its 300 s deadline).
TEST_F(ExportTest, TakingATrackStopsEncodingAheadPartWay)
{
    const std::int64_t frames = 60 * kRate;
    const std::vector<fs::path> files{dir_ / "presentation.wav"};
    writeWav(files[0], frames, {1'000, 0.6, 0.05});
    media::exporting::AudioPrecoding precoding(files);
    precoding.movieReaches({frames, kRate});
    // Encoding ahead looks at the files every quarter of a second: by now it is in the backlog
    // (a minute of sound takes it a second or more; if it has not begun, it takes nothing).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto track = precoding.take(files);
    ASSERT_NE(track, nullptr);
    EXPECT_LT(track->encoder->sampleCount(), frames - 2 * 1'024);
}

// A tone that never ends.
class EndlessTone final : public media::exporting::SampleSource {
public:
    int addTo(float* left, float* right, int count) override
    {
        for (int i = 0; i < count; ++i) {
            const float value = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440 * float(taken_ + i) / kRate);
            left[i] += value;
            right[i] += value;
        }
        taken_ += count;
        return count;
    }
};

// Encoding ahead ends at the next frame once told to stop, whatever is available; told before
// it starts, it encodes nothing.
TEST(AudioTrackEncoder, EncodingAheadEndsAtTheNextFrameOnceStopped)
{
    std::vector<std::unique_ptr<media::exporting::SampleSource>> sources;
    sources.push_back(std::make_unique<EndlessTone>());
    media::exporting::AudioTrackEncoder encoder(std::move(sources));
    const std::vector<std::int64_t> available{600 * std::int64_t{kRate}}; // ten minutes
    std::atomic<bool> stop = false;
    int packets = 0;
    encoder.encodeAhead(available, [&](media::exporting::Packet) { stop = ++packets == 5; }, stop);
    EXPECT_EQ(packets, 5);
    const std::int64_t encoded = encoder.sampleCount();
    // The AAC encoder gives a frame's packet a frame or two after the frame.
    EXPECT_GT(encoded, 0);
    EXPECT_LE(encoded, 8 * 1'024);
    encoder.encodeAhead(available, [&](media::exporting::Packet) { ++packets; }, stop);
    EXPECT_EQ(encoder.sampleCount(), encoded);
    EXPECT_EQ(packets, 5);
}

// Two sources at full scale would sum to twice full scale and clip hard. The mix stays below
// full scale and holds the two tones at one steady gain, with no distortion worth naming.
TEST_F(ExportTest, TheMixOfTwoFullScaleSourcesIsLimitedNotClipped)
{
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    writeWav(dir_ / "presentation.wav", kRate, {1'000, 1.0});
    writeWav(dir_ / "microphone.wav", kRate, {440, 1.0});
    auto export_ = session(bframes(), end, {dir_ / "presentation.wav", dir_ / "microphone.wav"});
    const fs::path movie = dir_ / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");

    const std::vector<float> mix = decodedAudio(movie, 0);
    ASSERT_GE(static_cast<std::int64_t>(mix.size()), samplesIn(end));
    float peak = 0;
    for (float sample : mix)
        peak = std::max(peak, std::abs(sample));
    EXPECT_LT(peak, 0.95f);

    // Half a second, 500 and 220 whole periods, after the limiter has settled.
    const std::size_t from = kRate / 5, count = kRate / 2;
    const double high = toneAmplitude(mix, 1'000, from, count);
    const double low = toneAmplitude(mix, 440, from, count);
    EXPECT_NEAR(high, low, 0.01);
    EXPECT_GT(high, 0.4);
    double power = 0;
    for (std::size_t i = from; i < from + count; ++i)
        power += double(mix[i]) * mix[i] / double(count);
    const double tones = (high * high + low * low) / 2;
    EXPECT_LT(10 * std::log10((power - tones) / tones), -40) << "distortion and noise against the tones";

    // Each source on its own track is as it was (the AAC encoder keeps full scale within 0.5 dB).
    EXPECT_NEAR(toneAmplitude(decodedAudio(movie, 1), 1'000, from, count), 1.0, 0.06);
    EXPECT_NEAR(toneAmplitude(decodedAudio(movie, 2), 440, from, count), 1.0, 0.06);
}

TEST_F(ExportTest, CutInsideTheVideoKeepsADecodablePrefix)
{
    const std::vector<Packet> source = videoPackets(bframes());
    // At a frame (which goes), just after one (which stays), and after the last.
    const MediaTime ends[] = {MediaTime::micros(sourcePts(10)), MediaTime::micros(sourcePts(13) + 1),
                              endAfter(sourcePts(kFrames - 1))};
    writeWav(dir_ / "a.wav", kRate, {});
    for (const MediaTime& end : ends) {
        const std::string name = std::to_string(end.value) + "-" + std::to_string(end.timescale) + ".mp4";
        auto export_ = session(bframes(), end, {dir_ / "a.wav"});
        Outcome outcome = exportTo(*export_, dir_ / name);
        ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");

        std::vector<Packet> expected;
        for (const Packet& p : source) {
            if (p.pts >= units(end))
                break;
            expected.push_back(p);
        }
        EXPECT_EQ(videoPackets(dir_ / name), expected) << name;
        json video = streamsOf(dir_ / name, "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(streamSpan(video[0]).second, units(end)) << name;
        EXPECT_EQ(capture("ffmpeg -v error -i '" + (dir_ / name).string() + "' -f null - 2>&1"), "") << name;
    }
}

TEST_F(ExportTest, FirstFrameKeepsAnOffsetBetweenMilliseconds)
{
    const MediaTime end = endAfter(kLateStart + (kFrames - 1) * 33'367);
    writeWav(dir_ / "a.wav", kRate, {});
    auto export_ = session(late(), end, {dir_ / "a.wav"});
    const fs::path movie = dir_ / "movie.mp4";
    Outcome outcome = exportTo(*export_, movie);
    ASSERT_EQ(outcome.status, ExportStatus::completed) << outcome.error.value_or("");
    std::vector<Packet> packets = videoPackets(movie);
    ASSERT_EQ(packets.size(), std::size_t(kFrames));
    for (int n = 0; n < kFrames; ++n)
        EXPECT_EQ(packets[n].pts, (kLateStart + n * 33'367) * 3) << n;
    EXPECT_EQ(streamSpan(streamsOf(movie, "video")[0]), std::make_pair(kLateStart * 3, units(end)));
}

TEST_F(ExportTest, FailureNamesThePlatformErrorAndLeavesNoMovie)
{
    const MediaTime end = endAfter(sourcePts(kFrames - 1));
    writeWav(dir_ / "a.wav", kRate, {});
    struct Case {
        const char* what;
        std::function<void(const fs::path& video, const fs::path& movie)> prepare;
        std::function<std::string(const fs::path& video, const fs::path& movie)> error;
        bool movieStays;
    } cases[] = {
        {"the movie already exists",
         [](const fs::path&, const fs::path& movie) { std::ofstream(movie) << "keep"; },
         [](const fs::path&, const fs::path& movie) {
             return media::PlatformError::posix(EEXIST, movie.string()).description();
         },
         true},
        {"the video is gone",
         [](const fs::path& video, const fs::path&) { fs::remove(video); },
         [](const fs::path& video, const fs::path&) {
             return media::PlatformError::ffmpeg(-ENOENT, video.string()).description();
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path video = dir_ / ("video" + std::to_string(index) + ".mp4");
        const fs::path movie = dir_ / ("movie" + std::to_string(index++) + ".mp4");
        fs::copy_file(bframes(), video);
        auto export_ = session(video, end, {dir_ / "a.wav"});
        c.prepare(video, movie);
        Outcome outcome = exportTo(*export_, movie);
        EXPECT_EQ(outcome.status, ExportStatus::failed) << c.what;
        EXPECT_EQ(outcome.error, c.error(video, movie)) << c.what;
        EXPECT_TRUE(outcome.calledOnceElsewhere) << c.what;
        EXPECT_EQ(fs::exists(movie), c.movieStays) << c.what;
        if (c.movieStays) {
            std::ifstream in(movie);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep") << c.what;
        }
    }
}

// Feeds a WAV without end into a FIFO until stopped, so an export reading it is certainly
// still running when it is cancelled.
class EndlessWav {
public:
    explicit EndlessWav(fs::path path) : path_(std::move(path))
    {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
        thread_ = std::thread([this] { feed(); });
    }
    ~EndlessWav()
    {
        stop_ = true;
        // Releases a feeder still waiting for a reader to open the FIFO.
        const media::UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK));
        thread_.join();
    }

private:
    void feed()
    {
        // A write after the reader has gone fails with EPIPE instead of killing the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Each reader gets the file from its start: the export opens it once to look at its
        // header and then again to read it.
        while (!stop_) {
            const media::UniqueFd fifo(::open(path_.c_str(), O_WRONLY));
            if (!fifo.isValid())
                return;
            const int fd = fifo.get();
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            std::vector<std::uint8_t> pending = wavHeader(UINT32_MAX);
            std::int64_t written = 0;
            while (!stop_) {
                if (pending.empty()) {
                    pending = wavSamples(written, 1'024, {});
                    written += 1'024;
                }
                const ssize_t done = ::write(fd, pending.data(), pending.size());
                if (done > 0) {
                    pending.erase(pending.begin(), pending.begin() + done);
                } else if (errno == EAGAIN) {
                    pollfd room{fd, POLLOUT, 0};
                    ::poll(&room, 1, 20);
                } else {
                    break; // the reader has gone
                }
            }
        }
    }

    fs::path path_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST_F(ExportTest, CancelStopsTheExportAndRemovesThePartialMovie)
{
    const MediaTime end{7'200, 1}; // two hours: the last frame stays until then
    const fs::path wav = dir_ / "microphone.wav";
    writeWav(wav, kRate, {});
    auto composition = media::makeComposition();
    composition->insertVideo(*media::openAsset(bframes()), end);
    composition->insertAudio(*media::openAsset(wav), end, {});
    auto export_ = media::makeExportSession(*composition);
    fs::remove(wav);
    EndlessWav feeder(wav);

    const fs::path movie = dir_ / "movie.mp4";
    export_->setOutput(movie);
    std::atomic<int> calls = 0;
    export_->exportAsynchronously([&] { ++calls; });
    // The movie is written into a file beside the output that has no name until it is complete.
    auto partial = [&] { return testing_support::holdsUnnamedFileIn(0, dir_.path()); };
    for (int i = 0; i < 10'000 && !partial(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(partial()) << "the export did not start writing";
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_EQ(export_->status(), ExportStatus::exporting);

    export_->cancelExport();
    EXPECT_EQ(export_->status(), ExportStatus::cancelled);
    EXPECT_FALSE(export_->error());
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_FALSE(partial());
    EXPECT_EQ(testing_support::entriesStartingWith(dir_.path(), "."), std::vector<std::string>{});
    EXPECT_EQ(calls, 1);
}

} // namespace
