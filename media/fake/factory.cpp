#include "media/fake/fake_capture.h"

#include "media/platform_error.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace media {
namespace {

std::unique_ptr<CapturePlatform>& instance()
{
    static std::unique_ptr<CapturePlatform> platform;
    return platform;
}

} // namespace

// The fake programs read their scenario from the file named by PELLORI_FAKE_DEVICES.
CapturePlatform& capturePlatform()
{
    auto& platform = instance();
    if (!platform) {
        std::string scenario;
        if (const char* path = std::getenv("PELLORI_FAKE_DEVICES")) {
            // A named file that cannot be read is an error, not an empty scenario: a mistyped
            // path would otherwise pass for a machine without devices.
            errno = 0;
            std::ifstream in(path);
            if (!in)
                throw PlatformError::posix(errno != 0 ? errno : ENOENT, path);
            std::ostringstream text;
            text << in.rdbuf();
            scenario = text.str();
        }
        platform = makeFakeCapturePlatform(scenario);
    }
    return *platform;
}

void useFakeScenario(const std::string& scenario) { instance() = makeFakeCapturePlatform(scenario); }

} // namespace media
