#pragma once

// The scenario of the fake capture platform, read from its JSON text (the format is in the
// README, "The fake capture platform"). Absent keys take the values of the README's example;
// a key given as null is absent only where null has a meaning there.

#include "media/capture.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace media::fake {

struct DeviceScript {
    std::string id;
    std::string name;  // absent: the id
    bool connected = true;
};

struct CameraScript : DeviceScript {
    int width = 640;
    int height = 480;
    double fps = 30;
    std::array<std::uint8_t, 3> color{0, 255, 0};  // R, G, B
    std::optional<std::uint64_t> frames;           // nullopt: unlimited
    bool changing = false; // each picture a new one, its colour a step further, as a real camera's noise makes it
};

enum class SampleFormat { f32le, f32be, s16le, f32planar };

struct MicrophoneScript : DeviceScript {
    double rate = 48'000;
    std::uint32_t channels = 1;
    SampleFormat format = SampleFormat::f32le;
    std::uint32_t bufferFrames = 1024;
    double tone = 440;  // Hz; 0 is silence
    double amplitude = 0.5;
    std::optional<std::uint64_t> buffers;  // nullopt: unlimited
    double clockPpm = 0;  // the device's sample clock runs this fast (negative: slow)
    double latencyMs = 0; // each buffer arrives this long after its last frame was captured
};

// What a request for a notDetermined media type answers.
enum class AccessAnswer { grant, refuse, never };

struct AccessScript {
    AuthorizationStatus status = AuthorizationStatus::authorized;
    AccessAnswer answer = AccessAnswer::grant;
};

struct Scenario {
    std::vector<CameraScript> cameras;
    std::vector<MicrophoneScript> microphones;
    std::optional<std::string> defaultCamera;
    std::optional<std::string> defaultMicrophone;
    AccessScript video;
    AccessScript audio;
    std::optional<std::chrono::milliseconds> accessTimeout;  // nullopt: the interface's 120 s
    std::map<std::string, std::string> openError;            // device id -> reason
    std::set<std::string> refuseInput;
    std::set<std::string> refuseOutput;
    std::optional<std::chrono::milliseconds> runtimeErrorAfter;
    std::optional<std::string> runtimeError;  // nullopt: the notification carries no error
    double hostClockSpeed = 1;  // the host clock runs this many times as fast as real time
};

// An empty (or blank) text is the empty scenario. Fails with PlatformError::fake(1, …)
// naming what is wrong: text that is not JSON, a value of the wrong type or out of range.
// Keys the design does not name are ignored.
Scenario parseScenario(const std::string& text);

} // namespace media::fake
