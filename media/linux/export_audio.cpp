// The audio tracks of the final movie: WAV samples decoded, summed (a mix through a limiter)
// and encoded as AAC-LC.

#include "media/linux/export_internal.h"

#include "media/peak_limiter.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace media::exporting {

// Cancelling wins over room: the flag is tested again after the wait, so a packet pushed after
// cancel() is dropped and not queued.
bool PacketQueue::push(Packet packet)
{
    UniqueMutexLock lock(mutex_);
    emptied_.wait(lock, [&]() REQUIRES(mutex_) { return cancelled_ || packets_.size() < capacity_; });
    if (cancelled_)
        return false;
    // Packets are added one at a time, so a queue filling from empty meets the batch size exactly
    // once and the equality test cannot miss it. With a capacity of 5 a batch is 3, and the third
    // push wakes the consumer; with a capacity of 1 each push does.
    packets_.push_back(std::move(packet));
    // A consumer waits on an empty queue for a whole batch.
    if (packets_.size() == batch())
        filled_.notify_all();
    return true;
}

void PacketQueue::finish(std::optional<PlatformError> error)
{
    MutexLock lock(mutex_);
    // The flag lets a waiting consumer have less than a batch: with a batch of 3 and one last
    // packet queued, the size test alone would leave it waiting for good.
    finished_ = true;
    error_ = std::move(error);
    filled_.notify_all();
}

Packet PacketQueue::pop()
{
    UniqueMutexLock lock(mutex_);
    // The wait is for a whole batch, but once one is there the following calls take packets
    // without waiting until the queue is empty again.
    if (packets_.empty())
        filled_.wait(lock, [&]() REQUIRES(mutex_) { return cancelled_ || finished_ || packets_.size() >= batch(); });
    // Queued packets go out before the end or an error is reported, so the consumer first gets
    // what was encoded before the failure.
    if (!packets_.empty()) {
        Packet packet = std::move(packets_.front());
        // Going down from full, the size meets this mark once: with a capacity of 5 and a batch of
        // 3, the producer is woken when 2 packets are left.
        packets_.pop_front();
        // A producer waits on a full queue until a batch was taken.
        if (packets_.size() == capacity_ - batch())
            emptied_.notify_all();
        return packet;
    }
    // The error stays stored, so a further call throws it again. A cancelled queue without an
    // error gives null, as at a normal end.
    if (error_)
        throw *error_;
    return nullptr;
}

void PacketQueue::cancel()
{
    MutexLock lock(mutex_);
    cancelled_ = true;
    // Emptying the queue under the lock that sets the flag means no later pop() can return a
    // packet from before the cancellation.
    packets_.clear();
    filled_.notify_all();
    emptied_.notify_all();
}

namespace {

constexpr std::int64_t kBitRate = 256'000;

// Integer samples are scaled so that the most negative value becomes -1: for 8 bits, which are
// unsigned around 128, 0 gives -1, 128 gives 0 and 255 gives about 0.992. Float and double samples
// keep their value and may lie beyond ±1; read() deals with that after summing.
template <class T>
float toFloat(T sample)
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return (static_cast<float>(sample) - 128.0f) * (1.0f / 128.0f);
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return static_cast<float>(sample) * (1.0f / 32768.0f);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return static_cast<float>(sample) * (1.0f / 2147483648.0f);
    else
        return static_cast<float>(sample);
}

// Adds `count` samples of `frame` from `offset` to the two channels; a mono file feeds both.
template <class T>
void addSamples(const AVFrame& frame, bool planar, int offset, int count, float* left, float* right)
{
    const int channels = frame.ch_layout.nb_channels;
    // With more than two channels the first two are used and the others are stepped over.
    const int second = channels > 1 ? 1 : 0;
    if (planar) {
        const T* l = reinterpret_cast<const T*>(frame.extended_data[0]) + offset;
        const T* r = reinterpret_cast<const T*>(frame.extended_data[second]) + offset;
        for (int i = 0; i < count; ++i) {
            left[i] += toFloat(l[i]);
            right[i] += toFloat(r[i]);
        }
    } else {
        // The offset counts sample frames, while interleaved data is indexed by single samples:
        // offset 100 in a stereo frame is element 200.
        const T* s = reinterpret_cast<const T*>(frame.extended_data[0]) + std::size_t(offset) * channels;
        for (int i = 0; i < count; ++i, s += channels) {
            left[i] += toFloat(s[0]);
            right[i] += toFloat(s[second]);
        }
    }
}

} // namespace

