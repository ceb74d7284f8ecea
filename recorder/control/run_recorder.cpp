#include "recorder/control/run_recorder.h"

#include "media/capture.h"
#include "media/platform_error.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/codec.h"
#include "recorder/control/interruptions.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/control/streamed_payload.h"
#include "recorder/devices/inventory.h"
#include "recorder/finalize/recover.h"
#include "recorder/video/recorder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>

#include <fcntl.h>
#include <poll.h>

namespace recorder {
namespace {

constexpr std::uint64_t kMaximumConfiguration = 16'384;

// A frame crosses a default 64 KiB pipe in a hundred or more wake-ups of each side; 1 MiB,
// what an unprivileged process may ask for, cuts that sixteenfold. Standard input that is no
// pipe, a parent that made it larger, or a refusal leave it as it is.
void enlargeInputPipe()
{
    const int size = ::fcntl(0, F_GETPIPE_SZ);
    if (size >= 0 && size < kInputPipeSize)
        ::fcntl(0, F_SETPIPE_SZ, kInputPipeSize);
}

// The JSON library's error id for a text it cannot parse (its parse_error.101): the id a
// bare value gets too, since the configuration must be an object.
constexpr int kJsonParseError = 101;

nlohmann::json readConfiguration()
{
    Bytes prefix = readExact(4);
    std::uint64_t length = integer(prefix, 0, 4);
    if (length == 0 || length > kMaximumConfiguration)
        throw fail("Invalid configuration size");
    Bytes text = readExact(static_cast<std::int64_t>(length));

    nlohmann::json configuration;
    try {
        configuration = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::string reason = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix; the domain says it.
        if (auto bracket = reason.find("] "); reason.starts_with("[json.exception") && bracket != std::string::npos)
            reason.erase(0, bracket + 2);
        throw media::PlatformError::json(e.id, reason);
    }
    if (!configuration.is_object() && !configuration.is_array())
        throw media::PlatformError::json(kJsonParseError, "the text is a bare value, not an object or an array");
    if (!configuration.is_object())
        throw fail("Invalid recording configuration");
    return configuration;
}

// Whether standard input holds bytes not yet read.
bool inputWaiting()
{
    pollfd input{0, POLLIN, 0};
    return ::poll(&input, 1, 0) == 1 && (input.revents & POLLIN);
}

// Packets read this soon after one the reader waited for were sent with it.
constexpr auto kSentTogether = std::chrono::milliseconds(2);

// Reads and handles packets until a stop packet has been handled.
void handlePackets(Recorder& recorder)
{
    PayloadBuffer payload;
    // While the narration is being placed, a frame's time of arrival is worth knowing. A packet
    // the reader waits for is read as it arrives, and so are those already waiting behind it
    // and read within 2 ms, up to the next frame, which the parent sent with it (presentation
    // audio, then the frame); other packets that waited to be read (sent while the recorder
    // started, while it fell behind or handled large blocks, or behind a pause or a resume)
    // arrived at no known time.
    std::optional<std::chrono::nanoseconds> arrived;
    for (;;) {
        std::array<std::uint8_t, 13> header;
        const bool waits = recorder.placingNarration() && !inputWaiting();
        readExact(header);
        if (waits)
            arrived = media::capturePlatform().hostTime();
        std::uint8_t type = header[0];
        std::uint64_t timestamp = integer(header, 1, 8);
        std::uint64_t length = integer(header, 9, 4);
        if (length > static_cast<std::uint64_t>(kMaximumPayload))
            throw fail("Recording packet is too large");
        if (type == framePacket) {
            if (arrived && !waits && media::capturePlatform().hostTime() - *arrived > kSentTogether)
                arrived.reset();
            StreamedPayload frame(payload, length);
            recorder.frame(frame, timestamp, arrived);
            arrived.reset();
            frame.finish();
            continue;
        }
        std::span<std::uint8_t> body = payload.take(length);
        readExact(body);
        // Only what is already behind it was sent with it: what arrives while this packet is
        // handled (a long gap of silence written, a large block resampled) came later.
        if (arrived && !inputWaiting())
            arrived.reset();

        switch (type) {
        case audioPacket:
            if (WaveFile* wave = recorder.wave())
                wave->append(body, timestamp);
            break;
        case pausePacket:
            recorder.pause();
            report({{"phase", "paused"}});
            arrived.reset(); // a pause waits for the sound up to its moment
            break;
        case resumePacket:
            recorder.resume();
            report({{"phase", "recording"}});
            arrived.reset();
            break;
        case stopPacket:
            recorder.stop();
            return;
        default:
            throw fail("Unknown recording packet");
        }
    }
}

// How long the end of input waits for the parent's death, which closes the pipe a moment
// before the kernel reports the parent gone.
constexpr auto kParentExitWait = std::chrono::milliseconds(500);

// Runs the packets, and stops at the last frame received when a signal or the parent's death
// ends the stream instead of a stop packet. An end of input while the parent lives is a cancel.
void runPackets(Recorder& recorder)
{
    try {
        handlePackets(recorder);
    } catch (const StopRequested&) {
        recorder.stop();
    } catch (const InputEnded&) {
        if (recorder.frames() == 0 || awaitInterruption(kParentExitWait) == Interruption::none)
            throw;
        recorder.stop();
    }
}

nlohmann::json readConfigurationOrStop()
{
    try {
        return readConfiguration();
    } catch (const StopRequested&) {
        throw fail("Recording stopped before it started");
    }
}

bool cancelled(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InputEnded&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void runRecorder(const std::vector<std::string>& arguments)
{
    std::unique_ptr<Recorder> recorder;
    try {
        if (arguments.size() == 4 && arguments[1] == "--devices") {
            deviceInventory(arguments[2], arguments[3] == "allow");
            std::exit(0);
        }
        if (arguments.size() == 4 && arguments[1] == "--recover") {
            recoverRecording(arguments[2], arguments[3]);
            std::exit(0);
        }
        enlargeInputPipe();
        recorder = Recorder::create(readConfigurationOrStop());
        report({{"phase", "recording"}, {"frames", 0}, {"durationMs", 0}, {"mimeType", "video/mp4"}});
        runPackets(*recorder);
        recorder.reset();
        std::exit(0);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        // The teardown runs before the line: capture stopped, an unfinished writer cancelled.
        // Only a cancel discards what was recorded; after any other failure past the first
        // frame the working files go to a recovery folder first.
        try {
            if (recorder && recorder->frames() > 0 && !cancelled(error))
                recorder->keepForRecovery();
            recorder.reset();
        } catch (...) {
        }
        report({{"phase", "failed"}, {"error", describe(error)}});
        std::exit(1);
    }
}

} // namespace recorder
