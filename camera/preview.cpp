/*
 * Shrinks and encodes camera pictures for the preview: a sample that passes the rate check and
 * holds a picture is scaled down if it exceeds 640 × 360, encoded as JPEG and sent as one frame
 * packet.
 */
#include "camera/preview.h"

#include <algorithm>

namespace camera {

bool tooEarly(std::optional<std::chrono::system_clock::time_point> last, std::chrono::system_clock::time_point now)
{
    return last && (now < *last || now - *last < frameInterval);
}

double scaleFactor(int width, int height)
{
    // The tighter side decides: 1280 × 960 gives 0.5 by width and 0.375 by height, so 0.375 and a
    // 480 × 360 picture.
    double factor = std::min(640.0 / width, 1.0);
    double fitHeight = 360.0 / height;
    return fitHeight < factor ? fitHeight : factor;
}

Preview::Preview(int output, Clock now) : output_(output), now_(std::move(now)) {}

void Preview::captureOutput(const media::VideoSampleBuffer& sample)
{
    owner_.assertOnOwnerThread("Preview");
    if (tooEarly(last_, now_()))
        return;
    const media::PixelImage* picture = sample.imageBuffer.get();
    if (!picture)
        return;
    // A fresh reading, and from here the frame has used its slot even if encoding fails.
    last_ = now_();

    double factor = scaleFactor(picture->width(), picture->height());
    if (factor < 1) {
        if (!media::scaleImage(*picture, factor, scaled_))
            return;
        picture = &scaled_;
    }
    if (auto jpeg = encoder_.encode(*picture))
        packet(PreviewPacketKind::frame, *jpeg, output_);
}

} // namespace camera
