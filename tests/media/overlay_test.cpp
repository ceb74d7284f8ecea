#include "media/overlay.h"

#include <gtest/gtest.h>

namespace {

TEST(Overlay, WorkedExamples)
{
    struct Case {
        double width, height, cameraWidth, cameraHeight;
        double boxWidth, boxHeight, scale, cropX, cropY, boxX, boxY;
    } cases[] = {
        // 43.2 rows are cut at the bottom and at the top of the scaled 640×480 picture.
        {1920, 1080, 640, 480, 460.8, 259.2, 0.72, 0, 43.2, 1443.2, 804.8},
        // A square camera: 67.2 cut at the bottom and the top.
        {1280, 720, 480, 480, 307.2, 172.8, 0.64, 0, 67.2, 956.8, 531.2},
        // Same aspect ratio as the frame: nothing cut.
        {1920, 1080, 1280, 720, 460.8, 259.2, 0.36, 0, 0, 1443.2, 804.8},
        // A small camera picture is enlarged.
        {3840, 2160, 640, 480, 921.6, 518.4, 1.44, 0, 86.4, 2902.4, 1625.6},
        // A portrait frame: the sides are cut instead.
        {1080, 1920, 640, 480, 259.2, 460.8, 0.96, 177.6, 0, 804.8, 1443.2},
    };
    for (const auto& c : cases) {
        media::Overlay o = media::overlay(c.width, c.height, c.cameraWidth, c.cameraHeight);
        EXPECT_NEAR(o.boxWidth, c.boxWidth, 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(o.boxHeight, c.boxHeight, 1e-9);
        EXPECT_NEAR(o.scale, c.scale, 1e-9);
        EXPECT_NEAR(o.cropX, c.cropX, 1e-9);
        EXPECT_NEAR(o.cropY, c.cropY, 1e-9);
        EXPECT_NEAR(o.boxX, c.boxX, 1e-9);
        EXPECT_NEAR(o.boxY, c.boxY, 1e-9);
        // In frame rows the box sits 16 pixels below the top and 16 from the right edge.
        EXPECT_NEAR(o.top(c.height), 16, 1e-9);
        EXPECT_NEAR(o.left() + o.boxWidth, c.width - 16, 1e-9);
    }
}

} // namespace
