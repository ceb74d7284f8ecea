#include "media/fake/fake_capture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace media {

// The fake programs read their scenario from the file named by PELLORI_FAKE_DEVICES.
CapturePlatform& capturePlatform()
{
    static std::unique_ptr<CapturePlatform> platform = [] {
        std::string scenario;
        if (const char* path = std::getenv("PELLORI_FAKE_DEVICES")) {
            std::ifstream in(path);
            std::ostringstream text;
            text << in.rdbuf();
            scenario = text.str();
        }
        return makeFakeCapturePlatform(scenario);
    }();
    return *platform;
}

} // namespace media
