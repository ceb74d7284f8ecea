#pragma once

#include "media/capture.h"

#include <memory>
#include <string>

namespace media {

// The scripted capture platform of the test programs, from the JSON scenario text (see the
// README, "The fake capture platform"). An empty text is a machine with no devices and
// access authorised. Fails with PlatformError::fake(1, …) for a scenario that cannot be
// read; opening a device of "openError" fails with PlatformError::fake(EBUSY, reason, id).
std::unique_ptr<CapturePlatform> makeFakeCapturePlatform(const std::string& scenario);

} // namespace media

namespace media {

// In-process tests: replaces the platform that capturePlatform() returns with a fresh fake
// of this scenario. Not for use while capture runs.
void useFakeScenario(const std::string& scenario);

} // namespace media
