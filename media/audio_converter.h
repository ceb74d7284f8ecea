#pragma once

// Sample-rate conversion of interleaved 32-bit float audio: the WAV writer's blocks at rates
// other than 48 kHz, and the microphone's clock correction. Back end: FFmpeg's libswresample
// (media/linux/audio_converter.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// One continuous stream of frames through a band-limited resampler: its filter state carries
// from call to call, so contiguous blocks convert as one. Used on one thread at a time.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Appends the output frames that `frames` input frames (interleaved, the converter's
    // channel count a frame) give so far; the filter holds a few back until later input or
    // `drain`.
    virtual void convert(const float* input, std::size_t frames, std::vector<float>& output) = 0;
    // Appends the frames still held back: the stream ends here. The converter then starts
    // afresh.
    virtual void drain(std::vector<float>& output) = 0;
    // Output frames the input given so far still owes (the filter's delay), at the output rate.
    virtual double pendingFrames() const = 0;
    // Runs the conversion `factor` times as many output frames per input frame as the two
    // rates say (1 is exact; 1.0002 stretches by 200 ppm). The change is gradual and
    // continuous, without a click.
    virtual void setStretch(double factor) = 0;
};

// Fails with a PlatformError when the resampler cannot be set up.
std::unique_ptr<AudioConverter> makeAudioConverter(int inputRate, int outputRate, int channels);

} // namespace media
