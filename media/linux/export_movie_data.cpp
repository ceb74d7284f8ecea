// The movie's media data written from where its samples already are: the video's bytes
// straight from the recording's file, the audio's from the spools of its packets, each put
// where the outline's index says the muxer put it. Nothing is demuxed or muxed again.

#include "media/linux/export_internal.h"

#include "media/posix_io.h"
#include "media/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

extern "C" {
#include <libavutil/error.h>
}

namespace media::exporting {
namespace {

// What is read from the source, and written to the movie, at a time.
constexpr std::size_t kBlock = 4 << 20;

class FileSamples final : public SampleReader {
public:
    FileSamples(const std::filesystem::path& path, std::vector<SourceSample> samples)
        : subject_(path.string()), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), samples_(std::move(samples))
    {
        if (!fd_.isValid())
            throw PlatformError::posix(errno, subject_);
    }

    std::uint64_t count() const override { return samples_.size(); }

    std::span<const std::uint8_t> next() override
    {
        if (next_ == samples_.size())
            throw PlatformError::ffmpeg(AVERROR_BUG, subject_);
        const SourceSample sample = samples_[next_++];
        // The samples follow one another in the file, fragment headers between them: one read
        // takes many.
        if (sample.position < start_ || sample.position + sample.size > start_ + held_) {
            buffer_.resize(std::max<std::size_t>(kBlock, sample.size));
            int error = 0;
            held_ = readFullyAt(fd_.get(), buffer_.data(), buffer_.size(), sample.position, &error);
            start_ = sample.position;
            if (held_ < sample.size)
                throw error != 0 ? PlatformError::posix(error, subject_) : PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject_);
        }
        return {buffer_.data() + (sample.position - start_), sample.size};
    }

private:
    const std::string subject_;
    UniqueFd fd_;
    const std::vector<SourceSample> samples_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
};

struct Piece {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t track;
};

// The samples of every track in the order of their places; empty unless they cover the media
// data from its first sample to `end` without a gap or an overlap, and each track has as many
// as its reader.
std::vector<Piece> layOut(const std::vector<std::vector<SamplePlace>>& places,
                          const std::vector<std::unique_ptr<SampleReader>>& readers, std::uint64_t end)
{
    std::vector<Piece> pieces;
    if (places.size() != readers.size())
        return pieces;
    std::size_t total = 0;
    for (std::size_t track = 0; track < places.size(); ++track) {
        if (places[track].size() != readers[track]->count())
            return pieces;
        total += places[track].size();
    }
    pieces.reserve(total);
    for (std::size_t track = 0; track < places.size(); ++track)
        for (const SamplePlace& place : places[track])
            pieces.push_back({place.offset, place.size, static_cast<std::uint32_t>(track)});
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].offset != pieces[i - 1].offset + pieces[i - 1].size) {
            pieces.clear();
            return pieces;
        }
    }
    if (pieces.empty() || pieces.back().offset + pieces.back().size != end)
        pieces.clear();
    return pieces;
}

// Bytes of the movie gathered in order and written a block at a time, `shift` further on
// than their place in the muxer's file.
class BlockWriter {
public:
    BlockWriter(int fd, std::uint64_t at, std::uint64_t shift, std::string subject)
        : fd_(fd), at_(at), shift_(shift), subject_(std::move(subject))
    {
        block_.reserve(kBlock);
    }

    void append(std::span<const std::uint8_t> bytes)
    {
        if (block_.size() + bytes.size() > kBlock)
            flush();
        if (bytes.size() >= kBlock)
            return put(bytes);
        block_.insert(block_.end(), bytes.begin(), bytes.end());
    }

    void flush()
    {
        put(block_);
        block_.clear();
    }

private:
    void put(std::span<const std::uint8_t> bytes)
    {
        if (int error = writeFullyAt(fd_, bytes.data(), bytes.size(), at_ + shift_))
            throw PlatformError::posix(error, subject_);
        // The disk starts writing the block now rather than when the movie is forced to it at the
        // end, which then finds little left to do. A refusal leaves it to the later sync.
        ::sync_file_range(fd_, static_cast<off_t>(at_ + shift_), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
        at_ += bytes.size();
    }

    const int fd_;
    std::uint64_t at_;
    const std::uint64_t shift_;
    const std::string subject_;
    std::vector<std::uint8_t> block_;
};

} // namespace

std::unique_ptr<SampleReader> fileSamples(const std::filesystem::path& path, std::vector<SourceSample> samples)
{
    return std::make_unique<FileSamples>(path, std::move(samples));
}

bool writeMediaData(int fd, const MovieOutput& outline, std::uint64_t ftypSize, std::uint64_t shift,
                    const std::vector<std::vector<SamplePlace>>& places,
                    const std::vector<std::unique_ptr<SampleReader>>& readers, const std::atomic<bool>& cancelled,
                    std::atomic<std::uint64_t>& progress, const std::string& subject)
{
    const std::vector<Piece> pieces = layOut(places, readers, outline.dataEnd());
    const std::vector<std::uint8_t>& head = outline.head();
    // The muxer's ftyp, then what it wrote up to the first sample: the media data's box header.
    if (pieces.empty() || ftypSize > pieces.front().offset || pieces.front().offset > head.size())
        return false;
    if (int error = writeFullyAt(fd, head.data(), ftypSize, 0))
        throw PlatformError::posix(error, subject);
    BlockWriter movie(fd, ftypSize, shift, subject);
    movie.append({head.data() + ftypSize, head.data() + pieces.front().offset});
    for (const Piece& piece : pieces) {
        const std::span<const std::uint8_t> bytes = readers[piece.track]->next();
        if (bytes.size() != piece.size)
            throw PlatformError::ffmpeg(AVERROR_BUG, subject);
        movie.append(bytes);
        progress.fetch_add(1, std::memory_order_relaxed);
        if (cancelled)
            return false;
    }
    movie.flush();
    return !cancelled;
}

} // namespace media::exporting
