/*
 * Turns the working files of a stopped recording into the finished movie, and holds the export,
 * waiting and measuring helpers that recovery shares. A stop ends the capture devices, closes the
 * audio file and the video writer, then either moves the video into place or exports it together
 * with its audio tracks. The writer and the export finish asynchronously: each signals a
 * semaphore, and the wait for it is bounded by lack of progress, not by total time. A failing step
 * throws, so "ready" is reported only once the movie exists and has a size.
 */
#include "media/diagnostics.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "media/semaphore.h"
#include "recorder/audio/microphone.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/finalize/movie.h"
#include "recorder/video/camera.h"
#include "recorder/video/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <stdio.h>
#include <sys/stat.h>
#include <vector>

namespace recorder {

using namespace std::chrono_literals;

namespace {

// Moves the intermediate video to the movie's place without ever replacing a file there.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to)
{
    media::renameNoReplace(from, to);
}

// A WAV file of the recording and how the movie lists its track.
struct AudioFile {
    std::filesystem::path url;
    media::TrackLabel label;
};

std::string since(std::chrono::steady_clock::time_point start)
{
    return std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + " s";
}

} // namespace

void exportMovie(const media::Asset& video, media::MediaTime end, const std::vector<AudioPart>& audio,
                 const media::TrackLabel& mix, const std::filesystem::path& destination, media::AudioPrecoder* precoded)
{
    auto composition = media::makeComposition();
    composition->insertVideo(video, end);
    for (const AudioPart& part : audio)
        composition->insertAudio(*part.asset, part.duration, part.label);
    composition->setMixLabel(mix);

    auto session = media::makeExportSession(*composition, precoded);
    if (!session)
        throw fail("Movie export is unavailable");
    session->setOutput(destination);
    media::Semaphore done;
    // The callback owns a copy of the semaphore, so it can still signal after a stalled wait has
    // left this function.
    session->exportAsynchronously([done] { done.signal(); });
    if (!waitWhileProgressing(done, [&] { return session->progress(); }, 300s) ||
        session->status() != media::ExportStatus::completed) {
        // Reached by a stall and by an export that ended without completing. The session's own
        // error, if it has one, takes precedence over the general text.
        session->cancelExport();
        throw fail(session->error().value_or("Audio/video export failed"));
    }
}

std::uint64_t movieSize(const std::filesystem::path& destination)
{
    struct stat info;
    if (::stat(destination.c_str(), &info) != 0)
        throw media::PlatformError::posix(errno, destination.string());
    if (info.st_size <= 0)
        throw fail("Movie output is empty");
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t durationMs(media::MediaTime end)
{
    // Adding timescale - 1 before the division rounds up, which needs a positive timescale: 100/30
    // s gives (100000 + 29) / 30 = 3334 ms, where plain division gives 3333. The 128-bit product
    // cannot overflow for a large value, and a negative end becomes 0 below.
    const auto milliseconds = (static_cast<__int128>(end.value) * 1000 + end.timescale - 1) / end.timescale;
    return static_cast<std::uint64_t>(std::max<__int128>(milliseconds, 0));
}

bool waitWhileProgressing(const media::Semaphore& finished, const std::function<std::uint64_t()>& progress,
                          std::chrono::milliseconds stall)
{
    // Progress is sampled once per stall period, so a stall is noticed at the end of the first
    // period without change. With 60 s, work that last advances at 61 s still counts as alive at
    // 120 s and is given up at 180 s.
    std::uint64_t seen = progress();
    while (!finished.wait(stall)) {
        const std::uint64_t now = progress();
        if (now == seen)
            return false;
        seen = now;
    }
    return true;
}

std::uint64_t writerProgress(const media::VideoWriter& writer)
{
    // The counters have different units; their sum means nothing in itself and serves only for
    // comparison with an earlier sum.
    return writer.picturesEncoded() + writer.finishProgress();
}

bool waitForWriter(const media::VideoWriter& writer, const media::Semaphore& finished)
{
    return waitWhileProgressing(finished, [&] { return writerProgress(writer); }, 60s);
}

namespace {

// The movie of the intermediate video and the audio files, exported to `destination`.
void composeMovie(const std::filesystem::path& videoURL, const std::vector<AudioFile>& audio, media::MediaTime end,
                  const std::string& language, const std::filesystem::path& destination, media::AudioPrecoder* precoded)
{
    // The writer's file is read by name: one that is gone (its folder removed) is named.
    struct stat info;
    if (::stat(videoURL.c_str(), &info) != 0)
        throw media::PlatformError::posix(errno, videoURL.string());
    auto video = media::openAsset(videoURL);
    if (video->videoTrackCount() == 0)
        throw fail("Cannot compose video");
    // Owns the opened files: each part holds a plain pointer into this vector's assets, so it must
    // outlive the export. Growing the vector moves the owners, not the assets.
    std::vector<std::unique_ptr<media::Asset>> assets;
    std::vector<AudioPart> parts;
    for (const auto& file : audio) {
        assets.push_back(media::openAsset(file.url));
        if (assets.back()->audioTrackCount() == 0)
            throw fail("Recorded audio could not be read");
        // Audio is cut at the video's end but not stretched to it: with an end of 10 s, a 10.4 s
        // file gives 10 s and a 9.5 s file stays 9.5 s.
        parts.push_back({assets.back().get(), media::minimum(end, assets.back()->duration()), file.label});
    }
    const auto exporting = std::chrono::steady_clock::now();
    exportMovie(*video, end, parts, {"Presentation and narration", language}, destination, precoded);
    media::diagnose("finish: the export of " + std::to_string(parts.size()) + " audio tracks took " + since(exporting));
}

} // namespace

// Must run on the owner thread. The order carries the result: sources stop before their files are
// read, and the audio files are collected before the writer finishes, because whether there are
// any decides how it finishes.
void Recorder::stop()
{
    owner_.assertOnOwnerThread("Recorder");
    if (microphone_)
        microphone_->stop();
    if (camera_)
        camera_->stop();
    // Tested after the devices have stopped, so a recording without frames fails with its capture
    // already ended, and before "finalizing" is reported.
    if (frames_ == 0)
        throw fail("No presentation frames were recorded");
    report({{"phase", "finalizing"}, {"frames", frames_}});

    const media::MediaTime end = this->end();
    const auto stopped = std::chrono::steady_clock::now();

    // The order of this list is the order of the movie's tracks, presentation before narration, as
    // in a recovery.
    std::vector<AudioFile> audio;
    if (wave_) {
        // Finished before the export opens it, since the header stays zero until then. A file
        // without samples is left out, so a recording with no other audio takes the video-only
        // path.
        wave_->finish();
        if (wave_->samples() > 0)
            audio.push_back({wave_->url(), {"Presentation", language_}});
    }
    if (microphone_)
        audio.push_back({microphone_->url(), {"Narration", language_}});

    // Without audio the writer's file becomes the movie: it is rewritten as a plain MP4. With
    // audio the export reads the fragments as they are and makes the movie's one copy of the
    // video; the fragmented file stays beside it.
    writer_->endSession(end);
    media::Semaphore finished;
    if (audio.empty())
        writer_->finishWriting([finished] { finished.signal(); });
    else
        writer_->finishFragments([finished] { finished.signal(); });
    // The signal says only that finishing ended; the status tells whether it succeeded.
    if (!waitForWriter(*writer_, finished) || writer_->status() != media::WriterStatus::completed)
        throw fail(writer_->error().value_or("Video finalization failed"));
    media::diagnose("finish: the video finished in " + since(stopped));

    // Must match the choice of finish above: only finishWriting leaves a file that can serve as
    // the movie itself.
    if (audio.empty())
        moveItem(videoURL_, destination_);
    else
        composeMovie(videoURL_, audio, end, language_, destination_, precoder_.get());
    // Also the last check before "ready": a missing or empty movie throws here.
    const std::uint64_t bytes = movieSize(destination_);
    media::diagnose("finish: the movie was ready " + since(stopped) + " after the stop");

    // ⌈E in ms⌉, which is (timestamp + ⌈10⁶ / fps⌉ + 999) / 1000: ⌈⌈x⌉ / 1000⌉ = ⌈x / 1000⌉.
    report({{"phase", "ready"},
            {"frames", frames_},
            {"durationMs", durationMs(end)},
            {"bytes", bytes},
            {"mimeType", "video/mp4"}});
}

} // namespace recorder
