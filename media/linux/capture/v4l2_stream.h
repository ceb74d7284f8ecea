#pragma once

// A camera opened for a session: mmap streaming on a capture thread of its own.

#include "media/capture_backend.h"
#include "media/linux/capture/v4l2_kernel.h"

#include <memory>
#include <string>

namespace media {

// `fd`: the node at `node`, already open, owned by the input from here on.
std::shared_ptr<StreamingInput> makeV4l2Input(std::shared_ptr<V4l2Kernel> kernel,
                                              std::shared_ptr<CaptureDevice> device, std::string node, V4l2Fd fd);

} // namespace media
