#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace demo {

// Where the demo driver's frames come from: RGBA, rows top first, width * height * 4 bytes.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    // The bytes stay valid and unchanged until the next call, so they can be written to the
    // recorder straight from here without a copy.
    virtual std::span<const std::uint8_t> frame(std::int64_t index) = 0;
};

// A presentation: a few mostly static slides, the next one every two seconds, and a frame
// counter in the corner that changes every frame. `frameCount` sizes the counter.
std::unique_ptr<FrameSource> makeSlideDeck(int width, int height, int fps, std::int64_t frameCount);

// Moving gradients with noise: every pixel changes every frame, the encoder's worst case.
std::unique_ptr<FrameSource> makeMotionDeck(int width, int height, std::int64_t frameCount);

} // namespace demo
