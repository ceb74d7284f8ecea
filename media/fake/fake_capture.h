#pragma once

#include "media/capture.h"

#include <memory>
#include <string>

namespace media {

// The scripted capture platform of the test programs, from the JSON scenario text (see the
// README's "fake capture platform"). An empty text is a machine with no devices and access
// authorised. Fails with a PlatformError for a scenario that cannot be read.
std::unique_ptr<CapturePlatform> makeFakeCapturePlatform(const std::string& scenario);

} // namespace media
