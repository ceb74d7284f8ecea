// pellori_bench_wave: how fast the WAV writer turns presentation audio into 16-bit 48 kHz
// stereo PCM. Ten minutes of audio in 20 ms blocks, as the presentation app sends it, go
// through WaveFile::append into a temporary file, which is deleted afterwards.
//
//   pellori_bench_wave [minutes]     (default 10)

#include "recorder/audio/wave_file.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlockMicros = 20'000;
// A second of distinct blocks, sent over and over: the samples' values do not change the
// conversion's cost, and ten minutes of them would only measure memory.
constexpr int kDistinctBlocks = 50;

// Audio packet payloads: rate, channels, then float samples of a tone with a little noise.
std::vector<std::vector<std::uint8_t>> blocks(std::uint32_t rate, std::uint32_t channels)
{
    const std::uint64_t frames = rate * kBlockMicros / 1'000'000;
    std::vector<std::vector<std::uint8_t>> result;
    std::uint32_t noise = 12345;
    std::uint64_t position = 0;
    for (int index = 0; index < kDistinctBlocks; ++index) {
        std::vector<std::uint8_t>& block = result.emplace_back(8 + frames * channels * sizeof(float));
        std::memcpy(block.data(), &rate, 4);
        std::memcpy(block.data() + 4, &channels, 4);
        std::uint8_t* out = block.data() + 8;
        for (std::uint64_t frame = 0; frame < frames; ++frame, ++position) {
            for (std::uint32_t channel = 0; channel < channels; ++channel, out += sizeof(float)) {
                noise = noise * 1664525u + 1013904223u;
                const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(position) / rate;
                const double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.01;
                const auto sample = static_cast<float>(0.5 * std::sin(phase) + hiss);
                std::memcpy(out, &sample, sizeof sample);
            }
        }
    }
    return result;
}

struct Result {
    double inputFrames = 0;
    double seconds = 0;
};

Result convert(const fs::path& path, std::uint32_t rate, std::uint32_t channels, double minutes)
{
    const auto payloads = blocks(rate, channels);
    const auto count = static_cast<std::uint64_t>(std::llround(minutes * 60 * 1'000'000 / kBlockMicros));
    const double framesPerBlock = static_cast<double>(rate * kBlockMicros / 1'000'000);
    Result result;
    {
        recorder::WaveFile wave(path);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t index = 0; index < count; ++index)
            wave.append(payloads[index % payloads.size()], index * kBlockMicros);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wave.finish();
    }
    result.inputFrames = framesPerBlock * static_cast<double>(count);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    double minutes = 10;
    if (argc > 1) {
        std::string_view text = argv[1];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
        if (error != std::errc() || end != text.data() + text.size() || !(minutes > 0) || minutes > 120) {
            std::fprintf(stderr, "usage: pellori_bench_wave [minutes, at most 120]\n");
            return 2;
        }
    }

    const fs::path path = fs::temp_directory_path() / ("pellori_bench_wave-" + std::to_string(::getpid()) + ".wav");
    int status = 0;
    try {
        std::printf("WaveFile::append, %g minutes in 20 ms blocks into 48 kHz stereo 16-bit PCM\n", minutes);
        struct Case {
            const char* name;
            std::uint32_t rate;
            std::uint32_t channels;
        };
        for (const Case& c : {Case{"48 kHz stereo float", 48'000, 2}, Case{"44.1 kHz stereo float", 44'100, 2},
                               Case{"44.1 kHz mono float", 44'100, 1}}) {
            const Result result = convert(path, c.rate, c.channels, minutes);
            fs::remove(path);
            std::printf("  %-20s %7.1f million frames/s (%.3f s, %.0fx real time)\n", c.name,
                        result.inputFrames / result.seconds / 1e6, result.seconds, minutes * 60 / result.seconds);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellori_bench_wave: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return status;
}
