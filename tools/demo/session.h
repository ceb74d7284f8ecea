#pragma once

// The session: frames, tone, pause and stop at the pace of a live presentation.

#include "demo/frames.h"
#include "demo/progress.h"
#include "demo/recorder_input.h"

#include <thread>

namespace demo {

// Sends frames, tone, the pause and the stop, in the order and at the pace of a live
// presentation (or as fast as possible with --fast).
class Session {
public:
    Session(const Options& options, FrameSource& frames, const RawFile* raw, PacketWriter& writer,
            const StatusReader& status)
        : options_(options), frames_(frames), raw_(raw), writer_(writer), status_(status), total_(options.frameCount()),
          pauseFrame_(options.pause ? static_cast<std::int64_t>(static_cast<double>(total_) * kPauseAtFraction) : 0)
    {
    }

    // False when the recorder stopped taking input or reported a failure.
    bool run()
    {
        for (std::int64_t index = 0; index < total_; ++index) {
            if (status_.failed())
                return false;
            if (index == pauseFrame_ && index > 0 && !pauseOnce(index))
                return false;
            waitForFrameTime(index);
            if (!sendAudioUntil(samplesAt(index + 1)) || !sendFrame(index))
                return false;
        }
        return sendAudioUntil(samplesAt(total_)) && writer_.packet(kStop, frameTimestamp(total_, options_.fps));
    }

    Clock::time_point firstFrameAt() const { return firstFrameAt_; }

private:
    bool sendFrame(std::int64_t index)
    {
        std::span<const std::uint8_t> frame = frames_.frame(index);
        if (index == 0)
            firstFrameAt_ = Clock::now();
        std::optional<FileSlice> source;
        if (raw_)
            source = raw_->slice(index);
        return writer_.packet(kFrame, frameTimestamp(index, options_.fps), frame, source);
    }

    // Pause and resume carry the same timestamp: the timeline does not advance while paused.
    bool pauseOnce(std::int64_t index)
    {
        std::uint64_t at = frameTimestamp(index, options_.fps);
        if (!writer_.packet(kPause, at))
            return false;
        if (!options_.fast) {
            auto pausedAt = Clock::now();
            std::this_thread::sleep_for(kPauseLength);
            pacingStart_ += Clock::now() - pausedAt;
        }
        return writer_.packet(kResume, at);
    }

    void waitForFrameTime(std::int64_t index)
    {
        if (options_.fast)
            return;
        if (index == 0) {
            pacingStart_ = Clock::now();
            return;
        }
        std::this_thread::sleep_until(pacingStart_ + std::chrono::microseconds(frameTimestamp(index, options_.fps)));
    }

    std::int64_t samplesAt(std::int64_t frameIndex) const { return frameIndex * kSampleRate / options_.fps; }

    // Audio runs up to the end of the frame about to be sent, in 20 ms blocks; a block never
    // straddles the pause or the end, so no sound lies past either on the timeline.
    bool sendAudioUntil(std::int64_t sample)
    {
        if (!options_.audio)
            return true;
        while (tone_.position() < sample) {
            std::int64_t boundary = options_.pause && tone_.position() < samplesAt(pauseFrame_) ? samplesAt(pauseFrame_)
                                                                                               : samplesAt(total_);
            std::int64_t count = std::min(kAudioBlock, boundary - tone_.position());
            auto timestamp = static_cast<std::uint64_t>(tone_.position() * 1'000'000 / kSampleRate);
            if (!writer_.packet(kAudio, timestamp, tone_.next(count)))
                return false;
        }
        return true;
    }

    const Options& options_;
    FrameSource& frames_;
    const RawFile* raw_;
    PacketWriter& writer_;
    const StatusReader& status_;
    std::int64_t total_;
    std::int64_t pauseFrame_;
    Tone tone_;
    Clock::time_point pacingStart_;
    Clock::time_point firstFrameAt_;
};

} // namespace demo
