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

// Empty buffers carry no time of their own; they come at the pace of ~20 ms fragments.
constexpr auto kEmptyBufferInterval = std::chrono::milliseconds(20);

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

// The sine of the script, one value per frame for every channel. Its phase runs on across
// buffers: frame n of the stream is amplitude · sin(2π · tone · n / rate), with tone · n
// reduced modulo rate first so that hours of sound keep their precision.
class ToneSource {
public:
    explicit ToneSource(const MicrophoneScript& script) : script_(script) {}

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
        double cycles = std::fmod(script_.tone * static_cast<double>(frame), script_.rate) / script_.rate;
        return script_.amplitude * std::sin(2 * std::numbers::pi * cycles);
    }

    MicrophoneScript script_;
    std::uint64_t next_ = 0;  // the stream's next frame
};

class FakeMicrophoneInput final : public FakeInput {
public:
    FakeMicrophoneInput(std::shared_ptr<const CaptureDevice> device, const MicrophoneScript& script,
                        InputRules rules)
        : FakeInput(std::move(device), rules), script_(script)
    {
    }

    // The output's audio settings are not consulted: the fake delivers the script's format,
    // as a device may deliver what it likes.
    void start(SessionPreset, BasicVideoDataOutput*, BasicAudioDataOutput* audio,
               std::function<void(const std::optional<std::string>&)>) override
    {
        const auto startedAt = Clock::now();
        thread_.start([audio, script = script_, startedAt](Pacer& pacer) {
            const auto description = describe(script);
            const auto interval = script.bufferFrames ? pacingInterval(script.bufferFrames / script.rate)
                                                      : Clock::duration(kEmptyBufferInterval);
            ToneSource tone(script);
            // A buffer is due once its last frame has been captured.
            auto next = startedAt + interval;
            for (std::uint64_t delivered = 0; !script.buffers || delivered < *script.buffers; ++delivered) {
                auto bytes = tone.nextBuffer();
                if (!pacer.sleepUntil(next))
                    return;
                if (audio)
                    audio->deliver(std::make_shared<OwnedAudioSampleBuffer>(description, std::move(bytes)));
                // Sound is never dropped: after a stall the overdue buffers follow at once.
                next += interval;
            }
        });
    }

private:
    MicrophoneScript script_;
};

} // namespace

std::shared_ptr<StreamingInput> makeMicrophoneInput(std::shared_ptr<const CaptureDevice> device,
                                                    const MicrophoneScript& script, InputRules rules)
{
    return std::make_shared<FakeMicrophoneInput>(std::move(device), script, rules);
}

} // namespace media::fake
