#include "media/platform_error.h"
#include "media/semaphore.h"
#include "recorder/audio/microphone.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/video/camera.h"
#include "recorder/video/recorder.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <stdio.h>
#include <sys/stat.h>
#include <vector>

namespace recorder {
namespace {

using namespace std::chrono_literals;

// Moves the intermediate video to the movie's place without ever replacing a file there.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw media::PlatformError::posix(errno, to.string());
}

// A WAV file of the recording and how the movie lists its track.
struct AudioFile {
    std::filesystem::path url;
    media::TrackLabel label;
};

void exportMovie(const std::filesystem::path& videoURL, const std::vector<AudioFile>& audio, media::MediaTime end,
                 const std::filesystem::path& destination, const std::string& language)
{
    auto composition = media::makeComposition();
    auto video = media::openAsset(videoURL);
    if (video->videoTrackCount() == 0)
        throw fail("Cannot compose video");
    composition->insertVideo(*video, end);
    for (const auto& file : audio) {
        auto asset = media::openAsset(file.url);
        if (asset->audioTrackCount() == 0)
            throw fail("Recorded audio could not be read");
        composition->insertAudio(*asset, media::minimum(end, asset->duration()), file.label);
    }
    composition->setMixLabel({"Presentation and narration", language});

    auto session = media::makeExportSession(*composition);
    if (!session)
        throw fail("Movie export is unavailable");
    session->setOutput(destination);
    media::Semaphore done;
    session->exportAsynchronously([done] { done.signal(); });
    if (!done.wait(300s) || session->status() != media::ExportStatus::completed) {
        session->cancelExport();
        throw fail(session->error().value_or("Audio/video export failed"));
    }
}

} // namespace

void Recorder::stop()
{
    if (microphone_)
        microphone_->stop();
    if (camera_)
        camera_->stop();
    if (frames_ == 0)
        throw fail("No presentation frames were recorded");
    report({{"phase", "finalizing"}, {"frames", frames_}});

    // The last frame is shown for one frame interval: E = timestamp + 1/fps, exactly.
    media::MediaTime end = media::add(media::MediaTime::micros(timestamp_), {1, fps_});

    writer_->endSession(end);
    media::Semaphore finished;
    writer_->finishWriting([finished] { finished.signal(); });
    if (!finished.wait(60s) || writer_->status() != media::WriterStatus::completed)
        throw fail(writer_->error().value_or("Video finalization failed"));

    std::vector<AudioFile> audio;
    if (wave_) {
        wave_->finish();
        if (wave_->samples() > 0)
            audio.push_back({wave_->url(), {"Presentation", language_}});
    }
    if (microphone_)
        audio.push_back({microphone_->url(), {"Narration", language_}});

    if (audio.empty())
        moveItem(videoURL_, destination_);
    else
        exportMovie(videoURL_, audio, end, destination_, language_);

    struct stat info;
    if (::stat(destination_.c_str(), &info) != 0)
        throw media::PlatformError::posix(errno, destination_.string());
    if (info.st_size <= 0)
        throw fail("Movie output is empty");

    std::uint64_t frameMicros = (static_cast<std::uint64_t>(fps_) + 999'999) / static_cast<std::uint64_t>(fps_);
    report({{"phase", "ready"},
            {"frames", frames_},
            {"durationMs", (timestamp_ + frameMicros + 999) / 1000},
            {"bytes", static_cast<std::uint64_t>(info.st_size)},
            {"mimeType", "video/mp4"}});
}

} // namespace recorder
