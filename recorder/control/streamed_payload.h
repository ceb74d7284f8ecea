#pragma once

#include "recorder/video/recorder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace recorder {

// What the recorder asks of its standard input when it is a pipe: 1 MiB, what an unprivileged
// process may ask for.
inline constexpr int kInputPipeSize = 1 << 20;

// The payload of the packet being handled: one buffer reused from packet to packet, so a
// stream of frames is read straight into memory that is already mapped.
class PayloadBuffer {
public:
    // `size` bytes, of which the first `keep` are the buffer's first `keep` bytes as they were.
    std::span<std::uint8_t> take(std::size_t size, std::size_t keep = 0);

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

// A frame's payload read from standard input into the reused buffer a pipe's worth at a time
// (never past the payload) and handed out part by part. Reading what a full pipe holds at once
// costs the reader half of what reading each part when it is asked for does: fewer meetings
// with the writer on the pipe's lock, and each part still in the cache when it is used.
class StreamedPayload final : public FramePayload {
public:
    StreamedPayload(PayloadBuffer& buffer, std::uint64_t size) : buffer_(buffer), size_(size) {}

    // Reads what the recorder left unread, so that the next packet starts where it should.
    void finish();

    std::uint64_t size() const override { return size_; }
    std::span<const std::uint8_t> next(std::size_t bytes) override;

private:
    void refill(std::size_t bytes);

    PayloadBuffer& buffer_;
    std::uint64_t size_;
    std::uint64_t handed_ = 0; // bytes of the payload handed out so far
    std::span<std::uint8_t> window_;
    std::size_t start_ = 0; // the window's next part starts here
    std::size_t held_ = 0;  // and what was read into it ends here
};

} // namespace recorder
