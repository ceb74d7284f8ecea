/*
 * Finds the video capture nodes in a folder, presents them as capture devices and opens one for
 * streaming. Discovery lists the nodes by number, queries their capabilities, drops those that
 * don't capture video, and gives the rest an id from a by-id link or, without one, from the
 * driver's own strings. Opening takes a device from that discovery, opens its node again and hands
 * the descriptor to the streaming input. Nothing is cached between calls: the folders and nodes
 * are read anew, through the shared kernel object.
 */
#include "media/linux/capture/v4l2_backend.h"

#include "media/linux/capture/linux_capture.h"
#include "media/linux/capture/v4l2_stream.h"
#include "media/json_writer.h"
#include "media/platform_error.h"

#include <linux/videodev2.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace media {
namespace {

namespace fs = std::filesystem;

// O_NONBLOCK makes a later dequeue with no frame ready return at once instead of blocking the
// thread. O_CLOEXEC keeps a child process from inheriting the descriptor and holding the camera
// open.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

struct Node {
    fs::path path;
    unsigned long number;
};

// video0, video1, … in number order: video10 sorts after video2.
std::vector<Node> videoNodes(const fs::path& folder)
{
    std::vector<Node> nodes;
    std::error_code error;
    // With the error code passed in, a folder that can't be opened gives an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // The min keeps substr from throwing on names shorter than "video": "vga" yields no digits
        // and is dropped below.
        const std::string digits = name.substr(std::min<std::size_t>(name.size(), 5));
        // Nine digits at most, so stoul can't overflow: 999999999 fits even a 32-bit unsigned
        // long. "video" and "video1a" are both skipped.
        if (name.rfind("video", 0) != 0 || digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        nodes.push_back({entry.path(), std::stoul(digits)});
    }
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
    return nodes;
}

// A fixed-size string field of the kernel, not always terminated.
// A text field of the kernel's, as valid UTF-8: it cuts a long USB product name at its 32
// bytes, in the middle of a character if it must, and the camera's id, made of it, must read
// back from the inventory's JSON as itself.
std::string text(const __u8* field, std::size_t size)
{
    const char* characters = reinterpret_cast<const char*>(field);
    return validUtf8(std::string(characters, strnlen(characters, size)));
}

// A node that won't open and one that refuses the query look the same to the caller: nullopt.
// Discovery then skips the node, and isConnected answers false.
std::optional<v4l2_capability> queryCapabilities(const std::shared_ptr<V4l2Kernel>& kernel, const fs::path& node)
{
    const V4l2Fd fd(kernel, kernel->open(node.c_str(), kOpenFlags));
    if (!fd)
        return std::nullopt;
    v4l2_capability capability{};
    if (kernel->ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) != 0)
        return std::nullopt;
    return capability;
}

bool capturesVideo(const v4l2_capability& capability)
{
    // A node's own capabilities; `capabilities` speaks for the whole device, metadata node
    // included.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    // A USB camera may have video0 for pictures and video1 for metadata. Both report capture in
    // `capabilities`, but only video0 has it in `device_caps`, so video1 is left out. Multi-planar
    // capture has a flag of its own and doesn't count here.
    return caps & V4L2_CAP_VIDEO_CAPTURE;
}

// The name of the by-id link that leads to `node`; the first by name when several do.
std::optional<std::string> byIdName(const fs::path& byIdFolder, const fs::path& node)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(byIdFolder, error)) {
        std::error_code ignored;
        // equivalent follows the link and compares the files themselves, so a relative target such
        // as ../../video0 matches /dev/video0. A dangling link sets the ignored error and counts
        // as no match.
        if (entry.is_symlink(ignored) && fs::equivalent(entry.path(), node, ignored))
            names.push_back(entry.path().filename().string());
    }
    if (names.empty())
        return std::nullopt;
    // Directory order is unspecified; taking the smallest name keeps the camera's id the same from
    // one listing to the next.
    return *std::min_element(names.begin(), names.end());
}

// Immutable after discovery; safe from any thread.
class V4l2Camera final : public CaptureDevice {
public:
    V4l2Camera(std::shared_ptr<V4l2Kernel> kernel, fs::path node, std::string uniqueID, std::string name)
        : kernel_(std::move(kernel)), node_(std::move(node)), uniqueID_(std::move(uniqueID)), name_(std::move(name))
    {
    }
    MediaType mediaType() const override { return MediaType::video; }
    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return name_; }
    bool isConnected() const override { return queryCapabilities(kernel_, node_).has_value(); }
    const fs::path& node() const { return node_; }

