#pragma once

// The friends the audio classes grant their tests: positions near the two-hour and 32-bit
// limits without writing gigabytes first.

#include "recorder/audio/microphone.h"
#include "recorder/audio/wave_file.h"

#include <cstdint>

namespace recorder {

struct WaveFileTestAccess {
    static void setSamples(WaveFile& file, std::uint64_t samples) { file.samples_ = samples; }
};

struct MicrophoneTestAccess {
    static WaveFile& wave(Microphone& microphone) { return *microphone.wave_; }
};

} // namespace recorder
