#include "media/linux/capture/linux_capture.h"

namespace media {
namespace {

// Placeholder until the PulseAudio back end lands: no microphones.
class NoMicrophones final : public DeviceBackend {
public:
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    std::vector<std::shared_ptr<CaptureDevice>> devices() override { return {}; }
    std::shared_ptr<CaptureDevice> defaultDevice() override { return nullptr; }
    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>&) override { return nullptr; }
};

} // namespace

std::unique_ptr<DeviceBackend> makePulseBackend() { return std::make_unique<NoMicrophones>(); }

} // namespace media
