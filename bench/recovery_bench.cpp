// What crash safety costs and what it saves: the time from a termination signal or the
// parent's death to a finished movie, the rewrite of the video at the finish, the data sync,
// and a kill sweep (recovered seconds against the seconds sent).
//
//   pellori_bench_recovery [kills]     default 24 kills of 2 to 18 s; 0 skips the sweep

#include "media/encoding.h"
#include "media/unique_fd.h"
#include "media/video_recovery.h"
#include "support/live.h"
#include "support/stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Takes its own copy, so sorting leaves the caller's list as it was. An even count gives the upper
// of the two middle values: of 20 samples, the 11th smallest. An empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The path goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string configuration(const fs::path& output, int width, int height)
{
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"fps\":30,\"output\":\""
           + output.string() + "\",\"presentationAudio\":true}";
}

Bytes framePacket(int index, int width, int height)
{
    // Microseconds at 30 fps. Multiplying before dividing keeps the rounding from adding up: frame
    // 1 is at 33,333, frame 3 at exactly 100,000.
    const std::uint64_t at = static_cast<std::uint64_t>(index) * 100'000 / 3;
    // 48,000 / 30 = 1,600 sample frames for each picture, two interleaved channels.
    std::vector<float> tone(1'600 * 2);
    // i / 2 gives both channels the same value. The 1,600 * index offset carries the phase over
    // from the packet before: a 1 kHz period is 48 samples, which does not divide 1,600, so
    // starting each packet at zero would break the tone at every joint.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000 * double(1'600 * index + i / 2) / 48'000.0));
    return Stream()
        .audio(at, 48'000, 2, tone)
        .frame(at, solidFrame(width, height, std::uint8_t(index * 7), std::uint8_t(index * 3), 128))
        .bytes();
}

// Ten seconds of 1280×720 at 30 fps with audio, then the interruption; the time until "ready".
template <class Recorder, class Interrupt>
double timeToMovie(Recorder& recorder, const fs::path& output, Interrupt interrupt)
{
    recorder.send(Stream().configuration(configuration(output, 1280, 720)).bytes());
    for (int i = 0; i < 300; ++i)
        recorder.send(framePacket(i, 1280, 720));
    // The frames are sent faster than real time, so the clock must not start until the recorder
    // reports all 300; otherwise the result would include its backlog. The comma in the pattern
    // keeps a longer number such as 3000 from matching.
    recorder.waitFor(R"("frames":300,)", 120s);
    const auto start = Clock::now();
    interrupt();
    recorder.waitFor(R"("phase":"ready")", 120s);
    // Taken before wait(), so the process's own exit is not part of the figure.
    const double elapsed = secondsSince(start);
    recorder.wait();
    return elapsed;
}

void interruptions()
{
    std::vector<double> signal, held, closed;
    for (int run = 0; run < 5; ++run) {
        {
            // Declared before the recorder, so the folder is destroyed after it.
            TempDir dir;
            LiveProgram recorder(binary("PelloriRecorder"), {});
            signal.push_back(timeToMovie(recorder, dir / "talk.mp4", [&] { ::kill(recorder.pid(), SIGTERM); }));
        }
        // With the pipe held open the recorder gets no end of input when its parent dies, so the
        // two cases measure different ways of noticing the death.
        for (const bool hold : {true, false}) {
            TempDir dir;
            ParentedRecorder recorder(binary("PelloriRecorder"), {}, hold);
            (hold ? held : closed).push_back(timeToMovie(recorder, dir / "talk.mp4", [&] { recorder.killParent(); }));
        }
    }
    std::printf("10 s of 1280x720 with audio, from the interruption to the \"ready\" line (median of 5):\n");
    std::printf("  SIGTERM                          %.2f s\n", median(signal));
    std::printf("  parent killed, pipe held open    %.2f s\n", median(held));
    std::printf("  parent killed, pipe closed       %.2f s\n", median(closed));
}

// The finish's rewrite of the fragmented video into a plain MP4: the time of a finish with
// it against one without it, on the same pictures.
void rewrite()
{
    const int width = 1920, height = 1080, frames = 600;
    // The fixed seed gives both passes, and later runs of the program, the same pictures.
    std::mt19937 random(1);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 8; ++i) {
        std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
        for (auto& b : rgba)
            b = std::uint8_t(random() & 0x3F);
        pictures.push_back(std::move(rgba));
    }
    double with = 0, without = 0;
    std::uint64_t bytes = 0;
    for (const bool unfragment : {true, false}) {
        TempDir dir;
        auto writer = media::makeVideoWriter(dir / "video.mp4");
        writer->addInput({width, height, 30, 16'588'800, 60});
        writer->startWriting();
        auto render = media::makeRenderContext(width, height);
        for (int i = 0; i < frames; ++i) {
            // Frames go in as fast as the writer takes them, not at 30 fps; this poll is what
            // holds the loop back.
            while (!writer->isReadyForMoreMediaData())
                std::this_thread::sleep_for(1ms);
            media::PixelBuffer buffer = writer->pixelBufferPool()->createPixelBuffer();
            render->render(pictures[std::size_t(i) % pictures.size()].data(), buffer);
            writer->append(std::move(buffer), std::uint64_t(i) * 100'000 / 3);
        }
        // Let the encoder catch up, so the finish times the finish.
        std::this_thread::sleep_for(3s);
        // The end of the last frame, not its start: 600 * 100,000 / 3 = 20,000,000 µs, while frame
        // 599 starts at about 19,966,667.
        writer->endSession(media::MediaTime::micros(std::uint64_t(frames) * 100'000 / 3));
        const auto start = Clock::now();
        std::promise<void> done;
        auto finished = done.get_future();
        if (unfragment)
            writer->finishWriting([&] { done.set_value(); });
        else
            writer->finishFragments([&] { done.set_value(); });
        // The callbacks hold `done` by reference, so this wait also keeps it alive until they have
        // run.
        finished.wait();
        (unfragment ? with : without) = secondsSince(start);
        // Overwritten by the second pass, so the size printed is that of the file finished without
        // the rewrite.
        bytes = fs::file_size(dir / "video.mp4");
    }
    // The rewrite's speed comes from the difference of the two finishes: 300 MB with 1.5 s against
    // 0.5 s gives 300 MB/s. The 1 ms floor avoids dividing by zero or a negative difference when
    // noise hides the rewrite's cost.
    std::printf("finish of %d 1920x1080 frames (%.1f MB): %.2f s with the rewrite, %.2f s without: %.0f MB/s\n", frames,
                double(bytes) / 1e6, with, without, double(bytes) / 1e6 / std::max(1e-3, with - without));
}

// How long the data sync's fdatasync of two seconds of data takes here (TMPDIR's disk).
void dataSync()
{
    TempDir dir;
    const media::UniqueFd file(::open((dir / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const int fd = file.get();
    // Two seconds of 1920×1080 at the average bit rate, and of one WAV file.
    const std::vector<std::uint8_t> video(4'147'200, 7), audio(384'000, 9);
    std::vector<double> videoMs, audioMs;
    for (int i = 0; i < 20; ++i) {
        // Each write is followed by its own sync, so the audio's figure does not include the
        // video's data. The file grows by both blocks each round.
        for (const auto* data : {&video, &audio}) {
            [[maybe_unused]] ssize_t wrote = ::write(fd, data->data(), data->size());
            // Started after the write, so only the sync is timed.
            const auto start = Clock::now();
            ::fdatasync(fd);
            (data == &video ? videoMs : audioMs).push_back(secondsSince(start) * 1e3);
        }
    }
    std::printf("fdatasync on this disk (median of 20): %.1f ms after 4.1 MB (2 s of 1080p video), "
                "%.1f ms after 384 kB (2 s of a WAV file)\n",
                median(videoMs), median(audioMs));
}

// Kills at random moments of a 320×240 recording sent in real time; each recovered.
void sweep(int kills)
{
    std::mt19937 random(24);
    std::uniform_int_distribution<int> moment(2'000, 18'000);
    double sent = 0, recovered = 0, worst = 0;
    // The counter hides the system call's name inside the loop, hence ::kill below.
    for (int kill = 0; kill < kills; ++kill) {
        TempDir dir;
        LiveProgram recorder(binary("PelloriRecorder"), {});
        recorder.send(Stream().configuration(configuration(dir / "talk.mp4", 320, 240)).bytes());
        const auto after = std::chrono::milliseconds(moment(random));
        const auto start = Clock::now();
        int frames = 0;
        while (Clock::now() - start < after) {
            // Each frame is due at a time counted from the start, so a slow send does not delay
            // all later ones. The loop's test comes before this sleep, so one frame may go out at
            // or just after the kill moment: for 2,000 ms, frame 60 is still sent and 61 frames
            // count as 2.033 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(std::uint64_t(frames) * 100'000 / 3));
            recorder.send(framePacket(frames++, 320, 240));
        }
        ::kill(recorder.pid(), SIGKILL);
        // The killed process must be gone before recovery reads its folder.
        recorder.wait();
        const Outcome outcome = run(binary("PelloriRecorder"),
                                    {"--recover", dir.path().string(), (dir / "recovered.mp4").string()}, Bytes{});
        const std::string last = outcome.lines().empty() ? "" : outcome.lines().back();
        // The key with its quotes and colon is 13 characters, so the number starts at + 13: 5967
        // there becomes 5.967 s. With no such key in the last line, the kill counts as nothing
        // recovered.
        const auto at = last.find("\"durationMs\":");
        const double got = at == std::string::npos ? 0 : std::stod(last.substr(at + 13)) / 1e3;
        const double had = double(frames) / 30;
        sent += had;
        recovered += got;
        worst = std::max(worst, had - got);
        std::printf("  kill after %5.2f s: sent %6.3f s, recovered %6.3f s\n", after.count() / 1e3, had, got);
    }
    // The percentage is of total seconds, so long recordings weigh more than short ones.
    std::printf("kill sweep, %d kills: %.1f s sent, %.1f s recovered (%.1f %%), at most %.2f s lost in one\n", kills, sent,
                recovered, 100 * recovered / std::max(sent, 1e-9), worst);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which skips the sweep just as 0 does; the other
    // three measurements run regardless.
    const int kills = argc > 1 ? std::atoi(argv[1]) : 24;
    dataSync();
    interruptions();
    rewrite();
    if (kills > 0)
        sweep(kills);
}
