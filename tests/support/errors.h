#pragma once

#include "media/platform_error.h"
#include "recorder/control/recording_error.h"

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The text of the RecordingError that `work` raises, or "" when it raises none.
inline std::string recordingErrorOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const recorder::RecordingError& e) {
        return e.message();
    }
    return "";
}

// The PlatformError that `work` raises, or none.
inline std::optional<media::PlatformError> platformErrorOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const media::PlatformError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace testing_support
