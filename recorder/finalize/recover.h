#pragma once

#include <filesystem>

namespace recorder {

// `PelloriRecorder --recover <folder> <output>`: the movie of whatever working files a
// recording left in `folder` (killed, failed, or finished), assembled as a stop assembles it:
// the whole frames of "video.mp4", each WAV file's complete frames cut at the video's end.
// Reports "finalizing" and "ready" like a stop. Reads the working files and writes nothing
// but the movie, which never replaces anything at `output`. Fails with "Recording output
// already exists", "No recoverable video in <folder>", or the errors of the export.
void recoverRecording(const std::filesystem::path& folder, const std::filesystem::path& output);

} // namespace recorder
