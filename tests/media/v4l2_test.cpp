/*
 * Drives the V4L2 camera back end against an emulated kernel, from finding nodes to delivered
 * pictures and runtime errors. FakeNodes pairs a temporary folder, standing in for /dev, with a
 * FakeKernel that answers for the paths in it. A test changes a node under the kernel's mutex,
 * which wakes a capture thread sleeping in poll(). Frames go from pushFrame() through VIDIOC_DQBUF
 * into the back end and come out on a serial queue into Pictures, while failures land in Failures.
 * A node must be added before it is changed or read. The last test uses the machine's own camera,
 * if any.
 */
#include "media/linux/capture/linux_capture.h"
#include "media/linux/capture/v4l2_backend.h"
#include "media/mutex.h"
#include "media/platform_error.h"
#include "support/errors.h"
#include "support/process.h"

#include "media/json_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
constexpr auto kPatience = std::chrono::seconds(10); // only ever waited out when a test fails

// The rates are whole frames per second; enumerateIntervals() reports a rate of 30 as the interval
// 1/30 s.
struct FakeSize {
    std::uint32_t width, height;
    std::vector<std::uint32_t> fps;
};

// A grid of sizes that share one list of rates. It is reported as a single entry, so the back end
// has to work out the sizes on the grid itself.
struct FakeStepwise {
    std::uint32_t minWidth, maxWidth, stepWidth, minHeight, maxHeight, stepHeight;
    std::vector<std::uint32_t> fps;
};

// Once `stepwise` is set, enumerateSizes() reports the grid and leaves `sizes` out, so a test case
// fills one or the other.
struct FakeFormat {
    std::uint32_t fourcc;
    std::vector<FakeSize> sizes;
    std::optional<FakeStepwise> stepwise;
};

// What a node answers. A uvcvideo camera shows as a capture node and a metadata node whose
// `capabilities` both include video capture; only `device_caps` tells them apart.
struct FakeCamera {
    std::string card;
    std::string bus;
    std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeFormat> formats;
    // An errno value that open() fails with; 0 lets the node open.
    int openError = 0;
    std::uint32_t rowPadding = 0; // bytes after each YUYV row
};

// The order is the order of enumeration: index 0 gives 30 fps, index 1 gives 15, and index 2 ends
// the list with EINVAL.
const std::vector<std::uint32_t> k30{30, 15};
const std::vector<std::uint32_t> k5{5};

FakeCamera yuyvCamera()
{
    return {"Fake YUYV Cam", "usb-0000:00:14.0-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
            {{YUYV, {{320, 240, k30}, {640, 480, k30}, {1280, 720, k30}}, {}}}};
}

// Card and bus are the same as yuyvCamera()'s, so nothing but the device capabilities keeps this
// node out of the list of cameras.
FakeCamera metadataNode()
{
    return {"Fake YUYV Cam", "usb-0000:00:14.0-1", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}};
}

// YUYV reaches just 5 fps here and MJPEG 30 at the same sizes, which makes the choice of format
// depend on the rate.
FakeCamera mjpegCamera()
{
    return {"Fake MJPEG Cam", "usb-0000:00:14.0-2", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
            {{YUYV, {{640, 480, k5}, {1280, 720, k5}}, {}}, {MJPG, {{640, 480, k30}, {1280, 720, k30}}, {}}}};
}

// Emulates V4L2 nodes by path: discovery, negotiation, mmap streaming of frames the test
// pushes, and the ways a device fails. One stream per node. Called from the test and the
// capture thread; everything behind mutex_.
class FakeKernel final : public media::V4l2Kernel {
public:
    // One node's settings, faults and streaming state together. state() hands out a copy, so a
    // test can look at it while the capture thread goes on.
    struct Device {
        FakeCamera camera;
        // An unplugged camera: open() fails with ENOENT, ioctl() with ENODEV, and poll() reports
        // POLLERR and POLLHUP. munmap() and close() still work, so cleaning up can be checked
        // afterwards.
        bool gone = false;
        // An errno value for VIDIOC_DQBUF. It also makes poll() report the node as readable, as
        // otherwise the capture thread would have no reason to dequeue and meet the error.
        int dqbufError = 0;
        int pollError = 0;
        // Frames waiting for the driver. They stay here until the stream is on and a buffer is
        // queued, so a test may push before or after the capture thread is ready.
        std::deque<std::vector<std::uint8_t>> frames;
        int openFds = 0;
        // Empty until the first VIDIOC_S_FMT, which must come before VIDIOC_REQBUFS because the
        // buffers take their size from it.
        std::optional<v4l2_pix_format> format;
        std::optional<v4l2_fract> timePerFrame;
        std::vector<std::vector<std::uint8_t>> buffers;
        // Indices of the buffers the driver holds, oldest first. A dequeued buffer belongs to the
        // capture thread until it is queued again.
        std::deque<std::uint32_t> queued;
        int mappings = 0;
        bool streaming = false;
        int streamOffs = 0;
        // The timeout of every poll() call, in milliseconds. A non-empty list also tells a test
        // that the capture loop has been reached.
        std::vector<int> pollTimeouts;
    };

    // The path's text is the key, so the back end must open the node by exactly this text. Adding
    // a path again replaces the camera and leaves the rest of its state.
    void add(const fs::path& node, FakeCamera camera)
    {
        media::MutexLock lock(mutex_);
        devices_[node.string()].camera = std::move(camera);
    }
    void pushFrame(const fs::path& node, std::vector<std::uint8_t> frame)
    {
        change(node, [&](Device& device) { device.frames.push_back(std::move(frame)); });
    }
    // `what` runs under the mutex and must not call back into the kernel. The notification follows
    // once the lock is gone, and without it a poll() in progress would sleep out its timeout
    // before seeing the change.
    void change(const fs::path& node, const std::function<void(Device&)>& what)
    {
        {
            media::MutexLock lock(mutex_);
            what(devices_.at(node.string()));
        }
        wake_.notify_all();
    }
    // Waits for the capture thread to bring the node into a state; false when it does not.
    bool waitUntil(const fs::path& node, const std::function<bool(const Device&)>& reached)
    {
        // Woken by change() and by each poll(). The ioctls do not notify, so a state they bring
        // about is noticed at the next poll() or, at the latest, when the patience runs out and
        // the condition is checked once more.
        media::UniqueMutexLock lock(mutex_);
        return wake_.wait_for(lock, kPatience, [&]() REQUIRES(mutex_) { return reached(devices_.at(node.string())); });
    }
    Device state(const fs::path& node)
    {
        media::MutexLock lock(mutex_);
        return devices_.at(node.string());
    }