private:
    // Shared, as a camera may outlive the backend that found it and still queries its node.
    std::shared_ptr<V4l2Kernel> kernel_;
    fs::path node_;
    std::string uniqueID_;
    std::string name_;
};

// Holds only its configuration; safe from any thread.
class V4l2Backend final : public DeviceBackend {
public:
    V4l2Backend(std::shared_ptr<V4l2Kernel> kernel, fs::path devFolder, fs::path byIdFolder)
        : kernel_(std::move(kernel)), devFolder_(std::move(devFolder)), byIdFolder_(std::move(byIdFolder))
    {
    }

    // Without a permission prompt, access shows only in whether the nodes open.
    AuthorizationStatus authorizationStatus() override
    {
        const std::vector<Node> nodes = videoNodes(devFolder_);
        for (const Node& node : nodes) {
            if (const V4l2Fd fd(kernel_, kernel_->open(node.path.c_str(), kOpenFlags)); fd)
                return AuthorizationStatus::authorized;
            // Tests the errno of the open that just failed, so nothing that changes errno may come
            // between. Any other error, such as EBUSY, shows that permission wasn't the obstacle.
            // Denied thus needs at least one node and a permission error from every one; a machine
            // without cameras counts as authorized.
            if (errno != EACCES && errno != EPERM)
                return AuthorizationStatus::authorized;
        }
        return nodes.empty() ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }

    std::vector<std::shared_ptr<CaptureDevice>> devices() override
    {
        std::vector<std::shared_ptr<CaptureDevice>> cameras;
        for (const Node& node : videoNodes(devFolder_)) {
            const std::optional<v4l2_capability> capability = queryCapabilities(kernel_, node.path);
            if (!capability || !capturesVideo(*capability))
                continue;
            const std::string card = text(capability->card, sizeof capability->card);
            // Without a link, card "Cam" on bus "usb-1" becomes "v4l2:usb-1:Cam". That id follows
            // the port, so it changes when the camera is plugged in elsewhere.
            std::string uniqueID = byIdName(byIdFolder_, node.path)
                                       .value_or("v4l2:" + text(capability->bus_info, sizeof capability->bus_info) +
                                                 ":" + card);
            cameras.push_back(std::make_shared<V4l2Camera>(kernel_, node.path, std::move(uniqueID), card));
        }
        return cameras;
    }

    std::shared_ptr<CaptureDevice> defaultDevice() override
    {
        // Runs a full discovery; the default is the capturing node with the lowest number, or null
        // when there is none.
        std::vector<std::shared_ptr<CaptureDevice>> cameras = devices();
        return cameras.empty() ? nullptr : cameras.front();
    }

    std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>& device) override
    {
        // The cast gives null both for a null device and for one from another backend; either ends
        // in ENODEV.
        const auto camera = std::dynamic_pointer_cast<V4l2Camera>(device);
        if (!camera)
            throw PlatformError::posix(ENODEV, device ? device->uniqueID() : std::string());
        V4l2Fd fd(kernel_, kernel_->open(camera->node().c_str(), kOpenFlags));
        if (!fd)
            throw PlatformError::posix(errno, camera->node().string());
        // The input takes over the descriptor, so a missing or refused node has already thrown by
        // this point.
        return makeV4l2Input(kernel_, camera, camera->node().string(), std::move(fd));
    }

private:
    const std::shared_ptr<V4l2Kernel> kernel_;
    const fs::path devFolder_;
    const fs::path byIdFolder_;
};

} // namespace

std::unique_ptr<DeviceBackend> makeV4l2Backend(std::shared_ptr<V4l2Kernel> kernel, fs::path devFolder,
                                               fs::path byIdFolder)
{
    return std::make_unique<V4l2Backend>(std::move(kernel), std::move(devFolder), std::move(byIdFolder));
}

std::unique_ptr<DeviceBackend> makeV4l2Backend()
{
    // Where the by-id folder doesn't exist, the cameras are still found and get the ids built from
    // bus and card.
    return makeV4l2Backend(systemV4l2Kernel(), "/dev", "/dev/v4l/by-id");
}

} // namespace media
