#pragma once

// What a recording's video working file holds when the recorder did not finish it (a kill, a
// power cut, a failure): the video writer writes a fragmented MP4 (an index of the track, then
// fragments of a moof box and an mdat box each), so every fragment whose two boxes reached
// the file whole can be played, whatever came after it. A finished file is a plain MP4.
// This reader takes the file's bytes as they are: any bytes are safe to give it.

#include "media/media_time.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace media {

struct RecoverableVideo {
    // A plain MP4 (one index, no fragments): the file is whole, and `frames` and `end` are
    // left for a demuxer to tell.
    bool finished = false;
    // The bytes from the start of the file that hold whole boxes: the part a reader may take.
    std::uint64_t wholeBytes = 0;
    // Of a fragmented file: the frames of its whole fragments, and where the last of them ends
    // on the movie's timeline (its edit list applied), in the track's time scale. A last frame
    // of one tick is one whose length the writer did not know yet (the sender had paused): it
    // lasts as long as the recording's frames do on average (a thirtieth of a second when it is
    // the only one).
    std::uint64_t frames = 0;
    MediaTime end;
};

// While the sender's frames repeat the last picture, the writer encodes nothing but a repeat
// every ten seconds, and notes between fragments how long the picture has been held and how
// many frames the sender had sent by then; after a drain it notes at once that the last
// picture lasts a frame interval, with the frames sent by it. A note is a top-level `uuid` box
// of its own type (players and the export skip it; the rewrite of a recording without audio
// drops it) holding, after four bytes of version and flags, the end of the held picture on the
// movie's timeline in the track's time scale and the frame count (64 bits each, big-endian).
// A note that follows the last whole fragment ends that fragment's last frame, when the writer
// had not known that frame's length, and gives the recording's frames; it ends the frame at
// most kLongestNotedHoldSeconds after it starts: a longer frame (which the writer, repeating
// the picture every ten seconds, does not leave) would need a sample longer than the movie's
// time scale may hold. Without a note, `frames` counts the pictures in the file.
inline constexpr std::size_t kHoldNoteSize = 44;
inline constexpr std::int64_t kLongestNotedHoldSeconds = 30;
std::array<std::uint8_t, kHoldNoteSize> holdNote(std::uint64_t endTicks, std::uint64_t frames);

// Fills `into` with the bytes from `offset`; returns how many it read (fewer only at the end of
// the file or on a read error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The recoverable part of a file of `size` bytes; nullopt when it holds no whole frame (no
// index, or no whole fragment) or is not an MP4 of the video writer's kind.
std::optional<RecoverableVideo> recoverableVideo(const ReadAt& read, std::uint64_t size);

// The same for the file at `path`; nullopt also when it cannot be read.
std::optional<RecoverableVideo> recoverableVideo(const std::filesystem::path& path);

} // namespace media
