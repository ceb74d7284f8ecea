#pragma once

#include <string>

namespace recorder {

// The `--devices <kind> <flag>` mode: one JSON line listing the cameras and microphones a
// recording may use. Fails with "Invalid device kind" for a kind other than "all",
// "microphone" or "camera".
void deviceInventory(const std::string& kind, bool allow);

} // namespace recorder
