// Pictures keep their shape and colours: the display aspect ratio from the size and the
// sample aspect ratio, the letterbox inside the video area, and the colour conversion
// chosen from the stream's matrix and range, down to the rectangle the renderer blits.
#include <gtest/gtest.h>

#include <memory>

#include "platform/display/fake_display.h"
#include "video/picture_look.h"
#include "video/renderer.h"

namespace {

constexpr display::Rect kVideoArea{0, 0, 806, 604};

struct ShapeCase {
    uint32_t w, h, sar_w, sar_h;
    AspectRatio dar;
    display::Rect shown;  // in the 806 x 604 video area
};

TEST(PictureShape, DisplayAspectAndLetterboxInTheVideoArea) {
    const ShapeCase cases[] = {
        {1280, 720, 0, 0, {16, 9}, {0, 75, 806, 528}},     // square samples: bars above and below
        {1280, 720, 1, 1, {16, 9}, {0, 75, 806, 528}},
        {640, 480, 0, 0, {4, 3}, kVideoArea},                // 4:3 fills the area (805.3 wide would be 1 px short)
        {352, 288, 0, 0, {4, 3}, kVideoArea},                // 4:3 camera sizes without a ratio fill it too
        {704, 576, 0, 0, {4, 3}, kVideoArea},
        {720, 480, 0, 0, {4, 3}, kVideoArea},
        {176, 144, 0, 0, {4, 3}, kVideoArea},                // halves
        {352, 576, 0, 0, {4, 3}, kVideoArea},
        {704, 288, 0, 0, {4, 3}, kVideoArea},
        {360, 240, 0, 0, {4, 3}, kVideoArea},
        {352, 288, 1, 1, {11, 9}, {34, 0, 772, 604}},        // a stated ratio wins over the size
        {352, 288, 5, 4, {55, 36}, {0, 38, 806, 566}},
        {720, 576, 16, 11, {20, 11}, {0, 80, 806, 523}},     // wide 625-line
        {350, 286, 0, 0, {175, 143}, {33, 0, 772, 604}},     // not a camera size: square samples
        {320, 240, 0, 0, {4, 3}, kVideoArea},
        {0, 240, 0, 0, {0, 0}, kVideoArea},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sar " + std::to_string(c.sar_w) + ":" +
                     std::to_string(c.sar_h));
        const AspectRatio dar = display_aspect_for(c.w, c.h, c.sar_w, c.sar_h);
        EXPECT_EQ(dar.width, c.dar.width);
        EXPECT_EQ(dar.height, c.dar.height);
        const display::Rect r = display::fit_rect(kVideoArea, dar.width, dar.height);
        EXPECT_EQ(r.left, c.shown.left);
        EXPECT_EQ(r.top, c.shown.top);
        EXPECT_EQ(r.right, c.shown.right);
        EXPECT_EQ(r.bottom, c.shown.bottom);
    }
    // The area's own offset is kept.
    const display::Rect moved = display::fit_rect({137, 35, 943, 639}, 16, 9);
    EXPECT_EQ(moved.left, 137);
    EXPECT_EQ(moved.top, 110);
    EXPECT_EQ(moved.bottom, 563);
}

TEST(PictureColour, MatrixAndRangeChooseTheConversion) {
    using display::YuvColour;
    struct Case { int matrix; bool full; YuvColour want; };
    const Case cases[] = {{2, false, YuvColour::bt601_limited}, {6, false, YuvColour::bt601_limited},
                          {5, true, YuvColour::bt601_full},     {1, false, YuvColour::bt709_limited},
                          {1, true, YuvColour::bt709_full},     {7, false, YuvColour::bt709_limited},
                          {9, true, YuvColour::bt709_full},     {4, false, YuvColour::bt601_limited},
                          {0, false, YuvColour::bt601_limited}, {200, true, YuvColour::bt601_full}};
    for (const Case& c : cases) EXPECT_EQ(yuv_colour_for(c.matrix, c.full), c.want) << c.matrix << " " << c.full;
}

TEST(PictureShape, RendererBlitsIntoTheLetterboxWithThePicturesColour) {
    display::FakeWindow window(kVideoArea);
    std::unique_ptr<VideoRenderer, void (*)(VideoRenderer*)> r(RendererCreate(), RendererDestroy);
    std::vector<uint8_t> planes(1280 * 720 * 3 / 2, 128);
    SourcePicture pic{0, 1280, 720, {planes.data(), planes.data() + 1280 * 720, planes.data() + 1280 * 720 * 5 / 4}};
    pic.colour = display::YuvColour::bt709_full;
    pic.aspectWidth = 16, pic.aspectHeight = 9;
    ASSERT_EQ(RendererDraw(r.get(), &pic, &window), kRendererOk);
    // The same picture without a ratio, as before: the whole area.
    SourcePicture fill = pic;
    fill.colour = display::YuvColour::bt601_limited;
    fill.aspectWidth = fill.aspectHeight = 0;
    ASSERT_EQ(RendererDraw(r.get(), &fill, &window), kRendererOk);
    ASSERT_EQ(window.blits.size(), 2u);
    const display::FakeBlit& a = window.blits[0];
    EXPECT_EQ(a.dst.left, 0);
    EXPECT_EQ(a.dst.top, 75);
    EXPECT_EQ(a.dst.right, 806);
    EXPECT_EQ(a.dst.bottom, 528);
    EXPECT_EQ(a.src.right, 1280);
    EXPECT_EQ(a.src.bottom, 720);
    EXPECT_EQ(a.info.colour, display::YuvColour::bt709_full);
    const display::FakeBlit& b = window.blits[1];
    EXPECT_EQ(b.dst.bottom - b.dst.top, 604);
    EXPECT_EQ(b.dst.right - b.dst.left, 806);
    EXPECT_EQ(b.info.colour, display::YuvColour::bt601_limited);
    EXPECT_EQ(window.offscreens_created, 1);  // a new colour or shape needs no new surface
}

}  // namespace
