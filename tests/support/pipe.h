#pragma once

#include "media/unique_fd.h"

#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

// Both ends of a new pipe, closed on exec and when they go.
struct Pipe {
    media::UniqueFd read;
    media::UniqueFd write;

    Pipe()
    {
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        read.reset(fd[0]);
        write.reset(fd[1]);
    }
};

} // namespace testing_support
