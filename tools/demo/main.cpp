// pellori_demo: plays the presentation app's part towards PelloriRecorder. It starts the
// recorder as a child, feeds it a synthetic slide deck (or raw frames from a file) and a tone
// through the recorder's standard input, and shows the recorder's progress as it goes.

#include "demo/frames.h"
#include "demo/options.h"
#include "demo/progress.h"
#include "demo/recorder_input.h"
#include "demo/recorder_process.h"
#include "demo/session.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace demo {
namespace {

// The run folder is new each time: the recorder keeps working files with fixed names beside
// the movie and refuses to start where they already exist.
fs::path makeRunFolder(const fs::path& parent)
{
    fs::create_directories(parent);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "demo-%Y%m%d-%H%M%S", &local);
    for (int attempt = 1;; ++attempt) {
        std::string name = attempt == 1 ? std::string(stamp) : stamp + ("-" + std::to_string(attempt));
        fs::path folder = fs::absolute(parent / name).lexically_normal();
        if (::mkdir(folder.c_str(), 0777) == 0)
            return folder;
        if (errno != EEXIST)
            throw std::runtime_error("cannot create " + folder.string() + ": " + systemMessage(errno));
    }
}

std::string configurationFor(const Options& options, const fs::path& movie)
{
    nlohmann::json configuration = {
        {"width", options.width},
        {"height", options.height},
        {"fps", options.fps},
        {"output", movie.string()},
        {"presentationAudio", options.audio},
    };
    if (options.camera)
        configuration["camera"] = true;
    std::string text = configuration.dump();
    if (text.size() > kMaximumConfiguration)
        throw std::runtime_error("the configuration is longer than the recorder accepts (the output path is too long)");
    return text;
}

std::string humanBytes(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    for (; bytes >= 1024 && unit < 3; ++unit)
        bytes /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

double secondsOf(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void printSummary(const fs::path& movie, const nlohmann::json& ready, Clock::time_point firstFrameAt,
                  Clock::time_point readyAt, const rusage& recorder)
{
    auto bytes = ready.value("bytes", std::int64_t{0});
    auto frames = ready.value("frames", std::int64_t{0});
    auto durationMs = ready.value("durationMs", std::int64_t{0});
    double wall = std::chrono::duration<double>(readyAt - firstFrameAt).count();
    std::printf("Movie:     %s\n", movie.c_str());
    std::printf("Size:      %lld bytes (%s)\n", static_cast<long long>(bytes),
                humanBytes(static_cast<double>(bytes)).c_str());
    std::printf("Frames:    %lld, duration %.3f s\n", static_cast<long long>(frames),
                static_cast<double>(durationMs) / 1000);
    std::printf("Achieved:  %.1f frames/s (%.2f s from the first frame to ready)\n",
                wall > 0 ? static_cast<double>(frames) / wall : 0.0, wall);
    // ru_maxrss is in KiB on Linux.
    std::printf("Recorder:  %.2f s user, %.2f s system, peak memory %s\n", secondsOf(recorder.ru_utime),
                secondsOf(recorder.ru_stime), humanBytes(static_cast<double>(recorder.ru_maxrss) * 1024).c_str());
}

// Prints why the recording did not succeed; the recorder's own error line comes first.
int reportFailure(const Outcome& outcome, const PacketWriter& writer, int status)
{
    if (!outcome.failureLine.empty())
        std::fprintf(stderr, "pellori_demo: the recording failed: %s\n", outcome.failureLine.c_str());
    else if (!writer.error().empty())
        std::fprintf(stderr, "pellori_demo: %s (recorder %s)\n", writer.error().c_str(),
                     describeStatus(status).c_str());
    else if (!outcome.ready)
        std::fprintf(stderr, "pellori_demo: the recorder ended without a result (%s)\n",
                     describeStatus(status).c_str());
    else
        std::fprintf(stderr, "pellori_demo: the recorder reported ready but ended with %s\n",
                     describeStatus(status).c_str());
    return 1;
}

int record(const Options& options)
{
    checkRecorder(options.recorder);
    std::unique_ptr<FrameSource> frames = makeFrameSource(options);
    fs::path movie = makeRunFolder(options.outParent) / "demo.mp4";
    std::string configuration = configurationFor(options, movie);
    if (!options.quiet)
        std::fprintf(stderr, "Recording %dx%d at %d fps, %lld frames, into %s\n", options.width, options.height,
                     options.fps, static_cast<long long>(options.frameCount()), movie.c_str());

    Child child = spawnRecorder(options.recorder);
    StatusReader status(child.output.get(), ProgressView(!options.quiet, options.frameCount()));
    status.start();
    PacketWriter writer(child.input.get());
    Session session(options, *frames, dynamic_cast<const RawFile*>(frames.get()), writer, status);
    if (writer.configuration(configuration))
        session.run();
    // End of input tells a recorder that is still reading that nothing more is coming.
    child.input.reset();
    status.join();
    child.output.reset();
    rusage usage{};
    int exitStatus = waitFor(child.pid, usage);

    const Outcome& outcome = status.outcome();
    bool succeeded = outcome.ready && outcome.failureLine.empty() && writer.error().empty() && WIFEXITED(exitStatus) &&
                     WEXITSTATUS(exitStatus) == 0;
    if (!succeeded)
        return reportFailure(outcome, writer, exitStatus);
    printSummary(movie, *outcome.ready, session.firstFrameAt(), outcome.readyAt, usage);
    return 0;
}

// Writes the frames a recording would send, for feeding the same pictures to other encoders.
int dump(const Options& options)
{
    std::unique_ptr<FrameSource> frames = makeFrameSource(options);
    media::UniqueFd file(::open(options.dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.isValid())
        throw std::runtime_error("cannot create " + options.dump.string() + ": " + systemMessage(errno));
    std::int64_t total = options.frameCount();
    for (std::int64_t index = 0; index < total; ++index) {
        iovec frame = piece(frames->frame(index));
        if (!writeAll(file.get(), {&frame, 1})) {
            const int error = errno;
            throw std::runtime_error("writing " + options.dump.string() + " failed: " + systemMessage(error));
        }
    }
    if (int error = file.close())
        throw std::runtime_error("writing " + options.dump.string() + " failed: " + systemMessage(error));
    std::printf("Wrote %lld frames of %dx%d RGBA (%d fps) to %s\n", static_cast<long long>(total), options.width,
                options.height, options.fps, fs::absolute(options.dump).c_str());
    return 0;
}

} // namespace
} // namespace demo

int main(int argc, char** argv)
{
    // A recorder that dies early must give us EPIPE and a message, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    demo::Options options = demo::parseOptions(argc, argv);
    try {
        return options.dump.empty() ? demo::record(options) : demo::dump(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellori_demo: %s\n", error.what());
        return 1;
    }
}
