#include "camera/packet.h"

#include "media/diagnostics.h"
#include "media/json_writer.h"
#include "media/posix_io.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

// A build with LeakSanitizer checks for leaks at exit, which _Exit skips: exitPreview runs the
// check itself there.
#if defined(__SANITIZE_ADDRESS__)
#define PELLORI_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PELLORI_LEAK_CHECK 1
#endif
#endif
#ifdef PELLORI_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace camera {

std::timed_mutex outputLock;
bool exitHoldsOutput = false;

namespace {

std::optional<std::vector<std::uint8_t>> statusPacket(const std::string& message)
{
    auto object = statusObject(message);
    if (!object)
        return std::nullopt;
    auto bytes = reinterpret_cast<const std::uint8_t*>(object->data());
    return framePacket(PreviewPacketKind::status, {bytes, object->size()});
}

} // namespace

// One write normally takes the whole packet; should a pipe take it in parts (a signal), the
// rest follows at once, still under the caller's lock.
void writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    media::writeFully(fd, bytes.data(), bytes.size());
}

std::optional<std::vector<std::uint8_t>> framePacket(PreviewPacketKind kind, std::span<const std::uint8_t> payload)
{
    if (payload.size() > maximumPayload)
        return std::nullopt;
    auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(5 + payload.size());
    bytes.push_back(static_cast<std::uint8_t>(kind));
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

void packet(PreviewPacketKind kind, std::span<const std::uint8_t> payload, int fd)
{
    auto bytes = framePacket(kind, payload);
    if (!bytes)
        return;
    std::lock_guard lock(outputLock);
    writeAll(fd, *bytes);
}

std::optional<std::string> statusObject(const std::string& message)
{
    return media::writeJson({{"supported", true}, {"active", false}, {"starting", false}, {"error", message}});
}

void status(const std::string& message, int fd)
{
    if (auto bytes = statusPacket(message)) {
        std::lock_guard lock(outputLock);
        writeAll(fd, *bytes);
    }
}

void exitPreview(int code, const std::optional<std::string>& message)
{
    std::optional<std::vector<std::uint8_t>> last;
    if (message) {
        last = statusPacket(*message);
        media::diagnose("preview: ends with \"" + *message + "\"");
    }
    // Held to the end, so a frame packet another thread is writing is finished, not cut; but
    // not waited for longer than a second: a parent that stopped reading and closed our input
    // would otherwise wait for us for ever, and the camera would stay on.
    using namespace std::chrono_literals;
    exitHoldsOutput = outputLock.try_lock_for(1s);
    if (last && exitHoldsOutput)
        writeAll(STDOUT_FILENO, *last);
#ifdef PELLORI_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

} // namespace camera