// One WAV range, decoded frame by frame; samples are taken straight from the decoded frame.
// Used on the track's encoder thread.
class AudioTrackEncoder::Input final : public SampleSource {
public:
    explicit Input(const TrackRange& range) : url_(range.url.string()), format_(openInput(range.url))
    {
        stream_ = firstStream(*format_, AVMEDIA_TYPE_AUDIO);
        if (stream_ < 0)
            throw PlatformError::ffmpeg(AVERROR_STREAM_NOT_FOUND, url_);
        const AVCodecParameters* parameters = format_->streams[stream_]->codecpar;
        // The recorder's WAV files are 48 kHz; other rates would need a resampler.
        if (parameters->sample_rate != kSampleRate || parameters->ch_layout.nb_channels < 1)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), url_);
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder)
            throw PlatformError::ffmpeg(AVERROR_DECODER_NOT_FOUND, url_);
        decoder_.reset(avcodec_alloc_context3(decoder));
        frame_.reset(av_frame_alloc());
        packet_ = allocatePacket();
        if (!decoder_ || !frame_)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), url_);
        // The parameters have to be in the context before it is opened: raw PCM packets carry no
        // header from which the decoder could learn rate or channels.
        if (int error = avcodec_parameters_to_context(decoder_.get(), parameters); error < 0)
            throw PlatformError::ffmpeg(error, url_);
        if (int error = avcodec_open2(decoder_.get(), decoder, nullptr); error < 0)
            throw PlatformError::ffmpeg(error, url_);
        // Rounded down, so that audio cut at the video's end never outlasts it.
        remaining_ = unitsBefore(range.duration, kSampleRate);
    }

    int addTo(float* left, float* right, int count) override
    {
        owner_.assertOnOwnerThread("the export's WAV input");
        int added = 0;
        // Several decoded frames may be needed for one call, and one decoded frame may serve
        // several calls. Asked for 1024 with 1000 added and 10 remaining, the last round takes 10,
        // and the call returns 1010.
        while (added < count && remaining_ > 0) {
            // A new frame has no samples and the offset starts at 0, so the first call decodes at
            // once. If the file ends before the set length, the loop stops here with fewer
            // samples.
            if (offset_ == frame_->nb_samples && !decodeFrame())
                break;
            const int take = static_cast<int>(
                std::min<std::int64_t>({count - added, frame_->nb_samples - offset_, remaining_}));
            convert(take, left + added, right + added);
            offset_ += take;
            added += take;
            remaining_ -= take;
        }
        // encodeAhead() compares this total with the frames available in a growing file.
        taken_ += added;
        return added;
    }

