#include "recorder/control/streamed_payload.h"

#include "recorder/control/codec.h"

#include <algorithm>

namespace recorder {
namespace {

constexpr std::size_t kWindow = kInputPipeSize;

} // namespace

std::span<std::uint8_t> PayloadBuffer::take(std::size_t size, std::size_t keep)
{
    if (size > capacity_) {
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        std::copy_n(data_.get(), std::min(keep, capacity_), larger.get());
        data_ = std::move(larger);
        capacity_ = size;
    }
    return {data_.get(), size};
}

void StreamedPayload::finish()
{
    while (handed_ < size_)
        next(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - handed_, kWindow)));
}

std::span<const std::uint8_t> StreamedPayload::next(std::size_t bytes)
{
    bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size_ - handed_));
    if (held_ - start_ < bytes)
        refill(bytes);
    std::span<const std::uint8_t> part = window_.subspan(start_, bytes);
    start_ += bytes;
    handed_ += bytes;
    return part;
}

// Moves what is left of the window to its front and reads after it a pipe's worth, or what
// the part needs if that is more, never past the payload. Asking for all the pipe can hold
// lets the reader know that it emptied the pipe (see waitForInput).
void StreamedPayload::refill(std::size_t bytes)
{
    const std::size_t left = held_ - start_;
    const std::uint64_t unread = size_ - handed_ - left;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(unread, std::max(bytes - left, kWindow)));
    std::copy(window_.begin() + static_cast<std::ptrdiff_t>(start_), window_.begin() + static_cast<std::ptrdiff_t>(held_),
              window_.begin());
    window_ = buffer_.take(left + wanted, left);
    readExact(window_.subspan(left, wanted));
    start_ = 0;
    held_ = left + wanted;
}

} // namespace recorder
