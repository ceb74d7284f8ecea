#pragma once

#include <string>
#include <vector>

namespace recorder {

// Packet types of the control stream.
enum PacketType : std::uint8_t {
    framePacket = 1,
    audioPacket = 2,
    pausePacket = 3,
    resumePacket = 4,
    stopPacket = 5,
};

// The recorder program: picks the mode from the arguments (program name first), runs the
// device inventory or one recording from the control stream on standard input, and ends
// the process with exit status 0 or 1. Never returns.
[[noreturn]] void runRecorder(const std::vector<std::string>& arguments);

} // namespace recorder