private:
    bool decodeFrame()
    {
        // Unreferencing resets the sample count to 0, which equals the new offset. After the end
        // of the file, addTo() therefore comes back here, gets false again and adds nothing, as a
        // mix with longer sources needs.
        av_frame_unref(frame_.get());
        offset_ = 0;
        for (;;) {
            // Output is asked for before input is sent, because one packet can hold several
            // frames. A packet is sent only when the decoder has reported that it needs one, so a
            // refusal below is a real error.
            int result = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (result == 0) {
                if (frame_->nb_samples > 0)
                    return true;
                av_frame_unref(frame_.get());
                continue;
            }
            if (result == AVERROR_EOF)
                return false;
            if (result != AVERROR(EAGAIN))
                throw PlatformError::ffmpeg(result, url_);

            result = av_read_frame(format_.get(), packet_.get());
            if (result == AVERROR_EOF) {
                // A null packet starts draining: the decoder hands out the frames it still holds
                // and then reports the end of the stream.
                result = avcodec_send_packet(decoder_.get(), nullptr);
            } else if (result >= 0) {
                if (packet_->stream_index == stream_)
                    result = avcodec_send_packet(decoder_.get(), packet_.get());
                // The packet is reused for the next read, so its data is released whether it went
                // to the decoder or belonged to another stream.
                av_packet_unref(packet_.get());
            }
            if (result < 0)
                throw PlatformError::ffmpeg(result, url_);
        }
    }

    void convert(int count, float* left, float* right) const
    {
        const AVFrame& f = *frame_;
        // The element type and the planar flag must both match the format, since addSamples()
        // reinterprets the raw bytes. A format without a case here throws.
        switch (f.format) {
        case AV_SAMPLE_FMT_U8: return addSamples<std::uint8_t>(f, false, offset_, count, left, right);
        case AV_SAMPLE_FMT_U8P: return addSamples<std::uint8_t>(f, true, offset_, count, left, right);
        case AV_SAMPLE_FMT_S16: return addSamples<std::int16_t>(f, false, offset_, count, left, right);
        case AV_SAMPLE_FMT_S16P: return addSamples<std::int16_t>(f, true, offset_, count, left, right);
        case AV_SAMPLE_FMT_S32: return addSamples<std::int32_t>(f, false, offset_, count, left, right);
        case AV_SAMPLE_FMT_S32P: return addSamples<std::int32_t>(f, true, offset_, count, left, right);
        case AV_SAMPLE_FMT_FLT: return addSamples<float>(f, false, offset_, count, left, right);
        case AV_SAMPLE_FMT_FLTP: return addSamples<float>(f, true, offset_, count, left, right);
        case AV_SAMPLE_FMT_DBL: return addSamples<double>(f, false, offset_, count, left, right);
        case AV_SAMPLE_FMT_DBLP: return addSamples<double>(f, true, offset_, count, left, right);
        default: throw PlatformError::ffmpeg(AVERROR(EINVAL), url_);
        }
    }

    OwnerThread owner_; // the track's encoder thread
    std::string url_;
    FormatInput format_;
    int stream_ = -1;
    CodecContext decoder_;
    Frame frame_;
    Packet packet_;
    // Sample frames of the current decoded frame already taken; equal to its sample count when the
    // next one must be decoded.
    int offset_ = 0;
};

AudioTrackEncoder::AudioTrackEncoder(const std::vector<TrackRange>& ranges)
{
    // Opening the files here makes a missing or unsuitable one throw to the creator of the track,
    // before any packet is queued.
    for (const TrackRange& range : ranges)
        inputs_.push_back(std::make_unique<Input>(range));
    open();
}

AudioTrackEncoder::AudioTrackEncoder(std::vector<std::unique_ptr<SampleSource>> sources) : inputs_(std::move(sources))
{
    open();
}

// Both constructors fill the list of sources first, because their number decides here whether
// there is a limiter.
void AudioTrackEncoder::open()
{
    // Summed sources can pass full scale: a mix is limited instead of clipped.
    if (inputs_.size() > 1) {
        limiter_ = std::make_unique<PeakLimiter>(kSampleRate);
        skipping_ = limiter_->latency();
    }

    // FFmpeg's own AAC encoder (the name, not the codec id, so no other AAC library is picked).
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        throw PlatformError::ffmpeg(AVERROR_ENCODER_NOT_FOUND);
    codec_.reset(avcodec_alloc_context3(encoder));
    frame_.reset(av_frame_alloc());
    if (!codec_ || !frame_)
        throw PlatformError::ffmpeg(AVERROR(ENOMEM));
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = kSampleRate;
    // One tick is one sample, so the timestamps set in sendFrame() are plain sample counts.
    codec_->time_base = {1, kSampleRate};
    codec_->bit_rate = kBitRate;
    codec_->profile = FF_PROFILE_AAC_LOW;
    // Puts the AAC configuration in the context's extradata, where MP4 muxing needs it, and has to
    // be set before the encoder is opened.
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&codec_->ch_layout, 2);
    // The default "twoloop" coder: the "fast" one loses loud tonal sound (a tone at −3 dBFS
    // comes out 1.5 dB lower and 15 dB from the original), and at 256 kbit/s it is no faster
    // (1.2 against 1.7 s a minute of a steady tone, 1.9 against 1.2 s of music-like sound).
    if (int error = avcodec_open2(codec_.get(), encoder, nullptr); error < 0)
        throw PlatformError::ffmpeg(error);

    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = kSampleRate;
    // The encoder sets its frame size when it is opened, and the buffer below is sized from the
    // format, layout and sample count given here, so this order matters.
    frame_->nb_samples = codec_->frame_size;
    if (int error = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout); error < 0)
        throw PlatformError::ffmpeg(error);
    if (int error = av_frame_get_buffer(frame_.get(), 0); error < 0)
        throw PlatformError::ffmpeg(error);
}

