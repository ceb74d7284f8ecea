#include "media/fake/fake_capture.h"

#include "media/capture_backend.h"
#include "media/fake/fake_inputs.h"
#include "media/fake/scenario.h"
#include "media/mutex.h"
#include "media/platform_error.h"

#include <cerrno>
#include <mutex>
#include <thread>
#include <type_traits>

namespace media {
namespace fake {
namespace {

// Opening a device named in "openError" fails with EBUSY, the usual reason a camera will not
// open, and the scenario's reason text as it stands.
constexpr long kOpenErrorCode = EBUSY;
// A device handed in that this platform did not list.
constexpr long kForeignDeviceCode = ENODEV;

// Fixed at creation, so any thread may read it.
template <class Script>
class ScriptedDevice final : public CaptureDevice {
public:
    ScriptedDevice(MediaType type, Script script) : type_(type), script_(std::move(script)) {}
    MediaType mediaType() const override { return type_; }
    std::string uniqueID() const override { return script_.id; }
    std::string localizedName() const override { return script_.name; }
    bool isConnected() const override { return script_.connected; }
    const Script& script() const { return script_; }

private:
    MediaType type_;
    Script script_;
};

// The authorisation of one media type. Any thread may read it; the thread that answers a
// request changes it. Shared with answering threads, which may outlive the platform.
class Access {
public:
    explicit Access(const AccessScript& script) : status_(script.status), answer_(script.answer) {}

    AuthorizationStatus status() EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        return status_;
    }
    AccessAnswer answer() const { return answer_; }
    // The user's answer to a request: remembered from then on.
    void settle(bool granted) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        status_ = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }

private:
    Mutex mutex_;
    AuthorizationStatus status_ GUARDED_BY(mutex_);
    const AccessAnswer answer_;
};

// The cameras or the microphones of a scenario. Everything but the access status is fixed
// at creation; several devices may share an id, so they stay a list in scenario order.
template <class Script>
class ScriptedBackend final : public DeviceBackend {
public:
    ScriptedBackend(MediaType type, const std::vector<Script>& scripts, const std::optional<std::string>& defaultID,
                    std::shared_ptr<Access> access, const Scenario& scenario, std::shared_ptr<const HostClock> clock)
        : access_(std::move(access)),
          clock_(std::move(clock)),
          openError_(scenario.openError),
          refuseInput_(scenario.refuseInput),
          refuseOutput_(scenario.refuseOutput)
    {
        for (const Script& script : scripts) {
            auto device = std::make_shared<ScriptedDevice<Script>>(type, script);
            if (!default_ && defaultID && script.id == *defaultID)
                default_ = device;
            devices_.push_back(std::move(device));
        }
        if (type == MediaType::video && scenario.runtimeErrorAfter)
            failure_ = RuntimeFailure{*scenario.runtimeErrorAfter, scenario.runtimeError};
    }

    AuthorizationStatus authorizationStatus() override { return access_->status(); }
    std::vector<std::shared_ptr<CaptureDevice>> devices() override { return devices_; }
    std::shared_ptr<CaptureDevice> defaultDevice() override { return default_; }

    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>& device) override
    {
        auto scripted = std::dynamic_pointer_cast<const ScriptedDevice<Script>>(device);
        if (!scripted)
            throw PlatformError::fake(kForeignDeviceCode, "Not a device of the fake platform",
                                      device ? device->uniqueID() : std::string());
        const std::string& id = scripted->script().id;
        if (auto error = openError_.find(id); error != openError_.end())
            throw PlatformError::fake(kOpenErrorCode, error->second, id);
        InputRules rules{!refuseInput_.contains(id), !refuseOutput_.contains(id)};
        if constexpr (std::is_same_v<Script, CameraScript>)
            return makeCameraInput(scripted, scripted->script(), rules, failure_);
        else
            return makeMicrophoneInput(scripted, scripted->script(), rules, clock_);
    }

private:
    std::shared_ptr<Access> access_;
    std::shared_ptr<const HostClock> clock_;
    std::vector<std::shared_ptr<CaptureDevice>> devices_;
    std::shared_ptr<CaptureDevice> default_;
    std::map<std::string, std::string> openError_;
    std::set<std::string> refuseInput_;
    std::set<std::string> refuseOutput_;
    std::optional<RuntimeFailure> failure_;  // cameras only
};

// Safe to call from any thread: the device lists are fixed and the access state locks.
class FakeCapturePlatform final : public BasicCapturePlatform {
public:
    FakeCapturePlatform(const Scenario& scenario, std::shared_ptr<Access> video, std::shared_ptr<Access> audio,
                        std::shared_ptr<const HostClock> clock)
        : BasicCapturePlatform(std::make_unique<ScriptedBackend<CameraScript>>(
                                   MediaType::video, scenario.cameras, scenario.defaultCamera, video, scenario, clock),
                               std::make_unique<ScriptedBackend<MicrophoneScript>>(
                                   MediaType::audio, scenario.microphones, scenario.defaultMicrophone, audio,
                                   scenario, clock)),
          clock_(clock),
          video_(std::move(video)),
          audio_(std::move(audio)),
          accessTimeout_(scenario.accessTimeout)
    {
    }

    // A notDetermined type is answered as scripted; "never" drops the completion uncalled.
    // Any other status answers at once whether it is authorised. Either way the completion
    // runs on a thread of its own.
    void requestAccess(MediaType type, std::function<void(bool)> completion) override
    {
        std::shared_ptr<Access> access = type == MediaType::audio ? audio_ : video_;
        AuthorizationStatus status = access->status();
        bool asking = status == AuthorizationStatus::notDetermined;
        if (asking && access->answer() == AccessAnswer::never)
            return;
        bool granted = asking ? access->answer() == AccessAnswer::grant : status == AuthorizationStatus::authorized;
        std::thread([access, asking, granted, completion = std::move(completion)] {
            if (asking)
                access->settle(granted);
            completion(granted);
        }).detach();
    }

    std::chrono::milliseconds accessTimeout() const override
    {
        return accessTimeout_ ? *accessTimeout_ : BasicCapturePlatform::accessTimeout();
    }

    std::chrono::nanoseconds hostTime() const override { return clock_->now(); }

private:
    std::shared_ptr<const HostClock> clock_;
    std::shared_ptr<Access> video_;
    std::shared_ptr<Access> audio_;
    std::optional<std::chrono::milliseconds> accessTimeout_;
};

} // namespace
} // namespace fake

std::unique_ptr<CapturePlatform> makeFakeCapturePlatform(const std::string& scenarioText)
{
    fake::Scenario scenario = fake::parseScenario(scenarioText);
    return std::make_unique<fake::FakeCapturePlatform>(scenario, std::make_shared<fake::Access>(scenario.video),
                                                       std::make_shared<fake::Access>(scenario.audio),
                                                       std::make_shared<fake::HostClock>(scenario.hostClockSpeed));
}

} // namespace media
