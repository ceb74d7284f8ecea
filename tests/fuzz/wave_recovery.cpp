// The WAV recovery reader: the input is a working file's bytes, read both from memory and
// from a file in the scratch folder; the two must agree, and never count more frames than the
// file holds.

#include "fuzz_support.h"
#include "recorder/audio/wave_recovery.h"

#include <algorithm>
#include <fstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    auto fromMemory = recorder::recoverableWave(bytes.first(std::min<std::size_t>(size, 44)), size);
    if (fromMemory && fromMemory->frames > (size - 44) / 4)
        __builtin_trap();

    const auto path = fuzz::scratch() / "presentation.wav";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto fromFile = recorder::recoverableWave(path);
    if (fromFile.has_value() != fromMemory.has_value()
        || (fromFile && (fromFile->frames != fromMemory->frames || fromFile->finished != fromMemory->finished)))
        __builtin_trap();
    return 0;
}
