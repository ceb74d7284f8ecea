#pragma once

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace media {

// Owns one POSIX file descriptor and closes it when it goes. Move-only; -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the caller owns it from now on.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes `fd`. A close error is lost: where it
    // matters, close() first.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd)
            ::close(old);
    }

    // Closes the descriptor held; returns 0, or the errno of close. Owns nothing afterwards,
    // whatever close said (Linux releases the descriptor even when close fails).
    int close() noexcept
    {
        const int fd = release();
        if (fd < 0)
            return 0;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// Both ends of a pipe.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// A new pipe (pipe2 with `flags`); both ends invalid, errno set, when none could be made.
inline PipeEnds makePipe(int flags = O_CLOEXEC)
{
    int fd[2];
    if (::pipe2(fd, flags) != 0)
        return {};
    return {UniqueFd(fd[0]), UniqueFd(fd[1])};
}

} // namespace media
