// Where the export's muxer writes: an outline of the movie, or the movie file itself with room
// left for the index in front of the media data (see export_internal.h).

#include "media/linux/export_internal.h"

#include "media/posix_io.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace media::exporting {
namespace {

constexpr int kIoBufferSize = 1 << 20;
// The outline keeps what is written below this offset: ftyp and the media data's box header.
constexpr std::uint64_t kHeadBytes = 4096;

// Writes `data` at `offset` of `bytes`, growing it as needed.
void keepAt(std::vector<std::uint8_t>& bytes, std::uint64_t offset, const std::uint8_t* data, std::size_t size)
{
    if (bytes.size() < offset + size)
        bytes.resize(offset + size);
    std::memcpy(bytes.data() + offset, data, size);
}

} // namespace

MovieOutput::MovieOutput(int fd, std::uint64_t headSize, std::uint64_t shift)
    : fd_(fd), headSize_(headSize), shift_(shift),
      io_(ffmpeg::writingIoContext(kIoBufferSize, this, &MovieOutput::write, &MovieOutput::seek))
{
    // An outline only counts the packets' bytes: handed over as they are, not copied into the
    // buffer first.
    if (fd_ < 0)
        io_->direct = 1;
}

void MovieOutput::indexFollows()
{
    owner_.assertOnOwnerThread("MovieOutput");
    avio_flush(io_.get());
    indexFrom_ = position_;
}

int MovieOutput::write(void* opaque, std::uint8_t* data, int size)
{
    auto& self = *static_cast<MovieOutput*>(opaque);
    const int error = self.place(data, std::size_t(size));
    if (error != 0)
        return AVERROR(error);
    self.position_ += std::uint64_t(size);
    self.size_ = std::max(self.size_, self.position_);
    return size;
}

std::int64_t MovieOutput::seek(void* opaque, std::int64_t offset, int whence)
{
    auto& self = *static_cast<MovieOutput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return std::int64_t(self.size_);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += std::int64_t(self.position_);
        break;
    case SEEK_END:
        offset += std::int64_t(self.size_);
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    self.position_ = std::uint64_t(offset);
    return offset;
}

// The bytes the muxer writes at position_: kept aside from the index on, else written to the
// file (outline: the head kept, the rest only counted).
int MovieOutput::place(const std::uint8_t* data, std::size_t size)
{
    owner_.assertOnOwnerThread("MovieOutput");
    std::uint64_t at = position_;
    while (size > 0) {
        if (indexFrom_ && at >= *indexFrom_) {
            keepAt(index_, at - *indexFrom_, data, size);
            return 0;
        }
        // Up to where the next rule starts: the index, or the end of the head.
        std::uint64_t until = indexFrom_.value_or(UINT64_MAX);
        const std::uint64_t boundary = fd_ < 0 ? kHeadBytes : headSize_;
        if (at < boundary)
            until = std::min(until, boundary);
        const std::size_t part = std::size_t(std::min<std::uint64_t>(size, until - at));
        if (fd_ < 0) {
            if (at < kHeadBytes)
                keepAt(head_, at, data, part);
        } else {
            const std::uint64_t physical = at < headSize_ ? at : at + shift_;
            if (int error = writeFullyAt(fd_, data, part, physical))
                return error;
        }
        at += part;
        data += part;
        size -= part;
    }
    return 0;
}

} // namespace media::exporting
