#pragma once

#include "media/capture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// The capture devices of a media type, in discovery order, unfiltered.
std::vector<std::shared_ptr<media::CaptureDevice>> devices(media::MediaType type);

// The device a recording configuration names, or the default one when it names none.
// Fails with "No recording device is available" or "The selected recording device is no
// longer available".
std::shared_ptr<media::CaptureDevice> selectedDevice(media::MediaType type, const std::optional<std::string>& identifier);

// Returns when capture of the media type is authorised, asking the user once when they
// were never asked (waiting at most 120 s). Fails with "Device access is denied; allow it
// in system privacy settings" or "Device access was not granted".
void permission(media::MediaType type);

} // namespace recorder
