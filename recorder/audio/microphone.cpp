#include "recorder/audio/microphone.h"

#include "recorder/audio/narration_aligner.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/codec.h"
#include "recorder/control/recording_error.h"
#include "recorder/devices/access.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace recorder {
namespace {

constexpr std::size_t kMaximumBufferBytes = 1'536'000;    // 192,000 stereo float frames
constexpr std::uint64_t kLastSampleBeforeLimit = 345'599'999; // two hours at 48 kHz, less one

// 48 kHz 32-bit float, little-endian, interleaved, mono or stereo: the WAV writer's rate.
bool accepted(const media::AudioStreamDescription& d)
{
    return d.formatID == media::kAudioFormatLinearPCM && d.bitsPerChannel == 32
        && (d.formatFlags & media::kAudioFormatFlagIsFloat)
        && !(d.formatFlags & (media::kAudioFormatFlagIsBigEndian | media::kAudioFormatFlagIsNonInterleaved))
        && d.sampleRate == 48'000.0 && (d.channelsPerFrame == 1 || d.channelsPerFrame == 2);
}

} // namespace

Microphone::Microphone(const std::filesystem::path& location)
    : session_(media::capturePlatform().makeSession()),
      output_(media::capturePlatform().makeAudioDataOutput()),
      wave_(std::make_unique<WaveFile>(location)),
      aligner_(std::make_unique<NarrationAligner>(*wave_))
{
}

std::unique_ptr<Microphone> Microphone::create(const std::filesystem::path& location,
                                               const std::optional<std::string>& identifier)
{
    // From here on the file exists; a failure below releases the microphone, which closes it.
    std::unique_ptr<Microphone> microphone(new Microphone(location));
    auto device = selectedDevice(media::MediaType::audio, identifier);
    permission(media::MediaType::audio);
    auto input = media::capturePlatform().makeDeviceInput(device);
    media::CaptureSession& session = *microphone->session_;
    if (!session.canAddInput(*input) || !session.canAddOutput(*microphone->output_))
        throw fail("Microphone capture is unavailable");
    microphone->output_->setAudioSettings(media::AudioSettings{});
    microphone->output_->setSampleBufferDelegate(microphone.get(), &microphone->queue_);
    session.beginConfiguration();
    session.addInput(std::move(input));
    session.addOutput(microphone->output_);
    session.commitConfiguration();
    session.startRunning();
    return microphone;
}

Microphone::~Microphone() { cancel(); }

void Microphone::captureOutput(const media::AudioSampleBuffer& sample)
{
    // Where the delivered sound ends on the host clock, for the stop (awaitCaptureOf).
    const auto captured = sample.presentationTime();
    const auto description = sample.streamDescription();
    if (captured && description && description->bytesPerFrame > 0 && description->sampleRate > 0) {
        const double seconds = double(sample.dataLength() / description->bytesPerFrame) / description->sampleRate;
        capturedUntil_ = (*captured + std::chrono::nanoseconds(std::int64_t(seconds * 1e9))).count();
    }
    if (!recording_ || closed_ || failure_)
        return;
    keepFailure([&] { append(sample); });
}