AudioTrackEncoder::~AudioTrackEncoder() = default;

void AudioTrackEncoder::run(PacketQueue& queue, const std::atomic<bool>& cancelled)
{
    // Failures travel through the queue: pop() throws them on the consumer's thread. The queue is
    // finished after a cancelled encode() too, so a waiting consumer is released.
    try {
        encode(queue, cancelled);
        queue.finish();
    } catch (const PlatformError& error) {
        queue.finish(error);
    } catch (const std::bad_alloc&) {
        queue.finish(PlatformError::ffmpeg(AVERROR(ENOMEM)));
    }
}

// A track of 2500 samples with frames of 1024 goes out as 1024, 1024 and 452, the last returning
// false. If the length is an exact multiple, one more call reads nothing and returns false.
// Callers do not call again after false.
bool AudioTrackEncoder::sendFrame()
{
    const int frameSize = codec_->frame_size;
    // The encoder may still hold a reference to the last frame's buffer. This call may then
    // replace the buffer, so the channel pointers are fetched after it.
    if (int error = av_frame_make_writable(frame_.get()); error < 0)
        throw PlatformError::ffmpeg(error);
    float* left = reinterpret_cast<float*>(frame_->data[0]);
    float* right = reinterpret_cast<float*>(frame_->data[1]);
    const int count = read(left, right, frameSize);
    if (count == 0)
        return false;
    frame_->nb_samples = count;
    // The count carries on from encodeAhead() into run(), so timestamps join without a gap.
    frame_->pts = samples_;
    samples_ += count;
    if (int error = avcodec_send_frame(codec_.get(), frame_.get()); error < 0)
        throw PlatformError::ffmpeg(error);
    // Only the last frame may be short.
    return count == frameSize;
}

void AudioTrackEncoder::encode(PacketQueue& queue, const std::atomic<bool>& cancelled)
{
    const auto push = [&queue](Packet packet) { return queue.push(std::move(packet)); };
    for (;;) {
        if (cancelled)
            return;
        const bool more = sendFrame();
        // Packets are drained after the last short frame as well, before the loop ends.
        if (!drain(push))
            return;
        if (!more)
            break;
    }
    // The null frame makes the encoder give out the packets it has held back; without it the end
    // of the track would be lost.
    if (int error = avcodec_send_frame(codec_.get(), nullptr); error < 0)
        throw PlatformError::ffmpeg(error);
    drain(push);
}

void AudioTrackEncoder::encodeAhead(const std::vector<std::int64_t>& available, const std::function<void(Packet)>& sink,
                                    const std::atomic<bool>& stop)
{
    // A mix's first frame takes the limiter's latency more; two frames of room cover it.
    const std::int64_t needed = 2 * std::int64_t(codec_->frame_size);
    // Every source needs room, not just one: sum() takes a short source for silence, so mixing
    // past the written end of a growing file would put a gap into the track. With 2048 needed,
    // 10,000 available and 7000 taken, one frame is encoded; then 1976 are left and it stops.
    auto room = [&] {
        for (std::size_t i = 0; i < inputs_.size(); ++i)
            if (i >= available.size() || available[i] - inputs_[i]->taken() < needed)
                return false;
        return true;
    };
    const auto keep = [&sink](Packet packet) {
        sink(std::move(packet));
        return true;
    };
    while (!stop && room()) {
        // The room test promises a full frame, so a short one means that a source gave less than
        // was said to be available.
        if (!sendFrame())
            throw PlatformError::ffmpeg(AVERROR_BUG);
        drain(keep);
    }
}

