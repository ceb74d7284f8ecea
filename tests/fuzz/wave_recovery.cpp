// The WAV recovery reader: the input is a working file's bytes, read both from memory and
// through the file reader (a memory file, opened by its /proc path); the two must agree, and
// never count more frames than the file holds.

#include "fuzz_support.h"
#include "media/unique_fd.h"
#include "recorder/audio/wave_recovery.h"

#include <algorithm>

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

    media::UniqueFd file(::memfd_create("presentation.wav", MFD_CLOEXEC));
    if (!file.isValid() || (size > 0 && ::write(file.get(), data, size) != static_cast<ssize_t>(size)))
        std::abort();
    auto fromFile = recorder::recoverableWave("/proc/self/fd/" + std::to_string(file.get()));
    file.reset();
    if (fromFile.has_value() != fromMemory.has_value()
        || (fromFile && (fromFile->frames != fromMemory->frames || fromFile->finished != fromMemory->finished)))
        __builtin_trap();
    return 0;
}
