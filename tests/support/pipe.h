#pragma once

#include "media/unique_fd.h"

#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

// Both ends of a new pipe, closed when they go (and on exec: pipe2's flags, O_CLOEXEC unless
// told otherwise).
struct Pipe : media::PipeEnds {
    explicit Pipe(int flags = O_CLOEXEC) : media::PipeEnds(media::makePipe(flags))
    {
        if (!read.isValid())
            throw std::runtime_error("pipe");
    }
};

} // namespace testing_support
