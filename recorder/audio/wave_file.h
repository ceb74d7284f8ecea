#pragma once

#include "media/owner_thread.h"
#include "media/unique_fd.h"
#include "recorder/audio/audio_timeline.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace media {
class AudioConverter;
}

namespace recorder {

// One WAV file of 16-bit stereo PCM at 48,000 Hz, built from timestamped audio blocks.
// Blocks that follow each other are converted as one stream: 48 kHz frame for frame, other
// rates through a resampler whose state carries from block to block.
// Not locked: the presentation writer lives on the control thread, the microphone's writer
// on the microphone's serial queue.
class WaveFile {
public:
    // The header area's size, and the most source frames one block may hold.
    static constexpr std::size_t kHeaderSize = 44;
    static constexpr std::uint64_t kMostBlockFrames = 192'000;
    // The latest timestamp a block may have (µs): two hours.
    static constexpr std::uint64_t kLatestTimestamp = 7'200'000'000;
    // The canonical header `finish` writes for `dataBytes` bytes of output frames.
    static std::vector<std::uint8_t> header(std::uint64_t dataBytes);

    // Creates the file with a zeroed 44-byte header area. A file already at `url` is replaced
    // only when it is a leftover of an earlier recording without finished audio (a zero
    // header area, or a header without data); any other entry fails with the POSIX error
    // EEXIST naming it and stays as it is. Fails with "Cannot create recording audio", or
    // with the open or seek error.
    explicit WaveFile(std::filesystem::path url);
    ~WaveFile();

    // What the constructor does with an entry at `path` before it creates the file: nothing
    // there, or a leftover without finished audio, which is removed; anything else fails with
    // EEXIST naming it. A recording calls it for the WAV files it does not write too, so that
    // nothing of an earlier recording passes for its own.
    static void clearLeftover(const std::filesystem::path& path);

    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;
    WaveFile(WaveFile&&) noexcept;
    // Not assignable: the file replaced would have to leave the data sync first.
    WaveFile& operator=(WaveFile&&) = delete;

    // Places the audio block at the position its timestamp (microseconds) names. A block that
    // starts within one output frame of where the audio so far ends carries straight on from
    // it; otherwise a gap is filled with silence and the part overlapping audio already
    // written is dropped.
    void append(std::span<const std::uint8_t> block, std::uint64_t timestamp);

    // Writes what the resampler still holds, the real header, and closes the file. Fails with "Audio file limit reached"
    // (the file stays open and unchanged) or with the seek, write or close error.
    void finish();

    // The microphone's `cancel` closes the file without finishing it; close errors are of
    // no interest there, the header area simply stays zero.
    void closeHandle() noexcept;

    const std::filesystem::path& url() const { return url_; }
    std::uint64_t samples() const { return samples_; }

private:
    // A finish at the 32-bit limit needs `samples` above a billion; the tests set it through
    // this friend instead of writing four gigabytes.
    friend struct WaveFileTestAccess;

    void writeSilence(std::uint64_t frames);
    // Writes interleaved output samples (`channels` a frame; mono fills both sides) past the
    // frames still to be dropped.
    void writeConverted(const float* samples, std::uint64_t frames, std::uint32_t channels);
    void write(const std::int16_t* frames, std::uint64_t count);
    void appendDirect(std::span<const std::uint8_t> samples, std::uint64_t frames, std::uint64_t channels);
    void appendConverted(std::span<const std::uint8_t> samples, std::uint64_t frames, std::uint64_t channels);
    // Ends the current run: the resampler's last frames are written, exactly as many as the
    // run owes, so the file ends where the timeline does.
    void endRun();
    // Takes the file off the data sync and closes it; returns the first error, or 0.
    int closeFile() noexcept;

    media::UniqueFd file_; // watched by the data sync from the constructor until closeFile
    std::filesystem::path url_;
    std::uint64_t samples_ = 0;
    AudioTimeline timeline_;
    std::unique_ptr<media::AudioConverter> converter_; // the current run's, at rates other than 48 kHz
    std::uint64_t converted_ = 0;                      // output frames the converter gave in this run
    std::uint64_t dropping_ = 0;                       // output frames still to drop: an overlap
    std::vector<float> resampled_;                     // reused between blocks
    media::OwnerThread owner_;                         // the writer's thread, as above
};

} // namespace recorder
