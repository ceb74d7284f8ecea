// The movie's media data written from where its samples already are: the video's bytes
// copied from the recording's file by the kernel, the audio's from the spools of its packets,
// each put where the outline's index says the muxer put it. Nothing is demuxed or muxed again.

#include "media/linux/export_internal.h"

#include "media/posix_io.h"
#include "media/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace media::exporting {
namespace {

// What is read from the source, and written to the movie, at a time.
constexpr std::size_t kBlock = 4 << 20;

// The samples of one file at the places its demuxer gave, for the kernel to copy.
class FileSamples final : public SampleReader {
public:
    FileSamples(const std::filesystem::path& path, std::vector<SourceSample> samples)
        : subject_(path.string()), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), samples_(std::move(samples))
    {
        if (!fd_.isValid())
            throw PlatformError::posix(errno, subject_);
    }

    std::uint64_t count() const override { return samples_.size(); }

    Sample next() override
    {
        owner_.assertOnOwnerThread("FileSamples");
        if (next_ == samples_.size())
            throw PlatformError::ffmpeg(AVERROR_BUG, subject_);
        const SourceSample sample = samples_[next_++];
        return FilePlace{fd_.get(), sample.position, sample.size};
    }

private:
    const std::string subject_;
    UniqueFd fd_;
    const std::vector<SourceSample> samples_;
    std::size_t next_ = 0;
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

// The movie's bytes in order from where the media data begins, `shift` further on than their
// place in the muxer's file: bytes gathered and written a block at a time, and runs of a file
// copied from file to file by the kernel (copy_file_range: one copy, not a read and a write),
// or read and written where it cannot; handed to the disk as they go (WriteBehind).
class MovieWriter {
public:
    MovieWriter(int fd, std::uint64_t at, std::uint64_t shift, std::string subject)
        : fd_(fd), at_(at), shift_(shift), subject_(std::move(subject)), behind_(fd, at + shift)
    {
        bytes_.reserve(kBlock);
    }

    void append(std::span<const std::uint8_t> bytes)
    {
        flushRun();
        if (bytes_.size() + bytes.size() > kBlock)
            flushBytes();
        if (bytes.size() >= kBlock)
            return write(bytes);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }

    void copy(const FilePlace& place)
    {
        if (run_ && run_->fd == place.fd && run_->position + run_->size == place.position) {
            run_->size += place.size;
            return;
        }
        flushRun();
        flushBytes();
        run_ = Run{place.fd, place.position, place.size};
    }

    void finish()
    {
        flushRun();
        flushBytes();
    }

private:
    struct Run {
        int fd;
        std::uint64_t position;
        std::uint64_t size;
    };

    void flushBytes()
    {
        write(bytes_);
        bytes_.clear();
    }

    void write(std::span<const std::uint8_t> bytes)
    {
        if (bytes.empty())
            return;
        if (int error = writeFullyAt(fd_, bytes.data(), bytes.size(), at_ + shift_))
            throw PlatformError::posix(error, subject_);
        advance(bytes.size());
    }

    void flushRun()
    {
        if (!run_)
            return;
        const Run run = *run_;
        run_.reset();
        std::uint64_t done = 0;
        while (done < run.size && copying_) {
            auto from = static_cast<loff_t>(run.position + done);
            auto to = static_cast<loff_t>(at_ + shift_ + done);
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, run.size - done));
            const ssize_t copied = ::copy_file_range(run.fd, &from, fd_, &to, part, 0);
            if (copied > 0) {
                done += static_cast<std::uint64_t>(copied);
                handedOver(at_ + done);
            } else if (copied == 0) {
                throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject_); // the source is shorter
            } else if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                copying_ = false; // another file system, or none that copies: read and write
            } else if (errno != EINTR) {
                throw PlatformError::posix(errno, subject_);
            }
        }
        while (done < run.size) {
            buffer_.resize(kBlock);
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, run.size - done));
            int error = 0;
            if (readFullyAt(run.fd, buffer_.data(), part, run.position + done, &error) != part)
                throw error != 0 ? PlatformError::posix(error, subject_) : PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject_);
            if (int failed = writeFullyAt(fd_, buffer_.data(), part, at_ + shift_ + done))
                throw PlatformError::posix(failed, subject_);
            done += part;
            handedOver(at_ + done);
        }
        advance(run.size);
    }

    // The movie's bytes are written up to `end` (before the shift).
    void handedOver(std::uint64_t end)
    {
        if (int error = behind_.reached(end + shift_))
            throw PlatformError::posix(error, subject_);
    }

    void advance(std::uint64_t bytes)
    {
        at_ += bytes;
        handedOver(at_);
    }

    const int fd_;
    std::uint64_t at_;
    const std::uint64_t shift_;
    const std::string subject_;
    WriteBehind behind_;
    std::vector<std::uint8_t> bytes_;
    std::optional<Run> run_;
    bool copying_ = true;
    std::vector<std::uint8_t> buffer_;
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
    MovieWriter movie(fd, ftypSize, shift, subject);
    movie.append({head.data() + ftypSize, head.data() + pieces.front().offset});
    for (const Piece& piece : pieces) {
        const SampleReader::Sample sample = readers[piece.track]->next();
        if (const auto* place = std::get_if<FilePlace>(&sample)) {
            if (place->size != piece.size)
                throw PlatformError::ffmpeg(AVERROR_BUG, subject);
            movie.copy(*place);
        } else {
            const auto& bytes = std::get<std::span<const std::uint8_t>>(sample);
            if (bytes.size() != piece.size)
                throw PlatformError::ffmpeg(AVERROR_BUG, subject);
            movie.append(bytes);
        }
        progress.fetch_add(1, std::memory_order_relaxed);
        if (cancelled)
            return false;
    }
    movie.finish();
    return !cancelled;
}

} // namespace media::exporting
