#include "recorder/devices/access.h"

#include "media/diagnostics.h"
#include "media/semaphore.h"
#include "recorder/control/recording_error.h"

#include <atomic>

namespace recorder {

std::vector<std::shared_ptr<media::CaptureDevice>> devices(media::MediaType type)
{
    return media::capturePlatform().devices(type);
}

namespace {

const char* kindOf(media::MediaType type) { return type == media::MediaType::audio ? "microphone" : "camera"; }

std::shared_ptr<media::CaptureDevice> chosen(media::MediaType type, std::shared_ptr<media::CaptureDevice> device)
{
    media::diagnose(std::string(kindOf(type)) + ": \"" + device->uniqueID() + "\" (" + device->localizedName() + ")");
    return device;
}

const char* const kDenied = "Device access is denied; allow it in system privacy settings";

// A device that was not found, `missing` the error for that: on Linux a sound server that
// refuses us lists no sources and a camera node we may not open is not listed, so where access
// is denied, that is what the user is told.
[[noreturn]] void notFound(media::MediaType type, const char* missing)
{
    switch (media::capturePlatform().authorizationStatus(type)) {
    case media::AuthorizationStatus::denied:
    case media::AuthorizationStatus::restricted:
        throw fail(kDenied);
    default:
        throw fail(missing);
    }
}

} // namespace

std::shared_ptr<media::CaptureDevice> selectedDevice(media::MediaType type, const std::optional<std::string>& identifier)
{
    if (!identifier) {
        if (auto device = media::capturePlatform().defaultDevice(type))
            return chosen(type, device);
        media::diagnose(std::string(kindOf(type)) + ": no default device among "
                        + std::to_string(devices(type).size()) + " listed");
        notFound(type, "No recording device is available");
    }
    // Only an absent identifier means the default: an empty one names no device.
    if (identifier->empty() || identifier->size() > 1024)
        throw fail("The selected recording device is no longer available");
    for (const auto& device : devices(type))
        if (device->uniqueID() == *identifier && device->isConnected())
            return chosen(type, device);
    media::diagnose(std::string(kindOf(type)) + ": \"" + *identifier + "\" is not among the connected devices");
    notFound(type, "The selected recording device is no longer available");
}

void permission(media::MediaType type)
{
    media::CapturePlatform& platform = media::capturePlatform();
    switch (platform.authorizationStatus(type)) {
    case media::AuthorizationStatus::authorized:
        return;
    case media::AuthorizationStatus::notDetermined:
        break;
    default:
        throw fail(kDenied);
    }
    // Shared with the completion, which may answer after the wait gave up.
    auto granted = std::make_shared<std::atomic<bool>>(false);
    media::Semaphore answered;
    platform.requestAccess(type, [granted, answered](bool answer) {
        granted->store(answer);
        answered.signal();
    });
    if (!answered.wait(platform.accessTimeout()) || !granted->load())
        throw fail("Device access was not granted");
}

} // namespace recorder
