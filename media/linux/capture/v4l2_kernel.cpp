/*
 * Passes camera system calls to Linux and gives the descriptor and mapping handles their moves and
 * release. Each handle releases through the kernel object it holds, so a fake one sees its own
 * closes and unmaps. A move leaves -1 or null behind, which reset() skips, so one resource is
 * released once.
 */
#include "media/linux/capture/v4l2_kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace media {
namespace {

class SystemV4l2Kernel final : public V4l2Kernel {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    // Not retried on EINTR, unlike ioctl: Linux has already freed the number, and a second close
    // could hit a descriptor another thread just opened.
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        // A signal arriving while the driver waits interrupts the call; it did nothing then.
        int result;
        do
            result = ::ioctl(fd, request, argument);
        while (result == -1 && errno == EINTR);
        return result;
    }
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override
    {
        return ::mmap(address, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

} // namespace

std::shared_ptr<V4l2Kernel> systemV4l2Kernel()
{
    static const std::shared_ptr<V4l2Kernel> kernel = std::make_shared<SystemV4l2Kernel>();
    return kernel;
}

V4l2Fd::V4l2Fd(V4l2Fd&& other) noexcept
    : kernel_(std::move(other.kernel_)), fd_(std::exchange(other.fd_, -1))
{
}

V4l2Fd& V4l2Fd::operator=(V4l2Fd&& other) noexcept
{
    if (this != &other) {
        // Must come before kernel_ is replaced: the old descriptor closes through the kernel it
        // came from.
        reset();
        kernel_ = std::move(other.kernel_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void V4l2Fd::reset()
{
    // 0 is a valid descriptor. An empty handle may have a null kernel_, so the test also guards
    // the call.
    if (fd_ >= 0)
        kernel_->close(fd_);
    fd_ = -1;
}

V4l2Mapping::V4l2Mapping(V4l2Mapping&& other) noexcept
    : kernel_(std::move(other.kernel_)), address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0))
{
}

V4l2Mapping& V4l2Mapping::operator=(V4l2Mapping&& other) noexcept
{
    if (this != &other) {
        reset();
        kernel_ = std::move(other.kernel_);
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void V4l2Mapping::reset()
{
    // MAP_FAILED is not null and would be unmapped here, so callers check mmap's result before
    // building a mapping.
    if (address_)
        kernel_->munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
}

} // namespace media
