// PelloriCamera: `--list` prints the cameras as a JSON array; `--camera <id>` streams JPEG
// packets of that camera until standard input ends or the camera fails.

#include "camera/packet.h"
#include "camera/preview.h"
#include "media/about.h"
#include "media/capture.h"
#include "media/diagnostics.h"
#include "media/json_writer.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "media/semaphore.h"
#include "media/serial_queue.h"
#include "media/text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace camera {
namespace {

const std::string invalidRequest = "Invalid camera request";
const std::string permissionDenied = "Camera permission was denied.";
const std::string deviceUnavailable = "Camera device is unavailable";
const std::string previewUnavailable = "Camera preview is unavailable";
const std::string disconnected = "Camera disconnected";

constexpr const char* usage = R"(Usage:
  PelloriCamera --list           the cameras as one JSON array: [{"id":"...","label":"..."}]
  PelloriCamera --camera ID      stream preview pictures of camera ID ("" for the default)
  PelloriCamera --help | --version

--camera writes packets to standard output until its standard input closes (status 0) or
the camera fails (status 1): a kind byte, a 4-byte little-endian length (at most 4 MiB),
then the payload. Kind 1: a JPEG picture (at most 640x360, at most 15 a second, quality 83).
Kind 2: a JSON status, sent only when the preview cannot start or stops on an error:
  {"active":false,"error":"Camera disconnected","starting":false,"supported":true}

See the manual page PelloriCamera(1) and docs/protocol.md.
)";

constexpr std::size_t listedCameras = 64;
constexpr std::size_t listedIdCharacters = 1024;   // grapheme clusters
constexpr std::size_t listedLabelCharacters = 512; // grapheme clusters
constexpr std::size_t maximumIdentifier = 1024;    // UTF-8 bytes

void listCameras()
{
    auto available = media::capturePlatform().devices(media::MediaType::video);
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < std::min(available.size(), listedCameras); ++i) {
        std::string id = media::prefixGraphemes(available[i]->uniqueID(), listedIdCharacters);
        std::string label = media::prefixGraphemes(available[i]->localizedName(), listedLabelCharacters);
        entries.push_back(nlohmann::json{{"id", std::move(id)}, {"label", std::move(label)}});
    }
    if (auto text = media::writeJson(entries))
        writeAll(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
}

void authorize(media::CapturePlatform& platform)
{
    switch (platform.authorizationStatus(media::MediaType::video)) {
    case media::AuthorizationStatus::authorized:
        return;
    case media::AuthorizationStatus::notDetermined:
        break;
    default:
        exitPreview(1, permissionDenied);
    }
    media::Semaphore answered;
    platform.requestAccess(media::MediaType::video, [answered](bool) { answered.signal(); });
    // The answer itself is not trusted: only the status read after it counts.
    if (!answered.wait(platform.accessTimeout()) ||
        platform.authorizationStatus(media::MediaType::video) != media::AuthorizationStatus::authorized)
        exitPreview(1, permissionDenied);
}

std::shared_ptr<media::CaptureDevice> chooseDevice(media::CapturePlatform& platform, const std::string& selected)
{
    auto available = platform.devices(media::MediaType::video);
    if (selected.empty()) {
        if (auto device = platform.defaultDevice(media::MediaType::video)) {
            media::diagnose("camera: the default, \"" + device->uniqueID() + "\" (" + device->localizedName() + ")");
            return device;
        }
        exitPreview(1, deviceUnavailable);
    }
    // Connection state is not consulted: a camera that went away fails when opened.
    for (const auto& device : available)
        if (device->uniqueID() == selected) {
            media::diagnose("camera: \"" + device->uniqueID() + "\" (" + device->localizedName() + ")");
            return device;
        }
    exitPreview(1, deviceUnavailable);
}

// Reads standard input until it ends: the parent closed it, or died. A descriptor the parent
// left non-blocking answers EAGAIN while it is open and empty: that is waited out, not an end.
void awaitEndOfInput()
{
    char discarded[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, discarded, sizeof discarded);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            media::awaitReady(STDIN_FILENO, POLLIN);
            continue;
        }
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

[[noreturn]] void runPreview(const std::string& selected)
{
    media::CapturePlatform& platform = media::capturePlatform();
    authorize(platform);
    std::shared_ptr<media::CaptureDevice> device = chooseDevice(platform, selected);

    std::unique_ptr<media::CaptureSession> session = platform.makeSession();
    session->beginConfiguration();
    if (session->canSetSessionPreset(media::SessionPreset::vga640x480))
        session->setSessionPreset(media::SessionPreset::vga640x480);
    std::shared_ptr<media::DeviceInput> input;
    try {
        input = platform.makeDeviceInput(device);
    } catch (const media::PlatformError& error) {
        exitPreview(1, error.description());
    }
    if (!input || !session->canAddInput(*input))
        exitPreview(1, deviceUnavailable);
    session->addInput(input);

    // Everything below lives on this frame, which never returns, for the life of the process.
    Preview preview;
    std::shared_ptr<media::VideoDataOutput> output = platform.makeVideoDataOutput();
    output->setAlwaysDiscardsLateVideoFrames(true);
    media::SerialQueue frames("com.pellori.camera.frames");
    output->setSampleBufferDelegate(&preview, &frames);
    if (!session->canAddOutput(*output))
        exitPreview(1, previewUnavailable);
    session->addOutput(output);
    session->commitConfiguration();

    session->setRuntimeErrorHandler(
        [](const std::optional<std::string>& error) { exitPreview(1, error.value_or(disconnected)); });

    // The watcher starts before the session, so an input that is already closed may stop a
    // session that is still starting: the lock puts the stop after the start.
    std::mutex sessionLock;
    std::thread([&session, &sessionLock] {
        awaitEndOfInput();
        std::lock_guard lock(sessionLock);
        session->stopRunning();
        exitPreview(0);
    }).detach();
    {
        std::lock_guard lock(sessionLock);
        session->startRunning();
    }
    for (;;)
        ::pause();
}

} // namespace
} // namespace camera

int main(int argc, char** argv)
{
    // A parent that started us with a standard descriptor closed: the first file opened would
    // take its number (our input read from a signal descriptor, a camera from our output).
    media::openStandardDescriptors();
    // A parent that closed our output ends us through standard input, not through a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() == 2 && arguments[1] == "--help") {
        media::writeText(STDOUT_FILENO, camera::usage);
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        media::writeText(STDOUT_FILENO, media::versionText("PelloriCamera"));
        return 0;
    }

    bool listMode = std::find(arguments.begin(), arguments.end(), "--list") != arguments.end();
    try {
        if (listMode) {
            camera::listCameras();
            return 0;
        }
        if (arguments.size() != 3 || arguments[1] != "--camera" ||
            arguments[2].size() > camera::maximumIdentifier)
            camera::exitPreview(1, camera::invalidRequest);
        camera::runPreview(arguments[2]);
    } catch (const media::PlatformError& error) {
        // A back end that cannot start at all, outside the failures the preview names.
        if (listMode)
            return 0;
        camera::exitPreview(1, error.description());
    } catch (const std::exception& error) {
        if (listMode)
            return 0;
        camera::exitPreview(1, error.what());
    }
}
