// The export a stop ends with, alone, on a recording's working files: presentation.wav encoded
// ahead (as the recorder does while it records; not timed), then the movie of video.mp4 and
// that audio, timed from the start of the export to its end.
//
//   pellori_bench_export FOLDER [runs]      (default 3 runs; the movie goes to FOLDER/export.mp4)
//
// FOLDER is a recording's folder, e.g. the one `bench/stop.sh`'s `pellori_bench_talk --keep DIR`
// leaves. With PELLORI_LOG=/dev/stderr the export logs its parts (the outline, the copy).

#include "media/encoding.h"
#include "media/semaphore.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "pellori_bench_export: %s\n", message.c_str());
    std::exit(1);
}

// Seconds the export of one run took.
double exportOnce(const fs::path& folder)
{
    const fs::path wave = folder / "presentation.wav";
    const fs::path output = folder / "export.mp4";
    fs::remove(output);
    // The stop opens both files before the export (their tracks and lengths): timed apart.
    const auto opening = Clock::now();
    const auto video = media::openAsset(folder / "video.mp4");
    const auto audio = media::openAsset(wave);
    std::printf("opening the files: %.3f s\n", std::chrono::duration<double>(Clock::now() - opening).count());
    if (video->videoTrackCount() == 0 || audio->audioTrackCount() == 0)
        die("no video.mp4 or presentation.wav in " + folder.string());
    const media::MediaTime end = video->duration();

    // Encoded ahead until it stops advancing (it tells how far only after each stretch it
    // encodes): the precoder leaves the last block to the export.
    const auto precoder = media::makeAudioPrecoder({wave});
    precoder->movieReaches(end);
    std::int64_t last = -1;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::int64_t now = precoder->encodedUntil().value;
        if (now > 0 && now == last)
            break;
        last = now;
    }
    std::printf("encoded ahead: %.1f of %.1f s\n", precoder->encodedUntil().seconds(), end.seconds());
    std::fflush(stdout);
    // A moment for a profiler to attach to the export alone.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto composition = media::makeComposition();
    composition->insertVideo(*video, end);
    composition->insertAudio(*audio, end, {"Presentation", "und"});
    const auto session = media::makeExportSession(*composition, precoder.get());
    if (!session)
        die("no AAC encoder");
    session->setOutput(output);
    const media::Semaphore done;
    const auto start = Clock::now();
    session->exportAsynchronously([done] { done.signal(); });
    while (!done.wait(std::chrono::seconds(1))) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (session->status() != media::ExportStatus::completed)
        die("the export failed: " + session->error().value_or("no reason"));
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        die("usage: pellori_bench_export FOLDER [runs]");
    const fs::path folder = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        times.push_back(exportOnce(folder));
        std::printf("export %d: %.3f s\n", run + 1, times.back());
        std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    std::printf("RESULT export median_s=%.3f movie_bytes=%ju\n", times[times.size() / 2],
                std::uintmax_t(fs::file_size(folder / "export.mp4")));
}
