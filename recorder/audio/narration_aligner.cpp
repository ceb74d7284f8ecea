#include "recorder/audio/narration_aligner.h"

#include "media/audio_converter.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace recorder {
namespace {

constexpr int kRate = 48'000;
constexpr double kFramesPerNanosecond = kRate / 1e9;
// Further than this behind its place, a buffer starts a new run after silence: sound the
// device lost, not a clock that drifts. Sound ahead of its place is never dropped within a
// run: capture times that bunch up (a device that delivers in bursts, timing of a busy
// server) would cost words; the correction takes it back.
constexpr double kGapFrames = 0.100 * kRate;
// The clock correction: the error, smoothed over about a second of buffers (capture times
// jitter by milliseconds), is taken back over ten seconds, at most 0.2 % fast or slow. A
// clock 200 ppm off then stays 2 ms from its place.
constexpr double kSmoothingFrames = 1.0 * kRate;
constexpr double kCorrectionFrames = 10.0 * kRate;
constexpr double kMostStretch = 0.002;
// Held for an anchor at most a minute; then the last anchor places them.
constexpr std::uint64_t kMostHeldFrames = 60 * kRate;
// A provisional anchor holds the sound for at most this long before it places it.
constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);
// Two frames read on time that put the timeline's zero this close together show the sender's
// clock (a sender whose frames jitter by more finds such pairs among a few frames); a sender
// faster than real time puts it further back with every frame, and finds none. So many frames
// on time are looked at before the earliest zero that two of them agree on is taken.
constexpr std::chrono::nanoseconds kAgreement = std::chrono::milliseconds(5);
constexpr std::size_t kOnTimeFrames = 8;

// The host time of the timeline's zero by an anchor (an output frame position and its host time).
std::chrono::nanoseconds originOf(const std::pair<double, std::chrono::nanoseconds>& anchor)
{
    return anchor.second - std::chrono::nanoseconds(std::llround(anchor.first / kFramesPerNanosecond));
}

// The microsecond that names output frame `position` exactly: rounded up, it turns back into
// the same frame.
std::uint64_t microsecondOf(std::uint64_t position) { return (position * 1'000'000 + kRate - 1) / kRate; }

std::chrono::nanoseconds durationOf(std::size_t frames)
{
    return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 / kRate);
}

} // namespace

NarrationAligner::NarrationAligner(WaveFile& wave) : wave_(wave) {}

NarrationAligner::~NarrationAligner() = default;

bool NarrationAligner::anchor(std::uint64_t timestamp, std::chrono::nanoseconds hostTime, bool onTime)
{
    owner_.assertOnOwnerThread("NarrationAligner");
    const std::pair<double, std::chrono::nanoseconds> given{static_cast<double>(timestamp) * kRate / 1e6, hostTime};
    if (waiting_) {
        anchor_ = given;
        waiting_ = false;
        if (onTime) {
            settle();
            return true;
        }
        settling_ = true;
        settleBy_ = hostTime + kSettleTime;
        onTime_.clear();
        return false;
    }
    if (!settling_)
        return true;
    if (onTime)
        onTime_.push_back(given);
    if (onTime_.size() >= kOnTimeFrames || hostTime >= settleBy_)
        settle();
    return !settling_;
}

void NarrationAligner::settle()
{
    // Shown no later than read, a frame only ever puts the timeline's zero too late: of the
    // frames on time, the earliest that another agrees with holds (one that agrees with none
    // is not trusted), when it is earlier than the provisional anchor.
    for (const auto& frame : onTime_) {
        const std::chrono::nanoseconds origin = originOf(frame);
        const bool agreed = std::any_of(onTime_.begin(), onTime_.end(), [&](const auto& other) {
            return &other != &frame && std::chrono::abs(origin - originOf(other)) <= kAgreement;
        });
        if (agreed && origin < originOf(*anchor_))
            anchor_ = frame;
    }
    onTime_.clear();
    settling_ = false;
    releaseHeld();
}

