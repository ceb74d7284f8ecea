#pragma once

namespace media {

// Where the presenter camera goes in a W × H frame: a box 24 % of the frame's width and
// height whose right edge is 16 pixels from the frame's right edge and whose top edge is 16
// pixels below its top, filled by the camera picture scaled uniformly to cover it (never
// distorted, enlarged when small) and cropped about its centre.
struct Overlay {
    double boxWidth = 0, boxHeight = 0;
    double scale = 0;
    // The crop of the scaled picture (origin bottom-left, y up, as the scaled picture's own
    // coordinates).
    double cropX = 0, cropY = 0;
    // The box's lower-left corner in the frame, y up from the frame's bottom edge.
    double boxX = 0, boxY = 0;
    // The box's top-left corner in frame rows (row 0 at the top).
    double left() const { return boxX; }
    double top(double frameHeight) const { return frameHeight - boxY - boxHeight; }
};

inline Overlay overlay(double width, double height, double cameraWidth, double cameraHeight)
{
    Overlay o;
    o.boxWidth = 0.24 * width;
    o.boxHeight = 0.24 * height;
    double sx = o.boxWidth / cameraWidth, sy = o.boxHeight / cameraHeight;
    o.scale = sx <= sy ? sy : sx;
    o.cropX = cameraWidth * o.scale / 2 - o.boxWidth / 2;
    o.cropY = cameraHeight * o.scale / 2 - o.boxHeight / 2;
    o.boxX = width - o.boxWidth - 16;
    o.boxY = height - o.boxHeight - 16;
    return o;
}

} // namespace media
