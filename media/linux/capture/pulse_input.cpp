#include "media/linux/capture/pulse_input.h"

#include "media/platform_error.h"
#include "media/threads.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace media {

namespace {

// The server is asked for fragments of 20 ms so the buffers arrive steadily. It still splits
// what its source posts at that size, leaving small remainders (a pipe source posts 1024
// frames: 1023 + 1), so the fragments are gathered into buffers of exactly 20 ms.
constexpr pa_usec_t kFragmentDuration = 20 * PA_USEC_PER_MSEC;

std::chrono::nanoseconds monotonicNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

} // namespace

PulseInput::PulseInput(std::shared_ptr<PulseClient> client, std::shared_ptr<CaptureDevice> device)
    : client_(std::move(client)), device_(std::move(device))
{
}

PulseInput::~PulseInput() { stop(); }

void PulseInput::start(SessionPreset, BasicVideoDataOutput*, BasicAudioDataOutput* audio,
                       std::function<void(const std::optional<std::string>&)> failed)
{
    if (!audio)
        return;
    const AudioSettings settings = audio->audioSettings();
    const std::string source = device_->uniqueID();
    client_->withConnection([&](const PulseClient::Connection& connection) REQUIRES(pulseLoopLock) {
        loop_ = connection.loop;
        output_ = audio;
        failed_ = std::move(failed);
        reported_ = false;
        if (!connection.context) {
            reportFailure(connection.error);
            return;
        }
        // Always float32 little-endian; only rate and channels follow the settings.
        const bool inRange = settings.sampleRate >= 1 && settings.sampleRate <= PA_RATE_MAX
                             && settings.channels <= PA_CHANNELS_MAX;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, inRange ? static_cast<std::uint32_t>(settings.sampleRate) : 0,
                                  inRange ? static_cast<std::uint8_t>(settings.channels) : std::uint8_t{0}};
        if (!pa_sample_spec_valid(&spec)) {
            reportFailure(PA_ERR_INVALID);
            return;
        }
        description_ = {static_cast<double>(spec.rate), kAudioFormatLinearPCM, kAudioFormatFlagIsFloat,
                        static_cast<std::uint32_t>(pa_frame_size(&spec)), spec.channels, 32};
        fragmentBytes_ = std::max(pa_usec_to_bytes(kFragmentDuration, &spec), pa_frame_size(&spec));
        stream_.reset(pa_stream_new(connection.context, "Microphone", &spec, nullptr));
        if (!stream_) {
            reportFailure(pa_context_errno(connection.context));
            return;
        }
        pa_stream_set_state_callback(stream_.get(), streamStateChanged, this);
        pa_stream_set_read_callback(stream_.get(), streamReadable, this);
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(fragmentBytes_)};
        // DONT_MOVE: when the microphone goes away the stream fails, as a camera's would,
        // instead of recording on from whatever source the server picks. The timing flags keep
        // the stream's latency current, which dates each buffer on the monotonic clock.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                                          | PA_STREAM_INTERPOLATE_TIMING
                                                          | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream_.get(), source.c_str(), &attributes, flags) < 0) {
            reportFailure(pa_context_errno(connection.context));
            return;
        }
        // Recording has begun when start returns; a refusal is posted by the state callback.
        while (pa_stream_get_state(stream_.get()) == PA_STREAM_CREATING)
            pa_threaded_mainloop_wait(connection.loop);
    });
}

void PulseInput::stop()
{
    if (loop_) {
        PulseLock lock(loop_);
        if (stream_) {
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_disconnect(stream_.get());
            stream_.reset();
        }
        deliver(pending_.data(), pending_.size(), pendingCaptured_);
        pending_.clear();
        output_ = nullptr;
        failed_ = nullptr;
    }
    // No callback runs any more, so nothing else touches the reporter; the failure handler
    // may stop the session itself, on the reporter.
    joinOrDetach(reporter_);
}

void PulseInput::streamStateChanged(pa_stream* stream, void* self)
{
    pulseCallbackHoldsTheLoopLock();
    auto* input = static_cast<PulseInput*>(self);
    // A killed stream (its source unloaded) and a lost connection both end here.
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED)
        input->reportFailure(pa_context_errno(pa_stream_get_context(stream)));
    pa_threaded_mainloop_signal(input->loop_, 0);
}

void PulseInput::streamReadable(pa_stream* stream, std::size_t, void* self)
{
    pulseCallbackHoldsTheLoopLock();
    auto* input = static_cast<PulseInput*>(self);
    const void* data = nullptr;
    std::size_t length = 0;
    while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
        // A hole (data the server lost) has no bytes: it is skipped, not filled; the next
        // buffer's capture time shows the gap.
        if (data)
            input->collect(static_cast<const std::uint8_t*>(data), length, input->captureTime(stream, length));
        pa_stream_drop(stream);
    }
}

// The bytes at the read index were captured the stream's latency ago: the source's own delay
// plus what waits in the stream. Before the server has sent its first timing update, the
// bytes are taken as just captured.
std::chrono::nanoseconds PulseInput::captureTime(pa_stream* stream, std::size_t length) const
{
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0)
        latency = pa_bytes_to_usec(length, pa_stream_get_sample_spec(stream));
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(latency));
    return monotonicNow() + (negative ? delay : -delay);
}

void PulseInput::collect(const std::uint8_t* bytes, std::size_t length, std::chrono::nanoseconds captured)
{
    pendingCaptured_ = captured - durationOf(pending_.size());
    pending_.insert(pending_.end(), bytes, bytes + length);
    std::size_t taken = 0;
    while (pending_.size() - taken >= fragmentBytes_) {
        deliver(pending_.data() + taken, fragmentBytes_, pendingCaptured_ + durationOf(taken));
        taken += fragmentBytes_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    pendingCaptured_ += durationOf(taken);
}

std::chrono::nanoseconds PulseInput::durationOf(std::size_t bytes) const
{
    const double seconds = static_cast<double>(bytes) / description_.bytesPerFrame / description_.sampleRate;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void PulseInput::deliver(const std::uint8_t* bytes, std::size_t length, std::chrono::nanoseconds captured)
{
    if (output_ && length > 0)
        output_->deliver(std::make_shared<OwnedAudioSampleBuffer>(
            description_, std::vector<std::uint8_t>(bytes, bytes + length), captured));
}

void PulseInput::reportFailure(int error)
{
    if (reported_ || !failed_)
        return;
    reported_ = true;
    std::string text = PlatformError::pulseAudio(error).description();
    reporter_ = std::thread([failed = failed_, text = std::move(text)] { failed(text); });
}

} // namespace media
