#pragma once

#include "media/encoding.h"
#include "media/semaphore.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace recorder {

// One audio file of the movie, how much of it from its start the movie takes, and how the
// movie lists its track.
struct AudioPart {
    const media::Asset* asset;
    media::MediaTime duration;
    media::TrackLabel label;
};

// The movie of a stop and of a recovery: `video` cut at `end`, then each audio part as a track
// of its own from time zero (after their mix, listed as `mix`, when there are several),
// exported to `destination` (which it never replaces), waiting as long as the export makes
// progress and up to 300 s after it last did. Fails with "Movie export is unavailable", the
// export's error or "Audio/video export failed", or the composition's platform error. The
// audio tracks `precoded` encoded while recording continue from where it got.
void exportMovie(const media::Asset& video, media::MediaTime end, const std::vector<AudioPart>& audio,
                 const media::TrackLabel& mix, const std::filesystem::path& destination,
                 media::AudioPrecoder* precoded = nullptr);

// The size of the movie at `destination`. Fails with the platform's error, or with "Movie
// output is empty".
std::uint64_t movieSize(const std::filesystem::path& destination);

// Waits for `finished` as long as `progress` grows: true once it is signalled, false when
// `progress` stayed the same for `stall`. A finish or an export of hours of recording can
// take longer than a fixed deadline allows, and is still alive while it advances.
bool waitWhileProgressing(const media::Semaphore& finished, const std::function<std::uint64_t()>& progress,
                          std::chrono::milliseconds stall);

// What a writer's finish shows of its progress: the pictures it encodes (a gap of hours with
// no frame, a pause, is repeated every ten seconds at the finish) and the bytes its rewrite
// has written.
std::uint64_t writerProgress(const media::VideoWriter& writer);

// Waits for the writer's finish, signalled by `finished`. Finishing encodes what a long gap
// leaves and rewrites the whole video once (VideoWriter::finishWriting), which for hours of
// recording can take longer than the 60 s a finish may stall: the deadline restarts while
// either makes progress. false when it stalled.
bool waitForWriter(const media::VideoWriter& writer, const media::Semaphore& finished);

// `end` in whole milliseconds, rounded up: the "durationMs" of the "ready" report.
std::uint64_t durationMs(media::MediaTime end);

} // namespace recorder
