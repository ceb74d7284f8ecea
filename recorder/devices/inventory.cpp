/*
 * Answers a device query with one JSON line: the kind is checked, access is requested where
 * allowed, then both device lists are read and written. The kind narrows only which access is
 * requested; microphones and cameras are both listed whatever it says. A refused request becomes
 * the document's error value instead of ending the call, so the lists still go out.
 */
#include "recorder/devices/inventory.h"

#include "media/json_writer.h"
#include "media/text.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/devices/access.h"

#include <set>

namespace recorder {
namespace {

// Connected devices, the first of each identifier, identifiers of at most 1024 bytes, at
// most 128 of them.
nlohmann::json list(media::MediaType type)
{
    nlohmann::json entries = nlohmann::json::array();
    std::set<std::string> seen;
    for (const auto& device : devices(type)) {
        // Skipped before its identifier is recorded, so a connected device later in the order with
        // the same identifier is still listed.
        if (!device->isConnected())
            continue;
        std::string id = device->uniqueID();
        // The same 1024-byte limit as in selectedDevice, which would refuse a longer identifier.
        if (!seen.insert(id).second || id.size() > 1024)
            continue;
        entries.push_back({{"id", id}, {"label", media::prefixGraphemes(device->localizedName(), 256)}});
        if (entries.size() == 128)
            break;
    }
    return entries;
}

} // namespace

void deviceInventory(const std::string& kind, bool allow)
{
    if (kind != "all" && kind != "microphone" && kind != "camera")
        throw fail("Invalid device kind");

    nlohmann::json error = nullptr;
    if (allow) {
        std::vector<media::MediaType> types;
        if (kind == "camera")
            types = {media::MediaType::video};
        else if (kind == "microphone")
            types = {media::MediaType::audio};
        else
            types = {media::MediaType::audio, media::MediaType::video};
        for (auto type : types) {
            try {
                permission(type);
            } catch (const RecordingError&) {
                // The first refusal ends the requests: for "all", a refused microphone means the
                // camera is not asked for.
                error = "permission_denied";
                break;
            }
        }
    }

    nlohmann::json document = {
        {"microphones", list(media::MediaType::audio)},
        {"cameras", list(media::MediaType::video)},
        {"error", error},
        {"loading", false},
        {"supported", true},
    };
    if (auto bytes = media::writeJson(document))
        writeLine(*bytes);
}

} // namespace recorder
