#pragma once

// Frames: the synthetic decks, or raw frames replayed from a file.

#include "demo/options.h"
#include "media/unique_fd.h"
#include "slide_deck.h"

#include <memory>
#include <span>

#include <sys/types.h>

namespace demo {

// Where a frame's bytes lie in an unchanging file, so that they can be spliced into the pipe.
struct FileSlice {
    int fd = -1;
    off_t offset = 0;
};

// Raw frames from a file. Replayed frames are spliced from the page cache into the recorder's
// pipe, so the replay costs the driver next to nothing and a benchmark sees the recorder's
// own work; the mapping serves where splicing is not possible.
class RawFile final : public FrameSource {
public:
    RawFile(const fs::path& path, std::size_t frameBytes);
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    ~RawFile() override;

    std::span<const std::uint8_t> frame(std::int64_t index) override { return {data_ + start(index), frameBytes_}; }
    FileSlice slice(std::int64_t index) const { return {fd_.get(), static_cast<off_t>(start(index))}; }

private:
    std::size_t start(std::int64_t index) const { return static_cast<std::size_t>(index) % frames_ * frameBytes_; }

    media::UniqueFd fd_;
    std::size_t frameBytes_;
    std::size_t frames_ = 0;
    std::size_t mappedBytes_ = 0;
    const std::uint8_t* data_ = nullptr;
};

std::unique_ptr<FrameSource> makeFrameSource(const Options& options);

// Frame i sits at i/fps seconds on the recording timeline, pauses included.
inline std::uint64_t frameTimestamp(std::int64_t index, int fps)
{
    return static_cast<std::uint64_t>(index) * 1'000'000 / static_cast<std::uint64_t>(fps);
}

} // namespace demo
