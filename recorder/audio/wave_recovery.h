#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace recorder {

// What a WAV file of the WAV writer holds for recovery: its complete output frames (4 bytes
// each, 48 kHz stereo 16-bit), whether or not `finish` wrote the header.
struct RecoverableWave {
    std::uint64_t frames = 0;
    bool finished = false; // the header was written; otherwise its 44 bytes are still zero
};

// From the file's first 44 bytes (fewer when the file is shorter) and its size. A finished
// header counts no more frames than the file holds; a header area that is neither all zero nor
// the writer's own header is not the writer's file. Any bytes are safe to give.
std::optional<RecoverableWave> recoverableWave(std::span<const std::uint8_t> header, std::uint64_t fileSize);

// The same for the file at `path`; nullopt also when it cannot be read.
std::optional<RecoverableWave> recoverableWave(const std::filesystem::path& path);

} // namespace recorder
