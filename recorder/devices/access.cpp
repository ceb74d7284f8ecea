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

} // namespace

std::shared_ptr<media::CaptureDevice> selectedDevice(media::MediaType type, const std::optional<std::string>& identifier)
{
    if (!identifier) {
        if (auto device = media::capturePlatform().defaultDevice(type))
            return chosen(type, device);
        media::diagnose(std::string(kindOf(type)) + ": no default device among "
                        + std::to_string(devices(type).size()) + " listed");
        throw fail("No recording device is available");
    }
    // Only an absent identifier means the default: an empty one names no device.
    if (identifier->empty() || identifier->size() > 1024)
        throw fail("The selected recording device is no longer available");
    for (const auto& device : devices(type))
        if (device->uniqueID() == *identifier && device->isConnected())
            return chosen(type, device);
    media::diagnose(std::string(kindOf(type)) + ": \"" + *identifier + "\" is not among the connected devices");
    throw fail("The selected recording device is no longer available");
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
        throw fail("Device access is denied; allow it in system privacy settings");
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