// Capture never raises: the first failure waits for the next record or stop.
void Microphone::keepFailure(const std::function<void()>& work)
{
    try {
        work();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

void Microphone::append(const media::AudioSampleBuffer& sample)
{
    auto description = sample.streamDescription();
    if (!description || !sample.hasDataBuffer())
        throw fail("Microphone sample format is unavailable");
    if (!accepted(*description))
        throw fail("Microphone sample format is unsupported");
    std::size_t length = sample.dataLength();
    if (length == 0 || length > kMaximumBufferBytes)
        throw fail("Microphone sample limit reached");
    // The narration lies on the recording's timeline: past its two hours it is past every
    // frame's time, so past the movie's end, where the export cuts it anyway. It stops there
    // quietly; a failure would fail a recording whose frames all stayed within the limit when
    // its stop came a buffer or two after the two-hour mark.
    if (wave_->samples() > kLastSampleBeforeLimit)
        return;

    Bytes bytes(length);
    if (sample.copyDataBytes(0, length, bytes.data()) != 0)
        throw fail("Microphone samples could not be read");
    // The samples as delivered, checked as the WAV writer checks an audio block.
    const std::uint32_t channels = description->channelsPerFrame;
    if (length % (4 * channels) != 0)
        throw fail("Invalid audio format");
    if (length / (4 * channels) > WaveFile::kMostBlockFrames)
        throw fail("Audio packet is too large");
    std::vector<float> samples(length / 4);
    std::memcpy(samples.data(), bytes.data(), length);
    if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }))
        throw fail("Non-finite audio sample");
    auto captured = sample.presentationTime();
    // A pause under way keeps the sound up to its moment and nothing after it.
    if (captured && pausedAt_) {
        const double before = std::chrono::duration<double>(*pausedAt_ - *captured).count() * 48'000;
        const std::size_t kept = before <= 0 ? 0 : std::min(samples.size() / channels, std::size_t(before));
        if (kept == 0)
            return;
        samples.resize(kept * channels);
    }
    // A record keeps nothing from before its moment: what was captured in the pause (or before
    // the recording began) and handed on late still arrives after it.
    if (captured && recordingFrom_ && *captured < *recordingFrom_) {
        const double early = std::chrono::duration<double>(*recordingFrom_ - *captured).count() * 48'000;
        const std::size_t frames = samples.size() / channels;
        const std::size_t skipped = std::min(frames, static_cast<std::size_t>(std::ceil(early)));
        if (skipped == frames)
            return;
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(skipped * channels));
        *captured += std::chrono::nanoseconds(std::llround(double(skipped) * 1e9 / 48'000));
    }
    aligner_->append(samples, channels, captured);
}

void Microphone::record()
{
    owner_.assertOnOwnerThread("Microphone");
    const auto moment = media::capturePlatform().hostTime();
    queue_.sync([&] {
        if (failure_)
            std::rethrow_exception(failure_);
        if (closed_)
            throw fail("Microphone recording is already closed");
        // A record while recording (a resume that followed no pause) changes nothing: its
        // moment would drop the sound the server has not handed on yet, from the middle.
        if (!recording_)
            recordingFrom_ = moment;
        recording_ = true;
    });
}

bool Microphone::anchor(std::uint64_t timestamp, std::chrono::nanoseconds hostTime, bool onTime)
{
    owner_.assertOnOwnerThread("Microphone");
    bool settled = true;
    queue_.sync([&] {
        if (recording_ && !failure_ && !closed_)
            settled = aligner_->anchor(timestamp, hostTime, onTime);
    });
    return settled;
}

void Microphone::pause()
{
    owner_.assertOnOwnerThread("Microphone");
    // The sound up to the pause's moment, which the server may not have handed on yet.
    const auto moment = media::capturePlatform().hostTime();
    queue_.sync([&] { pausedAt_ = moment; });
    awaitCaptureOf(moment);
    queue_.sync([this] {
        if (recording_ && !failure_ && !closed_)
            keepFailure([&] { aligner_->interrupt(); });
        recording_ = false;
        pausedAt_.reset();
    });
}

void Microphone::stopCapture()
{
    session_->stopRunning();
    output_->setSampleBufferDelegate(nullptr, nullptr);
}

// The sound server hands sound on some tens of milliseconds after it was captured: the pause
// and the stop wait (a quarter of a second at most) for the sound up to their moment, which
// would otherwise end the narration that much before them.
void Microphone::awaitCaptureOf(std::chrono::nanoseconds hostTime) const
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (capturedUntil_ != 0 && capturedUntil_ < hostTime.count() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Microphone::stop()
{
    owner_.assertOnOwnerThread("Microphone");
    awaitCaptureOf(media::capturePlatform().hostTime());
    stopCapture();
    queue_.sync([this] {
        if (recording_ && !failure_ && !closed_)
            keepFailure([&] { aligner_->interrupt(); });
        recording_ = false;
        if (failure_)
            std::rethrow_exception(failure_);
        if (closed_)
            return;
        if (wave_->samples() == 0)
            throw fail("The selected microphone did not provide audio");
        wave_->finish();
        closed_ = true;
    });
}

void Microphone::cancel()
{
    owner_.assertOnOwnerThread("Microphone");
    stopCapture();
    queue_.sync([this] {
        recording_ = false;
        if (!closed_) {
            wave_->closeHandle();
            closed_ = true;
        }
    });
}

const std::filesystem::path& Microphone::url() const { return wave_->url(); }

} // namespace recorder
