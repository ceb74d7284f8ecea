#pragma once

#include "recorder/control/recording_error.h"

#include <functional>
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

} // namespace testing_support