void NarrationAligner::append(std::span<const float> samples, std::uint32_t channels,
                              std::optional<std::chrono::nanoseconds> captured)
{
    owner_.assertOnOwnerThread("NarrationAligner");
    const std::size_t frames = samples.size() / channels;
    const std::chrono::nanoseconds when = captured.value_or(predicted_);
    predicted_ = when + durationOf(frames);
    if (settling_ && when >= settleBy_)
        settle();
    if (!waiting_ && !settling_) {
        place(samples, channels, when);
        return;
    }
    held_.push_back({{samples.begin(), samples.end()}, channels, when});
    heldFrames_ += frames;
    // A sender that shows no frame for a minute after resuming: its clock is taken to have
    // run on through the pause, so the last anchor holds.
    if (heldFrames_ > kMostHeldFrames) {
        if (anchor_) {
            waiting_ = false;
            settle();
        } else {
            heldFrames_ -= held_.front().samples.size() / held_.front().channels;
            held_.pop_front();
        }
    }
}

void NarrationAligner::interrupt()
{
    owner_.assertOnOwnerThread("NarrationAligner");
    if (!held_.empty() && !anchor_)
        anchor_ = {0.0, held_.front().captured};
    settle();
    closeRun();
    waiting_ = true;
}

void NarrationAligner::releaseHeld()
{
    while (!held_.empty()) {
        Held held = std::move(held_.front());
        held_.pop_front();
        place(held.samples, held.channels, held.captured);
    }
    heldFrames_ = 0;
}

void NarrationAligner::place(std::span<const float> samples, std::uint32_t channels, std::chrono::nanoseconds captured)
{
    double at = anchor_->first + static_cast<double>((captured - anchor_->second).count()) * kFramesPerNanosecond;
    // Sound from before the recording's start has no place.
    if (at < 0) {
        const auto skipped = static_cast<std::size_t>(std::ceil(-at));
        if (skipped >= samples.size() / channels)
            return;
        samples = samples.subspan(skipped * channels);
        at += static_cast<double>(skipped);
    }

    if (running_ && channels != channels_)
        closeRun();
    if (running_) {
        const double error = static_cast<double>(position_) + converter_->pendingFrames() - at;
        if (error < -kGapFrames) {
            closeRun();
        } else {
            const double frames = static_cast<double>(samples.size() / channels);
            error_ += (error - error_) * std::min(1.0, frames / kSmoothingFrames);
            stretch_ = std::clamp(1.0 - error_ / kCorrectionFrames, 1.0 - kMostStretch, 1.0 + kMostStretch);
            converter_->setStretch(stretch_);
        }
    }
    if (!running_) {
        if (!converter_ || channels_ != channels) {
            converter_ = media::makeAudioConverter(kRate, kRate, static_cast<int>(channels));
            channels_ = channels;
        }
        running_ = true;
        position_ = static_cast<std::uint64_t>(at);
        error_ = 0;
        stretch_ = 1;
        converter_->setStretch(1);
    }

    // Clipped as the WAV writer would: values near the float range could overflow the filter.
    std::vector<float> input(samples.begin(), samples.end());
    for (float& sample : input)
        sample = std::clamp(sample, -1.0f, 1.0f);
    converted_.clear();
    converter_->convert(input.data(), input.size() / channels, converted_);
    write(converted_, channels);
}

void NarrationAligner::closeRun()
{
    if (!running_)
        return;
    running_ = false;
    converted_.clear();
    converter_->drain(converted_);
    write(converted_, channels_);
}

void NarrationAligner::write(const std::vector<float>& frames, std::uint32_t channels)
{
    // The largest buffer the microphone takes is the WAV writer's largest block; stretched
    // to catch up with the clock it comes out up to 0.2 % longer, so it goes in parts.
    // A run's first buffer may convert to no frames (the resampler's delay): its empty block
    // still starts the run in the file, as the writer places a block by its timestamp.
    const std::size_t count = frames.size() / channels;
    std::size_t done = 0;
    do {
        const std::size_t part = std::min<std::size_t>(count - done, WaveFile::kMostBlockFrames);
        Bytes block = little(kRate, 4);
        const Bytes channelCount = little(channels, 4);
        block.insert(block.end(), channelCount.begin(), channelCount.end());
        block.resize(8 + part * channels * sizeof(float));
        if (part > 0)
            std::memcpy(block.data() + 8, frames.data() + done * channels, part * channels * sizeof(float));
        // Past the recording's two hours the narration is past every frame's time, so past the
        // movie's end: it is left out rather than refused.
        if (microsecondOf(position_) <= WaveFile::kLatestTimestamp)
            wave_.append(block, microsecondOf(position_));
        position_ += part;
        done += part;
    } while (done < count);
}

} // namespace recorder
