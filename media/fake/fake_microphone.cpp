#include "media/fake/fake_inputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace media::fake {
namespace {

using Clock = std::chrono::steady_clock;

// Core Audio's flag for signed integer samples; capture.h names only the flags the
// recorder checks.
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;

AudioStreamDescription describe(const MicrophoneScript& script)
{
    AudioStreamDescription description;
    description.sampleRate = script.rate;
    description.formatID = kAudioFormatLinearPCM;
    description.channelsPerFrame = script.channels;
    description.bitsPerChannel = 32;
    description.bytesPerFrame = 4 * script.channels;
    switch (script.format) {
    case SampleFormat::f32le:
        description.formatFlags = kAudioFormatFlagIsFloat;
        break;
    case SampleFormat::f32be:
        description.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian;
        break;
    case SampleFormat::s16le:
        description.formatFlags = kAudioFormatFlagIsSignedInteger;
        description.bitsPerChannel = 16;
        description.bytesPerFrame = 2 * script.channels;
        break;
    case SampleFormat::f32planar:
        description.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
        description.bytesPerFrame = 4;  // Core Audio describes one channel's plane when non-interleaved
        break;
    }
    return description;
}

void putBytes(std::uint8_t* at, std::uint32_t value, int count, bool bigEndian)
{
    for (int i = 0; i < count; ++i)
        at[bigEndian ? count - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The sine of the script, one value per frame for every channel, as sound in the room: frame n
// of the stream is captured at n / (rate · (1 + clockPpm · 10⁻⁶)) seconds of host time, so a
// clock that runs fast takes more frames of the same sound. Its phase runs on across buffers:
// amplitude · sin(2π · tone · n / frameRate), with tone · n reduced modulo frameRate first so
// that hours of sound keep their precision.
class ToneSource {
public:
    explicit ToneSource(const MicrophoneScript& script)
        : script_(script), frameRate_(script.rate * (1 + script.clockPpm * 1e-6))
    {
    }

    std::vector<std::uint8_t> nextBuffer()
    {
        const std::uint32_t frames = script_.bufferFrames;
        const std::uint32_t channels = script_.channels;
        const int sampleBytes = script_.format == SampleFormat::s16le ? 2 : 4;
        std::vector<std::uint8_t> bytes(std::size_t(frames) * channels * sampleBytes);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double value = sample(next_ + i);
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::size_t index = script_.format == SampleFormat::f32planar ? std::size_t(c) * frames + i
                                                                              : std::size_t(i) * channels + c;
                std::uint8_t* at = bytes.data() + index * sampleBytes;
                if (script_.format == SampleFormat::s16le) {
                    auto integer = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32'767));
                    putBytes(at, static_cast<std::uint16_t>(integer), 2, false);
                } else {
                    putBytes(at, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4,
                             script_.format == SampleFormat::f32be);
                }
            }
        }
        next_ += frames;
        return bytes;
    }

private:
    double sample(std::uint64_t frame) const
    {
        if (script_.tone == 0)
            return 0;
        double cycles = std::fmod(script_.tone * static_cast<double>(frame), frameRate_) / frameRate_;
        return script_.amplitude * std::sin(2 * std::numbers::pi * cycles);
    }

    MicrophoneScript script_;
    double frameRate_;  // frames a second of host time
    std::uint64_t next_ = 0;  // the stream's next frame
};

class FakeMicrophoneInput final : public FakeInput {
public:
    FakeMicrophoneInput(std::shared_ptr<const CaptureDevice> device, const MicrophoneScript& script,
                        InputRules rules, std::shared_ptr<const HostClock> clock)
        : FakeInput(std::move(device), rules), script_(script), clock_(std::move(clock))
    {
    }

    // The output's audio settings are not consulted: the fake delivers the script's format,
    // as a device may deliver what it likes. Buffer i holds the frames captured from
    // startedAt + i × interval on the host clock and is due once its last frame is in, or the
    // script's latency later, as a sound server hands buffers on.
    void start(SessionPreset, BasicVideoDataOutput*, BasicAudioDataOutput* audio,
               std::function<void(const std::optional<std::string>&)>) override
    {
        thread_.start([audio, script = script_, clock = clock_](Pacer& pacer) {
            const auto description = describe(script);
            const double frameRate = script.rate * (1 + script.clockPpm * 1e-6);
            const auto startedAt = clock->now();
            auto hostTimeOf = [&](std::uint64_t buffer) {
                const double seconds = script.bufferFrames ? static_cast<double>(buffer) * script.bufferFrames / frameRate
                                                           : static_cast<double>(buffer) * 0.020;
                return startedAt + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(std::min(seconds, 1e9)));
            };
            ToneSource tone(script);
            for (std::uint64_t delivered = 0; !script.buffers || delivered < *script.buffers; ++delivered) {
                auto bytes = tone.nextBuffer();
                // Sound is never dropped: after a stall the overdue buffers follow at once.
                const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double, std::milli>(std::min(script.latencyMs, 1e9)));
                if (!pacer.sleepUntil(clock->steadyAt(hostTimeOf(delivered + 1) + latency)))
                    return;
                if (audio)
                    audio->deliver(std::make_shared<OwnedAudioSampleBuffer>(description, std::move(bytes),
                                                                            hostTimeOf(delivered)));
            }
        });
    }

private:
    MicrophoneScript script_;
    std::shared_ptr<const HostClock> clock_;
};

} // namespace

std::shared_ptr<StreamingInput> makeMicrophoneInput(std::shared_ptr<const CaptureDevice> device,
                                                    const MicrophoneScript& script, InputRules rules,
                                                    std::shared_ptr<const HostClock> clock)
{
    return std::make_shared<FakeMicrophoneInput>(std::move(device), script, rules, std::move(clock));
}

std::chrono::nanoseconds HostClock::now() const
{
    const auto elapsed = std::chrono::duration<double, std::nano>(Steady::now() - epoch_) * speed_;
    return epoch_.time_since_epoch() + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

HostClock::Steady::time_point HostClock::steadyAt(std::chrono::nanoseconds host) const
{
    const auto elapsed = std::chrono::duration<double, std::nano>(host - epoch_.time_since_epoch()) / speed_;
    return epoch_ + std::chrono::duration_cast<Steady::duration>(elapsed);
}

} // namespace media::fake
