#pragma once

// The V4L2 back end reaches the kernel only through `V4l2Kernel`, so format negotiation,
// streaming and frame conversion run against a fake device in the tests.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace media {

// The system calls a camera needs. They behave as the calls do: -1 with errno on failure.
// Safe from any thread.
class V4l2Kernel {
public:
    virtual ~V4l2Kernel() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

// The real system calls.
std::shared_ptr<V4l2Kernel> systemV4l2Kernel();

// An open device node; closes it when it goes. Owned by one thread at a time.
class V4l2Fd {
public:
    V4l2Fd() = default;
    V4l2Fd(std::shared_ptr<V4l2Kernel> kernel, int fd) : kernel_(std::move(kernel)), fd_(fd) {}
    ~V4l2Fd() { reset(); }
    V4l2Fd(V4l2Fd&& other) noexcept;
    V4l2Fd& operator=(V4l2Fd&& other) noexcept;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    std::shared_ptr<V4l2Kernel> kernel_;
    int fd_ = -1;
};

// A driver buffer mapped into the process; unmaps it when it goes. Owned by one thread at a
// time.
class V4l2Mapping {
public:
    V4l2Mapping() = default;
    V4l2Mapping(std::shared_ptr<V4l2Kernel> kernel, void* address, std::size_t length)
        : kernel_(std::move(kernel)), address_(address), length_(length)
    {
    }
    ~V4l2Mapping() { reset(); }
    V4l2Mapping(V4l2Mapping&& other) noexcept;
    V4l2Mapping& operator=(V4l2Mapping&& other) noexcept;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
    std::size_t length() const { return length_; }
    void reset();

private:
    std::shared_ptr<V4l2Kernel> kernel_;
    void* address_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace media
