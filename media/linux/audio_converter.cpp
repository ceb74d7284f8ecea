// Sample-rate conversion with FFmpeg's libswresample.

#include "media/audio_converter.h"

#include "media/linux/ffmpeg_owners.h"
#include "media/platform_error.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace media {
namespace {

// The stretch is spread over ten seconds of output: swr_set_compensation takes a whole number
// of frames to add or remove over a distance, so a longer distance gives a finer ratio.
constexpr int kStretchSeconds = 10;

class SwrConverter final : public AudioConverter {
public:
    SwrConverter(int inputRate, int outputRate, int channels, int phaseShift)
        : outputRate_(outputRate), channels_(channels)
    {
        SwrContext* context = nullptr;
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        int error = swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_FLT, outputRate, &layout,
                                        AV_SAMPLE_FMT_FLT, inputRate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        context_.reset(context);
        if (error < 0)
            throw PlatformError::ffmpeg(error);
        // The resampler runs even at equal rates, so that a stretch can be applied; a finer
        // filter bank lets that stretch move in steps of a few parts per million.
        av_opt_set_int(context, "flags", SWR_FLAG_RESAMPLE, 0);
        av_opt_set_int(context, "phase_shift", phaseShift, 0);
        if ((error = swr_init(context)) < 0)
            throw PlatformError::ffmpeg(error);
    }

    void convert(const float* input, std::size_t frames, std::vector<float>& output) override
    {
        run(reinterpret_cast<const std::uint8_t*>(input), static_cast<int>(frames), output);
    }

    void drain(std::vector<float>& output) override
    {
        run(nullptr, 0, output);
        // A fresh start: the filter bank is kept, the history and any stretch are not.
        if (int error = swr_init(context_.get()); error < 0)
            throw PlatformError::ffmpeg(error);
    }

    double pendingFrames() const override
    {
        return static_cast<double>(swr_get_delay(context_.get(), outputRate_));
    }

    void setStretch(double factor) override
    {
        const int distance = kStretchSeconds * outputRate_;
        const auto delta = static_cast<int>(std::lround((factor - 1.0) * distance));
        if (int error = swr_set_compensation(context_.get(), delta, delta == 0 ? 0 : distance); error < 0)
            throw PlatformError::ffmpeg(error);
    }

private:
    void run(const std::uint8_t* input, int frames, std::vector<float>& output)
    {
        const int room = swr_get_out_samples(context_.get(), frames);
        if (room < 0)
            throw PlatformError::ffmpeg(room);
        const std::size_t start = output.size();
        output.resize(start + static_cast<std::size_t>(room) * channels_);
        auto* into = reinterpret_cast<std::uint8_t*>(output.data() + start);
        const int made = swr_convert(context_.get(), &into, room, input ? &input : nullptr, frames);
        if (made < 0) {
            output.resize(start);
            throw PlatformError::ffmpeg(made);
        }
        output.resize(start + static_cast<std::size_t>(made) * channels_);
    }

    int outputRate_;
    int channels_;
    ffmpeg::Resampler context_;
};

} // namespace

std::unique_ptr<AudioConverter> makeAudioConverter(int inputRate, int outputRate, int channels)
{
    // Equal rates mean a clock correction of a few hundred ppm: 2^16 filter phases give it
    // steps of 15 ppm. Between different rates the exact ratio needs few phases.
    const int phaseShift = inputRate == outputRate ? 16 : 10;
    return std::make_unique<SwrConverter>(inputRate, outputRate, channels, phaseShift);
}

} // namespace media
