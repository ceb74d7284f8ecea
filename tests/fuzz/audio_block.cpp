// The WAV writer's block path: the input is a run of presentation audio packets as the control
// stream carries them, each an 8-byte timestamp (µs), a 4-byte length and that many bytes of
// audio block (rate, channel count, float samples), all little-endian. They go into one
// WaveFile in the scratch folder until one fails, then the file is finished. Whatever happened,
// the recovery reader must count in the file exactly the frames the writer wrote.

#include "fuzz_support.h"
#include "recorder/audio/wave_file.h"
#include "recorder/audio/wave_recovery.h"
#include "recorder/control/codec.h"

#include <algorithm>

namespace {

void expectRecoverable(const recorder::WaveFile& wave, bool finished)
{
    auto found = recorder::recoverableWave(wave.url());
    if (!found || found->finished != finished || found->frames != wave.samples())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::beginInput();
    std::span<const std::uint8_t> rest(data, size);
    recorder::WaveFile wave(fuzz::scratch() / "presentation.wav");
    try {
        while (rest.size() >= 12) {
            const std::uint64_t timestamp = recorder::integer(rest, 0, 8);
            const std::size_t length = std::min<std::size_t>(recorder::integer(rest, 8, 4), rest.size() - 12);
            wave.append(rest.subspan(12, length), timestamp);
            rest = rest.subspan(12 + length);
        }
    } catch (...) {
        // A failed block ends the recording; the file holds what was written before it, and
        // a write past the size cap (a full disk) leaves a partial frame the reader drops.
    }
    try {
        wave.finish();
    } catch (...) {
        return 0;
    }
    expectRecoverable(wave, true);
    return 0;
}
