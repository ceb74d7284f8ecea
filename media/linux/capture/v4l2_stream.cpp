#include "media/linux/capture/v4l2_stream.h"

#include "media/linux/capture/v4l2_format.h"
#include "media/linux/capture/v4l2_picture.h"
#include "media/threads.h"
#include "media/platform_error.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace media {
namespace {

constexpr std::uint32_t kBufferCount = 4;
// The capture thread looks at the stop request this often when no frame comes; it bounds
// how long stop() waits.
constexpr int kPollTimeoutMs = 100;

// A capture buffer of ours, memory-mapped, as the buffer ioctls take it.
v4l2_buffer mappedBuffer(std::uint32_t index = 0)
{
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return buffer;
}

// Started and stopped from the session's thread. While running, the capture thread alone
// uses the buffers, the pool and the converter; start() and stop() touch them only when no
// capture thread runs.
class V4l2Input final : public StreamingInput {
public:
    V4l2Input(std::shared_ptr<V4l2Kernel> kernel, std::shared_ptr<CaptureDevice> device, std::string node, V4l2Fd fd)
        : kernel_(std::move(kernel)), device_(std::move(device)), node_(std::move(node)), fd_(std::move(fd))
    {
    }
    ~V4l2Input() override { stop(); }

    const CaptureDevice& device() const override { return *device_; }

    void start(SessionPreset, BasicVideoDataOutput* video, BasicAudioDataOutput*,
               std::function<void(const std::optional<std::string>&)> failed) override
    {
        // Both presets mean 640×480 or the size nearest it.
        if (thread_.joinable())
            return;
        stopping_ = false;
        try {
            setUp();
        } catch (const PlatformError& error) {
            tearDown();
            // Reported from another thread, as a failure while streaming would be: the
            // handler may take locks its caller holds.
            thread_ = std::thread([failed = std::move(failed), text = error.description()] { failed(text); });
            return;
        }
        thread_ = std::thread([this, video, failed = std::move(failed)] { capture(video, failed); });
    }

    void stop() override
    {
        stopping_ = true;
        // A runtime-error handler that stops the session runs on the capture thread, which
        // touches nothing of the input after the handler returns.
        media::joinOrDetach(thread_);
        tearDown();
    }

private:
    void ioctlOrThrow(unsigned long request, void* argument)
    {
        if (kernel_->ioctl(fd_.get(), request, argument) != 0)
            throw PlatformError::posix(errno, node_);
    }

