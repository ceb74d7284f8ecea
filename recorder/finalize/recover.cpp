#include "recorder/finalize/recover.h"

#include "media/encoding.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/audio/wave_recovery.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/finalize/movie.h"
#include "recorder/video/recorder.h"

#include <memory>
#include <vector>

namespace recorder {

void recoverRecording(const std::filesystem::path& folder, const std::filesystem::path& output)
{
    if (output.empty())
        throw fail("Invalid recording configuration");
    if (entryExists(output))
        throw fail("Recording output already exists");
    // What a kill during the stop left beside the files on a file system without unnamed
    // files: the rewrite of a video-only recording, a partial movie.
    media::removeAbandonedBeside(folder / kVideoFile);
    media::removeAbandonedBeside(output);
    auto video = media::openRecoveredVideo(folder / kVideoFile);
    if (!video)
        throw fail("No recoverable video in " + folder.string());
    report({{"phase", "finalizing"}, {"frames", video->frames}});

    // The files of a recording's audio, in the movie's order; each as far as it holds
    // complete frames, cut at the video's end.
    std::vector<std::unique_ptr<media::Asset>> assets;
    std::vector<AudioPart> parts;
    // The language the recording's configuration gave its tracks, which the video file keeps.
    const std::string& language = video->language;
    const struct {
        const char* file;
        const char* track;
    } sources[] = {{kPresentationFile, "Presentation"}, {kNarrationFile, "Narration"}};
    for (const auto& source : sources) {
        const std::filesystem::path url = folder / source.file;
        const auto wave = recoverableWave(url);
        if (!wave || wave->frames == 0)
            continue;
        assets.push_back(media::openAsset(url));
        if (assets.back()->audioTrackCount() == 0)
            throw fail("Recorded audio could not be read");
        const media::MediaTime length{static_cast<std::int64_t>(wave->frames), 48'000};
        parts.push_back({assets.back().get(), media::minimum(video->end, length), {source.track, language}});
    }
    exportMovie(*video->asset, video->end, parts, {"Presentation and narration", language}, output);

    report({{"phase", "ready"},
            {"frames", video->frames},
            {"durationMs", durationMs(video->end)},
            {"bytes", movieSize(output)},
            {"mimeType", "video/mp4"}});
}

} // namespace recorder
