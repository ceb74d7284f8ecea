#include "media/linux/capture/pulse_backend.h"

#include "media/linux/capture/linux_capture.h"
#include "media/linux/capture/pulse_client.h"
#include "media/linux/capture/pulse_input.h"
#include "media/platform_error.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace media {
namespace {

// A source of the sound server as a listing found it; whether it is connected is asked of
// the server each time. Any thread.
class PulseDevice final : public CaptureDevice {
public:
    PulseDevice(std::shared_ptr<PulseClient> client, PulseSource source)
        : client_(std::move(client)), source_(std::move(source))
    {
    }
    MediaType mediaType() const override { return MediaType::audio; }
    std::string uniqueID() const override { return source_.name; }
    std::string localizedName() const override { return source_.description; }
    bool isConnected() const override { return client_->source(source_.name).has_value(); }

private:
    const std::shared_ptr<PulseClient> client_;
    const PulseSource source_;
};

// The microphones: the server's sources but its monitors (the sound going out to a sink is
// no microphone). Any thread; the client serialises the calls on its main loop.
class PulseMicrophones final : public DeviceBackend {
public:
    explicit PulseMicrophones(const std::string& server) : client_(std::make_shared<PulseClient>("Pellori", server)) {}

    AuthorizationStatus authorizationStatus() override
    {
        return client_->connect() == PA_ERR_ACCESS ? AuthorizationStatus::denied : AuthorizationStatus::authorized;
    }

    std::vector<std::shared_ptr<CaptureDevice>> devices() override
    {
        std::vector<std::shared_ptr<CaptureDevice>> microphones;
        for (auto& source : client_->sources())
            if (!source.isMonitor)
                microphones.push_back(std::make_shared<PulseDevice>(client_, std::move(source)));
        return microphones;
    }

    std::shared_ptr<CaptureDevice> defaultDevice() override
    {
        const auto name = client_->defaultSourceName();
        if (!name)
            return nullptr;
        auto source = client_->source(*name);
        if (!source || source->isMonitor)
            return nullptr;
        return std::make_shared<PulseDevice>(client_, std::move(*source));
    }

    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>& device) override
    {
        const std::string name = device->uniqueID();
        if (const int error = client_->connect(); error != PA_OK)
            throw PlatformError::pulseAudio(error, name);
        if (!client_->source(name))
            throw PlatformError::pulseAudio(PA_ERR_NOENTITY, name);
        return std::make_shared<PulseInput>(client_, device);
    }

private:
    const std::shared_ptr<PulseClient> client_;
};

} // namespace

std::unique_ptr<DeviceBackend> makePulseBackend(const std::string& server)
{
    return std::make_unique<PulseMicrophones>(server);
}

std::unique_ptr<DeviceBackend> makePulseBackend() { return makePulseBackend(std::string()); }

} // namespace media
