#include "media/linux/capture/v4l2_format.h"

#include <linux/videodev2.h>

#include <cstdlib>
#include <vector>

namespace media {
namespace {

struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
};

enum class Rate { reaches30, below30, unlisted };

struct Offer {
    std::uint32_t pixelFormat;
    std::vector<Size> sizes;
};

// The grid point of a stepwise range nearest the wanted value, ties rounding up.
int nearestStep(int wanted, std::uint32_t min, std::uint32_t max, std::uint32_t step)
{
    if (wanted <= int(min))
        return int(min);
    if (wanted >= int(max))
        return int(max);
    const std::uint32_t stride = step ? step : 1;
    const std::uint32_t steps = (std::uint32_t(wanted) - min + stride / 2) / stride;
    const std::uint32_t value = min + steps * stride;
    return int(value > max ? value - stride : value);
}

std::vector<Size> listSizes(V4l2Kernel& kernel, int fd, std::uint32_t pixelFormat)
{
    std::vector<Size> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = pixelFormat;
        if (kernel.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
            break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back({int(size.discrete.width), int(size.discrete.height)});
            continue;
        }
        // A stepwise or continuous range is its only entry; its best point stands for it.
        const auto& range = size.stepwise;
        sizes.push_back({nearestStep(kPreferredWidth, range.min_width, range.max_width, range.step_width),
                         nearestStep(kPreferredHeight, range.min_height, range.max_height, range.step_height)});
        break;
    }
    // A driver that does not list its sizes still adjusts the one asked for.
    if (sizes.empty())
        sizes.push_back({kPreferredWidth, kPreferredHeight});
    return sizes;
}

bool atMostOneThirtieth(const v4l2_fract& interval)
{
    return interval.denominator != 0 && std::uint64_t(interval.numerator) * 30 <= interval.denominator;
}

Rate rateAt(V4l2Kernel& kernel, int fd, std::uint32_t pixelFormat, Size size)
{
    bool listed = false;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = pixelFormat;
        interval.width = std::uint32_t(size.width);
        interval.height = std::uint32_t(size.height);
        if (kernel.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
            break;
        listed = true;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (atMostOneThirtieth(interval.discrete))
                return Rate::reaches30;
            continue;
        }
        return atMostOneThirtieth(interval.stepwise.min) ? Rate::reaches30 : Rate::below30;
    }
    return listed ? Rate::below30 : Rate::unlisted;
}

bool offers(const Offer* offer, Size size)
{
    if (!offer)
        return false;
    for (const Size& candidate : offer->sizes)
        if (candidate == size)
            return true;
    return false;
}

// Manhattan distance from 640×480: it weighs a missing column like a missing row, and unlike
// an area difference it never calls 1280×240 as near as 640×480.
int distance(Size size)
{
    return std::abs(size.width - kPreferredWidth) + std::abs(size.height - kPreferredHeight);
}

// Nearer wins; at equal distance the larger, as scaling down loses less than scaling up.
bool better(Size candidate, Size best)
{
    if (distance(candidate) != distance(best))
        return distance(candidate) < distance(best);
    return std::int64_t(candidate.width) * candidate.height > std::int64_t(best.width) * best.height;
}

} // namespace

std::optional<V4l2Format> chooseV4l2Format(V4l2Kernel& kernel, int fd)
{
    std::optional<Offer> yuyv;
    std::optional<Offer> mjpeg;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (kernel.ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0)
            break;
        const std::uint32_t format = description.pixelformat;
        if (format == V4L2_PIX_FMT_YUYV && !yuyv)
            yuyv = Offer{format, listSizes(kernel, fd, format)};
        // Some cameras call their motion JPEG plain JPEG; the frames are the same.
        else if ((format == V4L2_PIX_FMT_MJPEG || format == V4L2_PIX_FMT_JPEG) && !mjpeg)
            mjpeg = Offer{format, listSizes(kernel, fd, format)};
    }
    if (!yuyv && !mjpeg)
        return std::nullopt;

    const Offer* yuyvOffer = yuyv ? &*yuyv : nullptr;
    const Offer* mjpegOffer = mjpeg ? &*mjpeg : nullptr;
    std::optional<Size> best;
    for (const Offer* offer : {yuyvOffer, mjpegOffer})
        if (offer)
            for (const Size& size : offer->sizes)
                if (!best || better(size, *best))
                    best = size;

    const Size size = *best;
    const bool yuyvHasSize = offers(yuyvOffer, size);
    const bool mjpegHasSize = offers(mjpegOffer, size);
    const Rate yuyvRate = yuyvHasSize ? rateAt(kernel, fd, yuyvOffer->pixelFormat, size) : Rate::below30;
    const Rate mjpegRate = mjpegHasSize ? rateAt(kernel, fd, mjpegOffer->pixelFormat, size) : Rate::below30;

    // A rate the driver does not list is taken as reachable: nothing shows otherwise.
    const bool useMjpeg =
        !yuyvHasSize || (yuyvRate == Rate::below30 && mjpegHasSize && mjpegRate != Rate::below30);
    const Offer& chosen = useMjpeg ? *mjpegOffer : *yuyvOffer;
    return V4l2Format{chosen.pixelFormat, useMjpeg ? FrameEncoding::mjpeg : FrameEncoding::yuyv, size.width,
                      size.height, (useMjpeg ? mjpegRate : yuyvRate) != Rate::below30};
}

} // namespace media
