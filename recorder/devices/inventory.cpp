#include "recorder/devices/inventory.h"

#include "media/json_writer.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"

namespace recorder {

// Device discovery and capture permission come with the capture platform; until then the
// inventory lists no devices and asks for nothing.
void deviceInventory(const std::string& kind, bool)
{
    if (kind != "all" && kind != "microphone" && kind != "camera")
        throw fail("Invalid device kind");
    nlohmann::json document = {
        {"cameras", nlohmann::json::array()},
        {"error", nullptr},
        {"loading", false},
        {"microphones", nlohmann::json::array()},
        {"supported", true},
    };
    if (auto bytes = media::writeJson(document))
        writeLine(*bytes);
}

} // namespace recorder
