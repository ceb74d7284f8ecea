#pragma once

// What the parts of the demo driver share: the recorder's limits and packet types, the tone
// and the pause it sends.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static_assert(std::endian::native == std::endian::little, "packets are written in host byte order");

inline constexpr int kMinimumDimension = 16;
inline constexpr int kMaximumDimension = 3840;
inline constexpr std::int64_t kMaximumPixels = 3840 * 2160;
inline constexpr int kMaximumFps = 60;
inline constexpr std::size_t kMaximumConfiguration = 16384;

enum PacketType : std::uint8_t { kFrame = 1, kAudio = 2, kPause = 3, kResume = 4, kStop = 5 };
inline constexpr std::size_t kHeaderSize = 13;

inline constexpr std::int64_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::int64_t kAudioBlock = kSampleRate / 50; // 20 ms
inline constexpr int kToneHz = 440;
inline constexpr double kToneAmplitude = 0.3;

inline constexpr double kPauseAtFraction = 0.4;
inline constexpr auto kPauseLength = std::chrono::seconds(1);

inline std::string systemMessage(int error) { return std::system_category().message(error); }

} // namespace demo
