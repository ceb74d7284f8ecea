#pragma once

#include "recorder/control/recording_error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace recorder {

using Bytes = std::vector<std::uint8_t>;

// The largest payload a packet may carry: one 3840×2160 RGBA frame.
inline constexpr std::int64_t kMaximumPayload = 33'177'600;

// The end of standard input before a stop packet: "Recording input ended before stop".
struct InputEnded : RecordingError {
    InputEnded() : RecordingError("Recording input ended before stop") {}
};

// Reads exactly `count` bytes from standard input (descriptor 0), asking only for the bytes
// still missing so that nothing of the next packet is consumed.
// Fails with "Invalid recording packet length", InputEnded, or the read's platform error;
// raises StopRequested (control/interruptions.h) when the recording is to stop instead.
Bytes readExact(std::int64_t count);

// Like readExact, into a buffer the caller owns (its size is the count).
void readExact(std::span<std::uint8_t> into);

// Little-endian unsigned value of `count` (1 to 8) bytes at `offset` of `data`.
// Fails with "Invalid packet header" outside the buffer or for another width.
std::uint64_t integer(std::span<const std::uint8_t> data, std::int64_t offset, std::int64_t count);

// `count` bytes of `value`, least significant first; bytes past the eighth are zero.
Bytes little(std::uint64_t value, std::int64_t count);

} // namespace recorder