    void setUp()
    {
        const NegotiatedFormat format = setFormat();
        if (format.reachesThirtyFps) {
            v4l2_streamparm parameters{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parameters.parm.capture.timeperframe = {1, 30};
            // Drivers without frame-rate control refuse this and stream at their own rate.
            kernel_->ioctl(fd_.get(), VIDIOC_S_PARM, &parameters);
        }
        mapBuffers();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctlOrThrow(VIDIOC_STREAMON, &type);
        streaming_ = true;

        pool_ = PicturePool::make(format.width, format.height);
        converter_ = std::make_unique<FrameConverter>(format.encoding, format.width, format.height, format.bytesPerLine);
    }

    struct NegotiatedFormat {
        FrameEncoding encoding;
        int width;
        int height;
        int bytesPerLine;
        bool reachesThirtyFps;
    };

    // Sets the format chooseV4l2Format picks and returns the one the driver took.
    NegotiatedFormat setFormat()
    {
        const std::optional<V4l2Format> chosen = chooseV4l2Format(*kernel_, fd_.get());
        if (!chosen)
            throw PlatformError::v4l2(0, "the camera offers neither YUYV nor MJPEG", node_);

        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = std::uint32_t(chosen->width);
        format.fmt.pix.height = std::uint32_t(chosen->height);
        format.fmt.pix.pixelformat = chosen->pixelFormat;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        ioctlOrThrow(VIDIOC_S_FMT, &format);
        // The driver may adjust what was asked; what it answers is what streams.
        const auto& pix = format.fmt.pix;
        FrameEncoding encoding;
        if (pix.pixelformat == V4L2_PIX_FMT_YUYV)
            encoding = FrameEncoding::yuyv;
        else if (pix.pixelformat == V4L2_PIX_FMT_MJPEG || pix.pixelformat == V4L2_PIX_FMT_JPEG)
            encoding = FrameEncoding::mjpeg;
        else
            throw PlatformError::v4l2(long(pix.pixelformat), "the camera set a pixel format other than YUYV or MJPEG",
                                      node_);
        const int width = int(pix.width), height = int(pix.height);
        if (width <= 0 || height <= 0)
            throw PlatformError::posix(EINVAL, node_);
        return {encoding, width, height, std::max(int(pix.bytesperline), width * 2), chosen->reachesThirtyFps};
    }

    // Requests the driver's buffers, maps them and queues them all.
    void mapBuffers()
    {
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        ioctlOrThrow(VIDIOC_REQBUFS, &request);
        buffersRequested_ = true;
        if (request.count == 0)
            throw PlatformError::posix(ENOMEM, node_);

        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer = mappedBuffer(index);
            ioctlOrThrow(VIDIOC_QUERYBUF, &buffer);
            void* address =
                kernel_->mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd_.get(), off_t(buffer.m.offset));
            if (address == MAP_FAILED)
                throw PlatformError::posix(errno, node_);
            buffers_.emplace_back(kernel_, address, buffer.length);
        }
        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer = mappedBuffer(index);
            ioctlOrThrow(VIDIOC_QBUF, &buffer);
        }
    }

    // Undoes setUp in reverse; the device may be gone, so failures change nothing.
    void tearDown()
    {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            kernel_->ioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        buffers_.clear();
        if (buffersRequested_) {
            // Frees the driver's buffers so that a later start may set a format again.
            v4l2_requestbuffers release{};
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            kernel_->ioctl(fd_.get(), VIDIOC_REQBUFS, &release);
            buffersRequested_ = false;
        }
        converter_.reset();
        pool_.reset();
    }

    // The capture thread. Returns after reporting a failure, touching nothing of the input.
    void capture(BasicVideoDataOutput* video, const std::function<void(const std::optional<std::string>&)>& failed)
    {
        const auto report = [&](int error) { failed(PlatformError::posix(error, node_).description()); };
        while (!stopping_) {
            pollfd watched{fd_.get(), POLLIN, 0};
            const int ready = kernel_->poll(&watched, 1, kPollTimeoutMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return report(errno);
            }
            if (ready == 0)
                continue;
            // The driver reports an unplugged camera this way; no errno comes with it.
            if (watched.revents & (POLLERR | POLLHUP))
                return report(ENODEV);
            if (watched.revents & POLLNVAL)
                return report(EBADF);
            if (!(watched.revents & POLLIN))
                continue;

            v4l2_buffer buffer = mappedBuffer();
            if (kernel_->ioctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
                // EIO: the driver lost a frame (signal loss, a transfer error); the next may do.
                if (errno == EAGAIN || errno == EIO)
                    continue;
                return report(errno);
            }
            std::shared_ptr<V4l2Picture> picture;
            if (video && buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR) &&
                buffer.bytesused > 0) {
                const V4l2Mapping& mapping = buffers_[buffer.index];
                picture = pool_->take();
                if (!converter_->convert(mapping.data(), std::min<std::size_t>(buffer.bytesused, mapping.length()),
                                         *picture))
                    picture.reset();
            }
            if (kernel_->ioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0)
                return report(errno);
            if (picture)
                video->deliver(std::move(picture));
        }
    }

    const std::shared_ptr<V4l2Kernel> kernel_;
    const std::shared_ptr<CaptureDevice> device_;
    const std::string node_;
    const V4l2Fd fd_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    // Set up and torn down while no capture thread runs; read by the capture thread.
    bool streaming_ = false;
    bool buffersRequested_ = false;
    std::vector<V4l2Mapping> buffers_;
    std::shared_ptr<PicturePool> pool_;
    std::unique_ptr<FrameConverter> converter_;
};

} // namespace

std::shared_ptr<StreamingInput> makeV4l2Input(std::shared_ptr<V4l2Kernel> kernel, std::shared_ptr<CaptureDevice> device,
                                              std::string node, V4l2Fd fd)
{
    return std::make_shared<V4l2Input>(std::move(kernel), std::move(device), std::move(node), std::move(fd));
}

} // namespace media
