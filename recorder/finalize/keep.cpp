#include "media/posix_io.h"
#include "media/semaphore.h"
#include "recorder/audio/microphone.h"
#include "recorder/audio/wave_file.h"
#include "recorder/finalize/movie.h"
#include "recorder/video/camera.h"
#include "recorder/video/recorder.h"

#include <cerrno>
#include <ctime>
#include <string>

#include <sys/stat.h>

namespace recorder {
namespace {

// A new folder beside the output named after it and the time (UTC), or nothing when no
// folder can be made there.
std::optional<std::filesystem::path> makeRecoveryFolder(const std::filesystem::path& destination)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    char stamp[32] = "";
    if (gmtime_r(&now, &utc))
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = destination.filename().string() + ".recovery-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::filesystem::path folder =
            destination.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (::mkdir(folder.c_str(), 0777) == 0)
            return folder;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

void Recorder::keepForRecovery() noexcept
{
    owner_.assertOnOwnerThread("Recorder");
    kept_ = true;
    try {
        if (microphone_) {
            try {
                microphone_->stop();
            } catch (...) {
                microphone_->cancel();
            }
        }
        if (camera_)
            camera_->stop();

        // The video ends where a stop would end it, its last pictures in a last fragment.
        if (writer_ && writer_->status() == media::WriterStatus::writing) {
            writer_->endSession(end());
            media::Semaphore finished;
            writer_->finishFragments([finished] { finished.signal(); });
            // A writer that does not finish is left to the process's end: releasing it would
            // delete its file.
            if (!waitForWriter(*writer_, finished) || writer_->status() == media::WriterStatus::writing)
                (void)writer_.release();
        }
        if (wave_) {
            try {
                wave_->finish();
            } catch (...) {
                // Its samples stay readable behind the zero header.
            }
        }

        const std::filesystem::path folder = destination_.parent_path();
        std::vector<std::filesystem::path> files = {videoURL_};
        if (wave_)
            files.push_back(wave_->url());
        if (microphone_)
            files.push_back(microphone_->url());
        const auto recovery = makeRecoveryFolder(destination_);
        if (!recovery)
            return;
        for (const auto& file : files) {
            try {
                media::renameNoReplace(file, *recovery / file.filename());
            } catch (...) {
                // Gone already, or not movable: the rest still goes.
            }
        }
    } catch (...) {
    }
}

} // namespace recorder
