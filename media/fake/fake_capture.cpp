#include "media/fake/fake_capture.h"

#include "media/capture_backend.h"

namespace media {
namespace {

// Placeholder until the scripted fake lands: no devices.
class NoDevices final : public DeviceBackend {
public:
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    std::vector<std::shared_ptr<CaptureDevice>> devices() override { return {}; }
    std::shared_ptr<CaptureDevice> defaultDevice() override { return nullptr; }
    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>&) override { return nullptr; }
};

} // namespace

std::unique_ptr<CapturePlatform> makeFakeCapturePlatform(const std::string&)
{
    return std::make_unique<BasicCapturePlatform>(std::make_unique<NoDevices>(), std::make_unique<NoDevices>());
}

} // namespace media
