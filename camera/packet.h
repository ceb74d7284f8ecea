#pragma once

// The preview's packet stream on standard output: a kind byte, the payload length as four
// bytes little-endian, the payload. Frame packets (from the frame delivery queue) and status
// packets (from the main thread or a capture thread) share the stream, so every packet is
// written whole under `outputLock`.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace camera {

enum class PreviewPacketKind : std::uint8_t { frame = 1, status = 2 };

inline constexpr std::size_t maximumPayload = 4'194'304;

// Held for each packet's write, and by the exits so that they fall between packets.
extern std::timed_mutex outputLock;
// Whether the exit under way holds `outputLock` (see exitPreview).
extern bool exitHoldsOutput;

// Writes all of `bytes` to `fd`, continuing after a partial write; a failed write is dropped.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

// The bytes of one packet, or nullopt when the payload is over maximumPayload.
std::optional<std::vector<std::uint8_t>> framePacket(PreviewPacketKind kind, std::span<const std::uint8_t> payload);

// Writes one packet to `fd` under `outputLock`; an oversized payload writes nothing. A failed
// write is not reported: the parent that stopped reading ends us by closing standard input.
void packet(PreviewPacketKind kind, std::span<const std::uint8_t> payload, int fd = STDOUT_FILENO);

// The status object: {"active":false,"error":message,"starting":false,"supported":true}.
std::optional<std::string> statusObject(const std::string& message);

// Sends the status object as a kind-2 packet; nothing when it cannot be serialised.
void status(const std::string& message, int fd = STDOUT_FILENO);

// Ends the process with `code`, after one status packet when `message` is given, holding
// `outputLock` so that no packet on its way out is cut short. A packet that has not gone out
// within a second is stuck in a pipe its reader no longer drains: the exit then ends the
// process without the lock and without its status packet, which would land inside the stuck
// one. Static destructors do not run: capture threads may still be delivering.
[[noreturn]] void exitPreview(int code, const std::optional<std::string>& message = std::nullopt);

} // namespace camera