    int open(const char* path, int flags) override
    {
        media::MutexLock lock(mutex_);
        // Checked on every open: without O_NONBLOCK a real VIDIOC_DQBUF blocks when no frame is
        // ready, and without O_CLOEXEC child programs inherit the camera.
        EXPECT_EQ(flags, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        auto found = devices_.find(path);
        if (found == devices_.end() || found->second.gone)
            return errnoResult(ENOENT);
        if (found->second.camera.openError)
            return errnoResult(found->second.camera.openError);
        ++found->second.openFds;
        // The pointer stays good because a std::map does not move its elements when others are
        // added, and nothing erases from devices_.
        fds_[nextFd_] = &found->second;
        return nextFd_++;
    }

    int close(int fd) override
    {
        media::MutexLock lock(mutex_);
        auto found = fds_.find(fd);
        if (found == fds_.end())
            return errnoResult(EBADF);
        --found->second->openFds;
        fds_.erase(found);
        return 0;
    }

    // Refuses while the stream is on or a buffer is still mapped, so the back end has to stop,
    // unmap and then free, in that order. A request for 0 buffers empties the list, which is how
    // they are freed.
    static int requestBuffers(Device& device, const v4l2_requestbuffers& request)
    {
        if (device.streaming || device.mappings > 0)
            return errnoResult(EBUSY);
        // At 640x480 YUYV without padding a buffer is 640 * 2 * 480 = 614400 bytes.
        device.buffers.assign(request.count, std::vector<std::uint8_t>(device.format->sizeimage));
        device.queued.clear();
        return 0;
    }

    static int queryBuffer(const Device& device, v4l2_buffer& buffer)
    {
        if (buffer.index >= device.buffers.size())
            return errnoResult(EINVAL);
        buffer.length = std::uint32_t(device.buffers[buffer.index].size());
        // The offset is a token that mmap() turns back into the index by shifting right by 20:
        // buffer 3 gets 3145728 and becomes 3 again. Buffers may be larger than the 1 MiB step,
        // since each has its own memory.
        buffer.m.offset = buffer.index << 20;
        return 0;
    }

    // The next frame the camera made, into the first queued buffer.
    static int dequeue(Device& device, v4l2_buffer& buffer)
    {
        if (device.dqbufError)
            return errnoResult(device.dqbufError);
        // Nothing is lost here: a waiting frame keeps its place until a later call finds the
        // stream on and a buffer queued.
        if (!device.streaming || device.frames.empty() || device.queued.empty())
            return errnoResult(EAGAIN);
        buffer.index = device.queued.front();
        device.queued.pop_front();
        auto& memory = device.buffers[buffer.index];
        const auto& frame = device.frames.front();
        // A frame longer than the buffer is cut to the buffer's size and the rest dropped; a
        // shorter one leaves old bytes behind it, so the reader has to go by bytesused.
        buffer.bytesused = std::uint32_t(std::min(frame.size(), memory.size()));
        std::copy_n(frame.begin(), buffer.bytesused, memory.begin());
        device.frames.pop_front();
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* argument) override
    {
        media::MutexLock lock(mutex_);
        auto found = fds_.find(fd);
        if (found == fds_.end())
            return errnoResult(EBADF);
        Device& device = *found->second;
        // Tested ahead of the request, so stopping the stream and freeing buffers fail on an
        // unplugged camera too, and the back end must get through its cleanup regardless.
        if (device.gone)
            return errnoResult(ENODEV);
        switch (request) {
        case VIDIOC_QUERYCAP: return queryCapabilities(device, *static_cast<v4l2_capability*>(argument));
        case VIDIOC_ENUM_FMT: {
            auto& description = *static_cast<v4l2_fmtdesc*>(argument);
            // EINVAL past the last index is how V4L2 ends a list; the size and interval requests
            // end theirs in the same way.
            if (description.index >= device.camera.formats.size())
                return errnoResult(EINVAL);
            description.pixelformat = device.camera.formats[description.index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: return enumerateSizes(device, *static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return enumerateIntervals(device, *static_cast<v4l2_frmivalenum*>(argument));
        case VIDIOC_S_FMT: return setFormat(device, static_cast<v4l2_format*>(argument)->fmt.pix);
        case VIDIOC_S_PARM:
            // Recorded as asked, without rounding. It stays empty if the back end never asks for a
            // rate, which the negotiation test checks.
            device.timePerFrame = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe;
            return 0;
        case VIDIOC_REQBUFS: return requestBuffers(device, *static_cast<v4l2_requestbuffers*>(argument));
        case VIDIOC_QUERYBUF: return queryBuffer(device, *static_cast<v4l2_buffer*>(argument));
        case VIDIOC_QBUF: device.queued.push_back(static_cast<v4l2_buffer*>(argument)->index); return 0;
        case VIDIOC_DQBUF: return dequeue(device, *static_cast<v4l2_buffer*>(argument));
        case VIDIOC_STREAMON: device.streaming = true; return 0;
        case VIDIOC_STREAMOFF:
            // All queued buffers go back to the caller, so a restart has to queue them again.
            // Frames not yet read are kept.
            device.streaming = false;
            device.queued.clear();
            ++device.streamOffs;
            return 0;
        // ENOTTY is the kernel's answer to a request the device does not know.
        default: return errnoResult(ENOTTY);
        }
    }

    // Gives out the buffer's own memory, so the capture thread reads frames without the mutex.
    // That holds because dequeue() writes just to a buffer taken from the queue, and a buffer
    // being read is not in it until VIDIOC_QBUF.
    void* mmap(void*, std::size_t length, int, int, int fd, off_t offset) override
    {
        media::MutexLock lock(mutex_);
        Device& device = *fds_.at(fd);
        auto& memory = device.buffers.at(std::size_t(offset >> 20));
        EXPECT_EQ(length, memory.size());
        ++device.mappings;
        return memory.data();
    }

    // An address is all there is to go by, so every node's buffers are searched. No open
    // descriptor is needed, and unmapping also works after the camera has gone.
    int munmap(void* address, std::size_t) override
    {
        media::MutexLock lock(mutex_);
        for (auto& [path, device] : devices_)
            for (auto& memory : device.buffers)
                if (memory.data() == address) {
                    --device.mappings;
                    return 0;
                }
        return errnoResult(EINVAL);
    }

    int poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        EXPECT_EQ(count, 1u);
        media::UniqueMutexLock lock(mutex_);
        Device& device = *fds_.at(fds[0].fd);
        // Recorded and announced before the wait, so that waitUntil() can see that the capture
        // thread has arrived here.
        device.pollTimeouts.push_back(timeoutMs);
        wake_.notify_all();
        // The last part matches what dequeue() needs to succeed; if the two differed, the thread
        // would spin on EAGAIN or sleep beside a waiting frame.
        const auto ready = [&] {
            return device.gone || device.pollError || device.dqbufError ||
                   (device.streaming && !device.frames.empty() && !device.queued.empty());
        };
        // The wait lets go of the mutex, which is what allows a test to push a frame or cause a
        // fault meanwhile. A timeout is not an error: revents stays 0 and the call returns 0.
        wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        fds[0].revents = 0;
        // Comes first because a failing poll() returns -1 with errno, whereas an unplugged camera
        // is a successful call with error bits in revents.
        if (device.pollError)
            return errnoResult(device.pollError);
        if (device.gone)
            fds[0].revents = POLLERR | POLLHUP;
        else if (ready())
            fds[0].revents = POLLIN;
        return fds[0].revents ? 1 : 0;
    }

private:
    // The C library's way to fail: the reason in errno and -1 as the result.
    static int errnoResult(int error)
    {
        errno = error;
        return -1;
    }

    // Fills the field with zeros first, then copies as much as fits. A text as long as the field
    // leaves no terminating zero; the 31-byte card name in a test below just leaves one in the
    // 32-byte field.
    static void copyText(__u8* field, std::size_t size, const std::string& text)
    {
        std::memset(field, 0, size);
        std::memcpy(field, text.data(), std::min(size, text.size()));
    }

    int queryCapabilities(const Device& device, v4l2_capability& capability)
    {
        capability = {};
        copyText(capability.driver, sizeof capability.driver, "fake");
        copyText(capability.card, sizeof capability.card, device.camera.card);
        copyText(capability.bus_info, sizeof capability.bus_info, device.camera.bus);
        capability.device_caps = device.camera.deviceCaps;
        // The whole camera's capabilities, the same for every node. A back end that looked here
        // would take the metadata node for a camera.
        capability.capabilities =
            V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    static const FakeFormat* formatOf(const Device& device, std::uint32_t fourcc)
    {
        for (const auto& format : device.camera.formats)
            if (format.fourcc == fourcc)
                return &format;
        return nullptr;
    }

    int enumerateSizes(const Device& device, v4l2_frmsizeenum& size)
    {
        const FakeFormat* format = formatOf(device, size.pixel_format);
        if (!format)
            return errnoResult(EINVAL);
        // A grid is one entry: index 0 describes it and index 1 ends the list.
        if (format->stepwise) {
            if (size.index > 0)
                return errnoResult(EINVAL);
            const auto& range = *format->stepwise;
            size.type = V4L2_FRMSIZE_TYPE_STEPWISE;
            size.stepwise = {range.minWidth,  range.maxWidth,  range.stepWidth,
                             range.minHeight, range.maxHeight, range.stepHeight};
            return 0;
        }
        if (size.index >= format->sizes.size())
            return errnoResult(EINVAL);
        size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size.discrete = {format->sizes[size.index].width, format->sizes[size.index].height};
        return 0;
    }

    int enumerateIntervals(const Device& device, v4l2_frmivalenum& interval)
    {
        const FakeFormat* format = formatOf(device, interval.pixel_format);
        if (!format)
            return errnoResult(EINVAL);
        // For a grid the rates apply to whatever size is asked about, even one off the grid.
        // Otherwise the size must match a listed one exactly, or there are no rates and the answer
        // is EINVAL.
        const std::vector<std::uint32_t>* fps = format->stepwise ? &format->stepwise->fps : nullptr;
        for (const auto& size : format->sizes)
            if (size.width == interval.width && size.height == interval.height)
                fps = &size.fps;
        if (!fps || interval.index >= fps->size())
            return errnoResult(EINVAL);
        interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval.discrete = {1, (*fps)[interval.index]};
        return 0;
    }

    // Adjusts what it cannot do, as drivers do.
    int setFormat(Device& device, v4l2_pix_format& pix)
    {
        // Buffers left allocated block a new format, so a stop that did not free them would make
        // the next start fail here.
        if (device.streaming || !device.buffers.empty())
            return errnoResult(EBUSY);
        const FakeFormat* format = formatOf(device, pix.pixelformat);
        // An unknown format is replaced by the camera's first one and the call still succeeds, so
        // the caller learns what it got from the structure handed back.
        if (!format)
            format = &device.camera.formats.at(0);
        pix.pixelformat = format->fourcc;
        const bool listed = std::any_of(format->sizes.begin(), format->sizes.end(), [&](const FakeSize& size) {
            return size.width == pix.width && size.height == pix.height;
        });
        // An unlisted size becomes the format's first one: 800x600 asked of yuyvCamera() gives
        // 320x240. Sizes for a grid are taken as they are, without fitting them to the steps.
        if (!format->stepwise && !listed) {
            pix.width = format->sizes.at(0).width;
            pix.height = format->sizes.at(0).height;
        }
        pix.field = V4L2_FIELD_NONE;
        // Compressed formats have no rows, hence 0. The image size uses the YUYV sum for both:
        // with 64 bytes of padding, 640x480 takes (1280 + 64) * 480 = 645120 bytes, and for MJPEG
        // it is the upper limit of a frame.
        pix.bytesperline = pix.pixelformat == YUYV ? pix.width * 2 + device.camera.rowPadding : 0;
        pix.sizeimage = (pix.width * 2 + device.camera.rowPadding) * pix.height;
        device.format = pix;
        return 0;
    }

    media::Mutex mutex_;
    media::ConditionVariable wake_;
    std::map<std::string, Device> devices_ GUARDED_BY(mutex_); // by path
    std::map<int, Device*> fds_ GUARDED_BY(mutex_);
    // Counts up without reuse, so a descriptor used after close() gets EBADF instead of reaching
    // another node.
    int nextFd_ GUARDED_BY(mutex_) = 1000;
};

// Pictures as the delegate receives them on its queue; the test reads them under mutex_.
class Pictures final : public media::VideoDataOutputDelegate {
public:
    void captureOutput(const media::VideoSampleBuffer& sample) override
    {
        {
            media::MutexLock lock(mutex_);
            // Holding the shared pointer keeps the picture in use, so the back end may not write
            // into its memory until release() and every other holder let go.
            received_.push_back(sample.imageBuffer);
        }
        arrived_.notify_all();
    }
    // The count-th picture (from 1), or null when it does not come.
    std::shared_ptr<const media::PixelImage> waitFor(std::size_t count)
    {
        media::UniqueMutexLock lock(mutex_);
        if (!arrived_.wait_for(lock, kPatience, [&]() REQUIRES(mutex_) { return received_.size() >= count; }))
            return nullptr;
        return received_[count - 1];
    }
    std::size_t count()
    {
        media::MutexLock lock(mutex_);
        return received_.size();
    }
    // Empties the slot but keeps it in the list, so the numbering of later pictures does not
    // shift: after release(1) the third picture is still waitFor(3). The count starts at 1, and 0
    // makes at() throw.
    void release(std::size_t count)
    {
        media::MutexLock lock(mutex_);
        received_.at(count - 1).reset();
    }

private:
    media::Mutex mutex_;
    media::ConditionVariable arrived_;
    std::vector<std::shared_ptr<const media::PixelImage>> received_ GUARDED_BY(mutex_);
};

// Runtime errors as the session's handler receives them on the capture thread; read under
// mutex_.
class Failures {
public:
    // The returned function points back to this object, which must therefore outlive the input or
    // session it is given to. A call without an error is recorded as "(none)", so it still adds to
    // count().
    std::function<void(const std::optional<std::string>&)> handler()
    {
        return [this](const std::optional<std::string>& error) {
            {
                media::MutexLock lock(mutex_);
                errors_.push_back(error.value_or("(none)"));
            }
            arrived_.notify_all();
        };
    }
    // Gives nothing when no error arrives within the patience, which a comparison with the
    // expected text then reports as a failure.
    std::optional<std::string> waitForFirst()
    {
        media::UniqueMutexLock lock(mutex_);
        if (!arrived_.wait_for(lock, kPatience, [&]() REQUIRES(mutex_) { return !errors_.empty(); }))
            return std::nullopt;
        return errors_.front();
    }
    std::size_t count()
    {
        media::MutexLock lock(mutex_);
        return errors_.size();
    }

private:
    media::Mutex mutex_;
    media::ConditionVariable arrived_;
    std::vector<std::string> errors_ GUARDED_BY(mutex_);
};

// A folder standing in for /dev, with its v4l/by-id links, and the fake behind its nodes.
// A device folder of fake nodes on a fake kernel, and the back end over them.
struct FakeNodes {
    FakeNodes() { fs::create_directories(byId()); }

    fs::path node(const std::string& name) const { return root / name; }
    fs::path byId() const { return root / "v4l" / "by-id"; }

    // The file makes the name show up when the folder is scanned; its content plays no part in the
    // fake, which goes by the path alone. Both need the same path, so a test adds nodes through
    // here.
    fs::path addNode(const std::string& name, FakeCamera camera)
    {
        std::ofstream(node(name)).put('\0');
        kernel->add(node(name), std::move(camera));
        return node(name);
    }
    void addLink(const std::string& link, const std::string& name)
    {
        // The target is relative to the link's own folder, as udev makes them: from v4l/by-id,
        // "../../video2" leads to video2 in the root.
        fs::create_symlink(fs::path("../..") / name, byId() / link);
    }
    std::unique_ptr<media::DeviceBackend> backend() { return media::makeV4l2Backend(kernel, root.path(), byId()); }

    TempDir root;
    // Shared with the back end, so a test can still change nodes and read their state after
    // handing the kernel over.
    std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
};

// Members go in reverse order: the input first, then the output, the queue and the two collectors,
// and the base with the folder and the kernel last. Declaring the input earlier would let its
// capture thread outlive what it delivers to.
class V4l2Test : public testing::Test, protected FakeNodes {
protected:

    // Opens the first camera and starts it into `pictures`, late frames queued so that every
    // converted frame arrives.
    void startFirstCamera()
    {
        // This back end ends with the method, so the opened input has to carry on without it.
        auto cameras = backend();
        input = cameras->open(cameras->defaultDevice());
        output->setAlwaysDiscardsLateVideoFrames(false);
        output->setSampleBufferDelegate(&pictures, &queue);
        input->start(media::SessionPreset::medium, output.get(), nullptr, failures.handler());
    }

    Failures failures;
    Pictures pictures;
    media::SerialQueue queue{"camera delivery"};
    std::shared_ptr<media::BasicVideoDataOutput> output = std::make_shared<media::BasicVideoDataOutput>();
    std::shared_ptr<media::StreamingInput> input; // stopped before the queue and the delegate go
};

TEST_F(V4l2Test, ListsCaptureNodesInNumberOrderNamedByTheirByIdLink)
{
    // Added out of order: sorting by text would put video10 before video2, while by number 2 comes
    // first. The names media0 and video do not have the form of a numbered video node and must be
    // left out, as must the locked camera.
    addNode("video10", mjpegCamera());
    addNode("video2", yuyvCamera());
    addNode("video3", metadataNode());
    addNode("video4", {"Locked Cam", "usb-0000:00:14.0-3", V4L2_CAP_VIDEO_CAPTURE, {}, EACCES});
    addNode("media0", yuyvCamera());
    addNode("video", yuyvCamera());
    // The metadata node's link sorts first; it must not name the capture node.
    addLink("usb-Fake_YUYV_Cam-video-index1", "video3");
    addLink("usb-Fake_YUYV_Cam-video-index0", "video2");

    auto cameras = backend();
    auto devices = cameras->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->uniqueID(), "usb-Fake_YUYV_Cam-video-index0");
    EXPECT_EQ(devices[0]->localizedName(), "Fake YUYV Cam");
    // No link leads to video10, so its id is put together from the bus and the card name.
    EXPECT_EQ(devices[1]->uniqueID(), "v4l2:usb-0000:00:14.0-2:Fake MJPEG Cam");
    EXPECT_EQ(devices[1]->localizedName(), "Fake MJPEG Cam");
    for (const auto& device : devices) {
        EXPECT_EQ(device->mediaType(), media::MediaType::video);
        EXPECT_TRUE(device->isConnected());
    }
    EXPECT_EQ(cameras->defaultDevice()->uniqueID(), devices[0]->uniqueID());
    EXPECT_EQ(cameras->authorizationStatus(), media::AuthorizationStatus::authorized);

    // The device object was made before the camera went, so isConnected() has to ask again instead
    // of remembering.
    kernel->change(node("video10"), [](FakeKernel::Device& device) { device.gone = true; });
    EXPECT_FALSE(devices[1]->isConnected());
    EXPECT_TRUE(devices[0]->isConnected());
    EXPECT_EQ(cameras->devices().size(), 1u);
    EXPECT_EQ(kernel->state(node("video2")).openFds, 0) << "discovery leaves no node open";
}

// A card name the kernel cut in the middle of a character: the camera's id is valid UTF-8, so
// that the inventory's JSON gives it back as itself and it selects the camera.
TEST_F(V4l2Test, AnIdFromACutCardNameReadsBackFromTheInventory)
{
    FakeCamera camera = yuyvCamera();
    // The accented letter is whole and takes two bytes, so the text is 11 bytes long and 19 digits
    // bring it to 30. The replacement must touch the cut byte at the end and leave this letter
    // alone.
    camera.card = "Cam\xC3\xA9ra HD ";
    camera.card += std::string(30 - camera.card.size(), '7') + "\xC3"; // 31 bytes, the last a lone lead byte
    addNode("video0", camera);
    auto cameras = backend();
    const auto devices = cameras->devices();
    ASSERT_EQ(devices.size(), 1u);
    const std::string id = devices[0]->uniqueID();
    const std::string readBack = nlohmann::json::parse(*media::writeJson(id)).get<std::string>();
    EXPECT_EQ(readBack, id);
    EXPECT_EQ(id.substr(id.size() - 3), "\xEF\xBF\xBD"); // U+FFFD where the cut byte was
}

TEST(V4l2Authorization, DeniedOnlyWhenEveryNodeRefusesAccess)
{
    struct Case {
        const char* name;
        std::vector<int> openErrors; // one node each
        media::AuthorizationStatus expected;
    };
    const Case cases[] = {
        {"no nodes", {}, media::AuthorizationStatus::authorized},
        {"the only node refuses", {EACCES}, media::AuthorizationStatus::denied},
        {"every node refuses", {EACCES, EPERM, EACCES}, media::AuthorizationStatus::denied},
        {"one node opens", {EACCES, 0}, media::AuthorizationStatus::authorized},
        {"one node is busy, not refused", {EACCES, EBUSY}, media::AuthorizationStatus::authorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and kernel for each case; otherwise nodes from earlier cases would still be
        // there and count towards the answer.
        FakeNodes nodes;
        for (std::size_t index = 0; index < c.openErrors.size(); ++index) {
            FakeCamera camera = yuyvCamera();
            camera.openError = c.openErrors[index];
            nodes.addNode("video" + std::to_string(index), camera);
        }
        EXPECT_EQ(nodes.backend()->authorizationStatus(), c.expected);
    }
}

TEST_F(V4l2Test, OpenFailureIsAPlatformErrorNamingTheNode)
{
    addNode("video0", yuyvCamera());
    auto cameras = backend();
    auto camera = cameras->defaultDevice();
    // Set after the camera was found, because a node that cannot be opened is not listed and there
    // would be no device to pass to open().
    kernel->change(node("video0"), [](FakeKernel::Device& device) { device.camera.openError = EBUSY; });
    const auto error = testing_support::platformErrorOf([&] { cameras->open(camera); });
    ASSERT_TRUE(error) << "opened a busy node";
    EXPECT_EQ(error->description(), "POSIX error 16 (Device or resource busy): " + node("video0").string());
}

TEST(V4l2Negotiation, PicksTheSizeNearest640x480AndYuyvUnlessOnlyMjpegReaches30fps)
{
    struct Case {
        const char* name;
        std::vector<FakeFormat> formats;
        std::uint32_t fourcc;
        std::uint32_t width, height;
        // False means that no rate may be requested at all, not that a lower one is.
        bool asks30fps;
    };
    // Distance is the difference in columns plus the difference in rows. 800x600 is 160 + 120 =
    // 280 away, against 480 for 352x288 and 880 for 1280x720. In the tie, 600x440 and 680x520 are
    // both 80 away. On the grid of 50 from 100, 650 is nearer to 640 than 600 is, and 500 nearer
    // to 480 than 450. The range from 160 by 16 and from 120 by 8 hits 640x480 exactly, at steps
    // 30 and 45.
    const Case cases[] = {
        {"YUYV at 30 fps", yuyvCamera().formats, YUYV, 640, 480, true},
        {"YUYV too slow, MJPEG at 30 fps", mjpegCamera().formats, MJPG, 640, 480, true},
        {"YUYV too slow, no MJPEG", {{YUYV, {{640, 480, k5}}, {}}}, YUYV, 640, 480, false},
        {"MJPEG too slow as well", {{YUYV, {{640, 480, k5}}, {}}, {MJPG, {{640, 480, k5}}, {}}}, YUYV, 640, 480,
         false},
        {"nearest in rows plus columns", {{YUYV, {{352, 288, k30}, {800, 600, k30}, {1280, 720, k30}}, {}}}, YUYV,
         800, 600, true},
        {"a tie goes to the larger", {{YUYV, {{600, 440, k30}, {680, 520, k30}}, {}}}, YUYV, 680, 520, true},
        {"stepwise grid", {{YUYV, {}, FakeStepwise{100, 2000, 50, 100, 2000, 50, k30}}}, YUYV, 650, 500, true},
        {"stepwise range around 640x480", {{YUYV, {}, FakeStepwise{160, 1920, 16, 120, 1080, 8, k30}}}, YUYV, 640,
         480, true},
        {"nearest size only in MJPEG",
         {{YUYV, {{320, 240, k30}, {1280, 720, k30}}, {}}, {MJPG, {{640, 480, k30}}, {}}},
         MJPG,
         640,
         480,
         true},
        {"MJPEG only", {{MJPG, {{1280, 720, k30}, {1920, 1080, k30}}, {}}}, MJPG, 1280, 720, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNodes nodes;
        const fs::path node = nodes.addNode("video0", {"Cam", "usb-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, c.formats});
        auto cameras = nodes.backend();
        auto input = cameras->open(cameras->defaultDevice());
        Failures failures;
        input->start(media::SessionPreset::vga640x480, nullptr, nullptr, failures.handler());

        // Read without waiting, so the format, the buffers and the start of the stream must be in
        // place when start() returns, even though no output is attached.
        const FakeKernel::Device device = nodes.kernel->state(node);
        ASSERT_TRUE(device.format);
        EXPECT_EQ(device.format->pixelformat, c.fourcc);
        EXPECT_EQ(device.format->width, c.width);
        EXPECT_EQ(device.format->height, c.height);
        EXPECT_EQ(device.timePerFrame.has_value(), c.asks30fps);
        if (device.timePerFrame) {
            EXPECT_EQ(device.timePerFrame->denominator / device.timePerFrame->numerator, 30u);
        }
        EXPECT_TRUE(device.streaming);
        // Four buffers, each mapped once; the fake fills in exactly the number that was requested.
        EXPECT_EQ(device.buffers.size(), 4u);
        EXPECT_EQ(device.mappings, 4);
        input->stop();
        EXPECT_EQ(failures.count(), 0u);
    }
}

TEST_F(V4l2Test, ACameraWithoutYuyvOrMjpegFailsTheSession)
{
    addNode("video0", {"Grey Cam", "usb-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
                       {{V4L2_PIX_FMT_GREY, {{640, 480, k30}}, {}}}});
    // start() itself must not throw here: the refusal is expected through the error handler, like
    // a failure during streaming.
    startFirstCamera();
    EXPECT_EQ(failures.waitForFirst(),
              "V4L2 error 0 (the camera offers neither YUYV nor MJPEG): " + node("video0").string());
    input->stop();
    // Counted after stop(), when a second report would have had its chance to arrive.
    EXPECT_EQ(failures.count(), 1u);
}

// One colour. In YUYV two neighbouring pixels have their own y and share u and v.
struct Yuv {
    std::uint8_t y, u, v;
};

// BT.601, limited range: what a webcam's YUYV means.
std::array<double, 3> bt601ToBgr(Yuv colour)
{
    // Stretches luma from 16-235 to 0-255: 235 gives 1.164 * 219 = 254.9. For the red stripe {81,
    // 90, 240} y is 75.7, so blue is 75.7 - 76.7, clamped to 0, green is about -0.5, also clamped
    // to 0, and red is 75.7 + 178.8 = 254.4. The result is in B, G, R order.
    const double y = 1.164 * (colour.y - 16), u = colour.u - 128.0, v = colour.v - 128.0;
    const auto clamp = [](double value) { return std::clamp(value, 0.0, 255.0); };
    return {clamp(y + 2.018 * u), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 1.596 * v)};
}

TEST_F(V4l2Test, YuyvFramesBecomeBgraPictures)
{
    // Black, white, red, green and blue in limited-range YUV. The pure colours show up swapped
    // channels or swapped u and v, which greys would hide.
    const Yuv stripes[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    FakeCamera camera = yuyvCamera();
    camera.rowPadding = 64; // the driver's stride, not the width, steps from row to row
    addNode("video0", camera);
    startFirstCamera();

    // A stripe is 128 columns, an even number, so no pixel pair with shared chroma falls across
    // two stripes.
    constexpr int width = 640, height = 480, stripeWidth = width / 5;
    const int bytesPerLine = width * 2 + 64;
    // The padding keeps the value 0xEE. A reader stepping 1280 bytes instead of 1344 would take it
    // for pixels and slip 64 bytes further with each row.
    std::vector<std::uint8_t> frame(std::size_t(bytesPerLine) * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            const Yuv colour = stripes[x / stripeWidth];
            std::uint8_t* pair = &frame[std::size_t(y) * bytesPerLine + x * 2];
            pair[0] = colour.y, pair[1] = colour.u, pair[2] = colour.y, pair[3] = colour.v;
        }
    kernel->pushFrame(node("video0"), frame);

    auto picture = pictures.waitFor(1);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width(), width);
    ASSERT_EQ(picture->height(), height);
    ASSERT_GE(picture->bytesPerRow(), width * 4);
    for (int stripe = 0; stripe < 5; ++stripe) {
        SCOPED_TRACE("stripe " + std::to_string(stripe));
        const auto expected = bt601ToBgr(stripes[stripe]);
        // An error in the row step grows downwards and leaves row 0 correct, hence the middle and
        // last rows as well.
        for (int y : {0, height / 2, height - 1}) {
            // Column 60 of 128 is far from the stripe's edges, where smoothing of chroma could mix
            // neighbouring colours.
            const std::uint8_t* pixel = picture->bgra() + y * picture->bytesPerRow() + (stripe * stripeWidth + 60) * 4;
            EXPECT_NEAR(pixel[0], expected[0], 2);
            EXPECT_NEAR(pixel[1], expected[1], 2);
            EXPECT_NEAR(pixel[2], expected[2], 2);
            EXPECT_EQ(pixel[3], 255);
        }
    }
    input->stop();
    EXPECT_EQ(failures.count(), 0u);
}

// A BGRA picture in four flat quadrants, and its JPEG.
struct Quadrants {
    static constexpr int width = 640, height = 480;
    // Top left, top right, bottom left, bottom right, each as B, G, R, A: the index is 2 for the
    // lower half plus 1 for the right half.
    std::array<std::array<std::uint8_t, 4>, 4> colours;

    std::vector<std::uint8_t> bgra() const
    {
        std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::copy_n(colours[(y >= height / 2) * 2 + (x >= width / 2)].begin(), 4,
                            &pixels[(std::size_t(y) * width + x) * 4]);
        return pixels;
    }
    std::vector<std::uint8_t> jpeg() const
    {
        const std::vector<std::uint8_t> pixels = bgra();
        tjhandle encoder = tjInitCompress();
        unsigned char* data = nullptr;
        unsigned long size = 0;
        // Full chroma resolution and quality 95 keep the flat colours close enough for the
        // tolerance of 3 in expectIn(). With a null `data` the library allocates the result
        // itself, so it has to be given back with tjFree().
        EXPECT_EQ(tjCompress2(encoder, pixels.data(), width, width * 4, height, TJPF_BGRA, &data, &size, TJSAMP_444,
                              95, 0),
                  0);
        std::vector<std::uint8_t> bytes(data, data + size);
        tjFree(data);
        tjDestroy(encoder);
        return bytes;
    }
    // A wrong size ends this helper and not the test that called it; the point is to keep the
    // pixel reads below inside the picture.
    void expectIn(const media::PixelImage& picture) const
    {
        ASSERT_EQ(picture.width(), width);
        ASSERT_EQ(picture.height(), height);
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            SCOPED_TRACE("quadrant " + std::to_string(quadrant));
            // The middle of the quadrant, away from edges that JPEG blurs: quadrant 3 is read at x
            // = 160 + 320 = 480 and y = 120 + 240 = 360.
            const int x = width / 4 + quadrant % 2 * width / 2, y = height / 4 + quadrant / 2 * height / 2;
            const std::uint8_t* pixel = picture.bgra() + y * picture.bytesPerRow() + x * 4;
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(pixel[channel], colours[quadrant][channel], 3) << "channel " << channel;
            EXPECT_EQ(pixel[3], 255);
        }
    }
};

TEST_F(V4l2Test, MjpegFramesDecodeToBgraAndCorruptOnesAreSkipped)
{
    addNode("video0", mjpegCamera());
    startFirstCamera();
    const Quadrants first{{{{20, 40, 200, 255}, {200, 30, 40, 255}, {30, 180, 60, 255}, {240, 240, 240, 255}}}};
    const Quadrants last{{{{90, 90, 90, 255}, {10, 10, 10, 255}, {0, 120, 250, 255}, {250, 120, 0, 255}}}};
    // Half a JPEG still starts with a proper header, unlike the block of 0x5A bytes, so the two
    // bad frames fail at different stages of decoding.
    std::vector<std::uint8_t> truncated = last.jpeg();
    truncated.resize(truncated.size() / 2);

    // The bad frames sit between two good ones. If the second picture to arrive is `last`, both
    // were dropped and the stream went on after them.
    kernel->pushFrame(node("video0"), first.jpeg());
    kernel->pushFrame(node("video0"), std::vector<std::uint8_t>(5000, 0x5A));
    kernel->pushFrame(node("video0"), truncated);
    kernel->pushFrame(node("video0"), last.jpeg());

    auto picture = pictures.waitFor(1);
    ASSERT_TRUE(picture);
    first.expectIn(*picture);
    picture = pictures.waitFor(2);
    ASSERT_TRUE(picture);
    last.expectIn(*picture);
    input->stop();
    EXPECT_EQ(pictures.count(), 2u);
    EXPECT_EQ(failures.count(), 0u);
}

TEST_F(V4l2Test, PicturesAreRecycledOnceReleasedAndNeverOverwrittenWhileHeld)
{
    addNode("video0", yuyvCamera());
    startFirstCamera();
    // Chroma of 128 is neutral, so `y` alone sets the brightness and the first byte of a picture
    // is enough to tell frames apart.
    const auto grey = [](std::uint8_t y) {
        std::vector<std::uint8_t> frame(640 * 480 * 2);
        for (std::size_t i = 0; i < frame.size(); i += 2)
            frame[i] = y, frame[i + 1] = 128;
        return frame;
    };

    kernel->pushFrame(node("video0"), grey(50));
    auto first = pictures.waitFor(1);
    ASSERT_TRUE(first);
    // Kept as an address to compare with later pictures, not to read through once the picture has
    // been let go.
    const std::uint8_t* firstMemory = first->bgra();
    const std::uint8_t firstLevel = first->bgra()[0];

    kernel->pushFrame(node("video0"), grey(200));
    auto second = pictures.waitFor(2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->bgra(), firstMemory) << "a held picture was reused";
    EXPECT_EQ(first->bgra()[0], firstLevel);
    EXPECT_NE(second->bgra()[0], firstLevel);

    // The picture is held in three places: this variable, the list in Pictures and the delivery
    // task. Its memory can be used again when the last of them lets go, so all three must be dealt
    // with before the next frame is pushed.
    first.reset();
    pictures.release(1);
    queue.sync([] {}); // the delivery work that carried it has gone too
    kernel->pushFrame(node("video0"), grey(120));
    auto third = pictures.waitFor(3);
    ASSERT_TRUE(third);
    // The second picture is still held, so the first one's memory is what there is to reuse.
    EXPECT_EQ(third->bgra(), firstMemory) << "a released picture was not reused";
    input->stop();
}

TEST_F(V4l2Test, StopEndsStreamingReleasesBuffersAndAllowsARestart)
{
    addNode("video0", yuyvCamera());
    startFirstCamera();
    // Makes sure the capture loop is running before it is stopped; otherwise the stop could come
    // before the first poll() and leave no timeouts to check.
    ASSERT_TRUE(kernel->waitUntil(node("video0"), [](const FakeKernel::Device& d) { return !d.pollTimeouts.empty(); }));
    input->stop();

    FakeKernel::Device device = kernel->state(node("video0"));
    EXPECT_FALSE(device.streaming);
    EXPECT_EQ(device.streamOffs, 1);
    EXPECT_EQ(device.mappings, 0);
    // An empty list shows that the order was right as well, since the fake refuses to free buffers
    // while one is mapped.
    EXPECT_TRUE(device.buffers.empty()) << "the driver's buffers stay allocated";
    // stop() is as prompt as the capture thread's longest wait for a frame.
    ASSERT_FALSE(device.pollTimeouts.empty());
    // A negative timeout means waiting without end in poll(), and stop() would then hang until a
    // frame came.
    for (int timeout : device.pollTimeouts) {
        EXPECT_GE(timeout, 0);
        EXPECT_LE(timeout, 200);
    }

    // The fake refuses a new format while buffers exist, so this start also depends on the first
    // stop having freed them.
    input->start(media::SessionPreset::medium, output.get(), nullptr, failures.handler());
    kernel->pushFrame(node("video0"), std::vector<std::uint8_t>(640 * 480 * 2, 128));
    EXPECT_TRUE(pictures.waitFor(1));
    input->stop();
    // Stopping a stopped input must do nothing and report no error.
    input->stop();
    EXPECT_EQ(failures.count(), 0u);
    // Stopping keeps the node open for a restart; the descriptor is closed when the input itself
    // goes.
    EXPECT_EQ(kernel->state(node("video0")).openFds, 1);
    input.reset();
    EXPECT_EQ(kernel->state(node("video0")).openFds, 0);
}

TEST(V4l2RuntimeError, ReachesTheSessionOnceWhenTheCameraFails)
{
    struct Case {
        const char* name;
        std::function<void(FakeKernel::Device&)> fault;
        std::string expected;
    };
    // The faults reach the capture thread by different ways: error bits from a poll() that
    // succeeds, a readable node whose dequeue fails, and a poll() that returns -1. The texts carry
    // Linux errno numbers, 19 for ENODEV and 12 for ENOMEM.
    const Case cases[] = {
        {"unplugged: poll reports an error", [](FakeKernel::Device& d) { d.gone = true; },
         "POSIX error 19 (No such device)"},
        {"DQBUF says ENODEV", [](FakeKernel::Device& d) { d.dqbufError = ENODEV; },
         "POSIX error 19 (No such device)"},
        {"poll fails", [](FakeKernel::Device& d) { d.pollError = ENOMEM; },
         "POSIX error 12 (Cannot allocate memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNodes nodes;
        const fs::path node = nodes.addNode("video0", yuyvCamera());
        auto cameras = nodes.backend();
        auto& kernel = nodes.kernel;

        // Declared before the session so that they are destroyed after it, as the session delivers
        // into them.
        Pictures pictures;
        Failures failures;
        media::SerialQueue queue("camera delivery");
        auto output = std::make_shared<media::BasicVideoDataOutput>();
        output->setSampleBufferDelegate(&pictures, &queue);
        auto session = media::makeBasicCaptureSession();
        session->setRuntimeErrorHandler(failures.handler());
        session->addInput(cameras->open(cameras->defaultDevice()));
        session->addOutput(output);
        session->startRunning();
        kernel->pushFrame(node, std::vector<std::uint8_t>(640 * 480 * 2, 128));
        // With one picture delivered the stream is known to run, so the fault hits the capture
        // loop and not the start.
        ASSERT_TRUE(pictures.waitFor(1));

        kernel->change(node, c.fault);
        EXPECT_EQ(failures.waitForFirst(), c.expected + ": " + node.string());
        session->stopRunning();
        EXPECT_EQ(failures.count(), 1u);
        // Must hold for the unplugged camera too, where stopping the stream and freeing the
        // buffers fail with ENODEV but unmapping still works.
        EXPECT_EQ(kernel->state(node).mappings, 0);
    }
}

TEST(V4l2Smoke, StreamsFromARealCameraWhenThereIsOne)
{
    auto cameras = media::makeV4l2Backend();
    auto camera = cameras->defaultDevice();
    if (!camera)
        GTEST_SKIP() << "no V4L2 camera on this machine";
    // A camera that is there but does not open, being busy or not permitted to this user, skips
    // the test instead of failing it.
    std::shared_ptr<media::StreamingInput> input;
    try {
        input = cameras->open(camera);
    } catch (const media::PlatformError& error) {
        GTEST_SKIP() << camera->localizedName() << " does not open: " << error.description();
    }
    Pictures pictures;
    Failures failures;
    media::SerialQueue queue("camera delivery");
    media::BasicVideoDataOutput output;
    output.setSampleBufferDelegate(&pictures, &queue);
    input->start(media::SessionPreset::medium, &output, nullptr, failures.handler());
    auto picture = pictures.waitFor(1);
    // Stopped before the assertion, which leaves the function when it fails. The input was
    // declared ahead of the queue, the output and the collectors, so it is destroyed after them
    // and must no longer deliver by then.
    input->stop();
    // The message is built when the assertion fails, and may then wait once more for an error that
    // explains the absent picture.
    ASSERT_TRUE(picture) << failures.waitForFirst().value_or("no picture and no error");
    EXPECT_GT(picture->width(), 0);
    EXPECT_GE(picture->bytesPerRow(), picture->width() * 4);
}

} // namespace
