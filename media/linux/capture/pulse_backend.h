#pragma once

#include "media/capture_backend.h"

#include <memory>
#include <string>

namespace media {

// Microphones of the sound server at `server`, a PulseAudio server string such as
// "unix:/run/user/1000/pulse/native" or "tcp:127.0.0.1:4713"; empty for the default server,
// as makePulseBackend() uses.
std::unique_ptr<DeviceBackend> makePulseBackend(const std::string& server);

} // namespace media