int AudioTrackEncoder::sum(float* left, float* right, int count)
{
    // The sources add to what is in the buffers, so these must start at zero. A source that ends
    // early leaves silence: lengths of 1024 and 300 give 1024.
    std::fill_n(left, count, 0.0f);
    std::fill_n(right, count, 0.0f);
    int added = 0;
    for (auto& input : inputs_)
        added = std::max(added, input->addTo(left, right, count));
    return added;
}

int AudioTrackEncoder::read(float* left, float* right, int count)
{
    if (!limiter_) {
        const int added = sum(left, right, count);
        for (int i = 0; i < added; ++i) {
            left[i] = std::clamp(left[i], -1.0f, 1.0f);
            right[i] = std::clamp(right[i], -1.0f, 1.0f);
        }
        return added;
    }
    // The limiter runs `latency` frames behind: its first frames (silence) are dropped, and
    // as much silence after the inputs' end brings out their last frames.
    const std::size_t wanted = static_cast<std::size_t>(count);
    // Whole blocks are fed until enough limited frames are kept. With a latency of, say, 240 and
    // blocks of 1024, the first pass keeps 784 and the second brings 1808; 1024 are returned and
    // 784 wait for the next call.
    while (limitedLeft_.size() < wanted && !flushed_) {
        std::vector<float> l(wanted + limiter_->latency()), r(wanted + limiter_->latency());
        std::size_t fed = static_cast<std::size_t>(sum(l.data(), r.data(), count));
        // A short block marks the end of all sources. With 100 frames left and a latency of 240,
        // 340 are fed, and the last 100 real frames come out, so the track keeps its length. The
        // flag prevents a second flush.
        if (fed < wanted) {
            std::fill(l.begin() + static_cast<std::ptrdiff_t>(fed), l.end(), 0.0f);
            std::fill(r.begin() + static_cast<std::ptrdiff_t>(fed), r.end(), 0.0f);
            fed += limiter_->latency();
            flushed_ = true;
        }
        limiter_->process(l.data(), r.data(), fed);
        // A latency longer than the block is dropped over several passes.
        const std::size_t skipped = std::min(skipping_, fed);
        skipping_ -= skipped;
        limitedLeft_.insert(limitedLeft_.end(), l.begin() + static_cast<std::ptrdiff_t>(skipped),
                            l.begin() + static_cast<std::ptrdiff_t>(fed));
        limitedRight_.insert(limitedRight_.end(), r.begin() + static_cast<std::ptrdiff_t>(skipped),
                             r.begin() + static_cast<std::ptrdiff_t>(fed));
    }
    const std::size_t taken = std::min(wanted, limitedLeft_.size());
    std::copy_n(limitedLeft_.begin(), taken, left);
    std::copy_n(limitedRight_.begin(), taken, right);
    limitedLeft_.erase(limitedLeft_.begin(), limitedLeft_.begin() + static_cast<std::ptrdiff_t>(taken));
    limitedRight_.erase(limitedRight_.begin(), limitedRight_.begin() + static_cast<std::ptrdiff_t>(taken));
    return static_cast<int>(taken);
}

bool AudioTrackEncoder::drain(const std::function<bool(Packet)>& sink)
{
    for (;;) {
        // Each round needs a new packet, because the sink takes ownership of the one before.
        Packet packet = allocatePacket();
        const int result = avcodec_receive_packet(codec_.get(), packet.get());
        // The encoder either wants more input or, after the null frame, has ended; both count as
        // success. False is returned only when the sink refuses a packet.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0)
            throw PlatformError::ffmpeg(result);
        if (!sink(std::move(packet)))
            return false;
    }
}

} // namespace media::exporting
