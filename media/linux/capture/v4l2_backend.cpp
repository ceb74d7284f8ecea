#include "media/linux/capture/linux_capture.h"

namespace media {
namespace {

// Placeholder until the V4L2 back end lands: no cameras.
class NoCameras final : public DeviceBackend {
public:
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    std::vector<std::shared_ptr<CaptureDevice>> devices() override { return {}; }
    std::shared_ptr<CaptureDevice> defaultDevice() override { return nullptr; }
    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>&) override { return nullptr; }
};

} // namespace

std::unique_ptr<DeviceBackend> makeV4l2Backend() { return std::make_unique<NoCameras>(); }

} // namespace media
