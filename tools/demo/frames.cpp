/*
 * Serves the driver's pictures, either by mapping a raw frame file for replay or by building one
 * of the two synthetic decks. The RawFile constructor leaves at least one whole frame mapped,
 * which the header's wrap-around by frame count relies on.
 */
#include "demo/frames.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace demo {

RawFile::RawFile(const fs::path& path, std::size_t frameBytes) : frameBytes_(frameBytes)
{
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.isValid())
        throw std::runtime_error("cannot open " + path.string() + ": " + systemMessage(errno));
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < frameBytes) {
        throw std::runtime_error(path.string() + " holds less than one frame of " + std::to_string(frameBytes) +
                                 " bytes (check --size)");
    }
    // Integer division drops an incomplete frame at the end: with 3,686,400 bytes per frame, a
    // file of 10,000,000 bytes gives 2 frames and a mapping of 7,372,800 bytes.
    frames_ = static_cast<std::size_t>(info.st_size) / frameBytes;
    mappedBytes_ = frames_ * frameBytes;
    void* mapping = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (mapping == MAP_FAILED) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        throw std::runtime_error("cannot map " + path.string() + ": " + systemMessage(error));
    }
    ::madvise(mapping, mappedBytes_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(mapping);
}

RawFile::~RawFile() { ::munmap(const_cast<std::uint8_t*>(data_), mappedBytes_); }

std::unique_ptr<FrameSource> makeFrameSource(const Options& options)
{
    if (!options.raw.empty())
        return std::make_unique<RawFile>(options.raw, options.frameBytes());
    if (options.motion)
        return makeMotionDeck(options.width, options.height, options.frameCount());
    return makeSlideDeck(options.width, options.height, options.fps, options.frameCount());
}

} // namespace demo
