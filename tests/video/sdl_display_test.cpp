// The renderer over the SDL display layer for real: pictures drawn into a window of
// the layer come back through SDL_RenderReadPixels with the right colours at the right
// places. Runs on SDL's dummy video driver (no X server needed) unless SDL_VIDEODRIVER
// names another; skips when SDL video cannot be had.
//
// Tolerance: each channel within 12 of the bar's colour at the centre of each bar
// (YUV to RGB in SDL's integer BT.601 conversion and 5-bit channels both stay well
// inside that); edges are not sampled because linear filtering blends them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/display.h"
#include "platform/display/fake_display.h"
#include "platform/sys/sys.h"
#include "tests/video/sdl_test_support.h"
#include "video/renderer.h"

namespace {

using video_test::BarPicture;
using video_test::kBars;
using video_test::Rgb;

constexpr int kTolerance = 12;

struct RendererDeleter {
    void operator()(VideoRenderer* r) const { RendererDestroy(r); }
};
using RendererPtr = std::unique_ptr<VideoRenderer, RendererDeleter>;

// How the window shows pictures: SDL's software renderer; its default (accelerated)
// one, which exists only where there is a GL display (e.g. SDL_VIDEODRIVER=x11 under
// xvfb-run), without which those cases skip; or the window's own surface without a
// renderer, where I420 pictures go through the picture scaler.
enum class Path { kSoftware, kDefault, kSurface };

class SdlVideo : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        win_ = GetParam() == Path::kSurface ? display::StandaloneWindow::create_on_surface(320, 240)
                                            : video_test::open_window(320, 240, GetParam() == Path::kSoftware);
        if (!win_) GTEST_SKIP() << "no SDL display: " << display::StandaloneWindow::error();
        const std::string name = win_->renderer() ? video_test::renderer_name(win_->renderer()) : "window surface";
        if (GetParam() == Path::kDefault && name == "software")
            GTEST_SKIP() << "no accelerated SDL renderer on this display";
        std::printf("SDL renderer: %s\n", name.c_str());
        renderer_.reset(RendererCreate());
        ASSERT_TRUE(renderer_);
    }
    void TearDown() override {
        renderer_.reset();  // before the target it draws into
        win_.reset();
    }

    // Pumps the window's events until a picture was uploaded (at most about 2 s).
    bool wait_upload() {
        for (int i = 0; i < 100; i++)
            if (win_->pump(20) > 0) return true;
        return false;
    }

    std::vector<uint32_t> read(int w, int h) {
        std::vector<uint32_t> px(size_t(w) * h);
        EXPECT_TRUE(win_->read_pixels(px.data(), w, h)) << SDL_GetError();
        return px;
    }

    // Checks the centre of each of `bars` bars on three rows.
    void expect_bars(const std::vector<uint32_t>& px, int w, int h, const Rgb* colours, int bars,
                     int tolerance = kTolerance) {
        for (int i = 0; i < bars; i++)
            for (int row : {h / 4, h / 2, 3 * h / 4}) {
                const int x = (2 * i + 1) * w / (2 * bars);
                const uint32_t p = px[size_t(row) * w + x];
                const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                EXPECT_NEAR(r, colours[i].r, tolerance) << "bar " << i << " at " << x << "," << row;
                EXPECT_NEAR(g, colours[i].g, tolerance) << "bar " << i << " at " << x << "," << row;
                EXPECT_NEAR(b, colours[i].b, tolerance) << "bar " << i << " at " << x << "," << row;
            }
    }

    void show(const BarPicture& pic) {
        ASSERT_EQ(RendererDraw(renderer_.get(), &pic.picture, win_->handle()), 0);
        ASSERT_TRUE(wait_upload());
    }

    std::unique_ptr<display::StandaloneWindow> win_;
    RendererPtr renderer_;
};

TEST_P(SdlVideo, ColourBarsOfEveryTypeAtTwoWindowSizes) {
    // Type 0 is the player's own path; the rest are every layout SDL's renderer offers.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u, 12u}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        BarPicture pic(type, 160, 120, kBars, 8);
        win_->resize(320, 240);
        show(pic);
        expect_bars(read(320, 240), 320, 240, kBars, 8);

        // Stretched to another size, unevenly; the next picture fills the new area.
        win_->resize(200, 300);
        show(pic);
        expect_bars(read(200, 300), 200, 300, kBars, 8);
    }
}

TEST_P(SdlVideo, OddSizedPictureFillsTheArea) {
    const Rgb halves[2] = {{255, 0, 0}, {0, 0, 255}};
    BarPicture pic(0, 175, 143, halves, 2);
    show(pic);
    expect_bars(read(320, 240), 320, 240, halves, 2);
}

TEST_P(SdlVideo, OddSizedPictureHasNoColourFringe) {
    // The last chroma column and row of an odd-sized picture have no samples of their
    // own; the picture's edge must still show its colour.
    const Rgb red = {255, 0, 0}, magenta = {255, 0, 255};
    for (uint32_t type : {0u, 1u, 5u})
        for (const Rgb& c : {red, magenta}) {
            SCOPED_TRACE(testing::Message() << "type " << type);
            BarPicture pic(type, 35, 27, &c, 1);
            show(pic);
            const std::vector<uint32_t> px = read(320, 240);
            for (int x : {1, 160, 318})
                for (int y : {1, 120, 238}) {
                    const uint32_t p = px[size_t(y) * 320 + x];
                    EXPECT_NEAR(int(p >> 16 & 0xFF), c.r, kTolerance) << x << "," << y;
                    EXPECT_NEAR(int(p >> 8 & 0xFF), c.g, kTolerance) << x << "," << y;
                    EXPECT_NEAR(int(p & 0xFF), c.b, kTolerance) << x << "," << y;
                }
        }
}

TEST_P(SdlVideo, EachMatrixAndRangeShowsTheSameColoursInTheirLetterbox) {
    // The bars written in each of the four YUV codings of the same colours, as a 16:9
    // picture in a 4:3 window: the colours come out alike, with black bars above and
    // below. Full-range BT.709 is the coding SDL has no conversion for.
    struct Coding { display::YuvColour colour; bool bt709, full; };
    const Coding codings[] = {{display::YuvColour::bt601_limited, false, false},
                              {display::YuvColour::bt709_limited, true, false},
                              {display::YuvColour::bt601_full, false, true},
                              {display::YuvColour::bt709_full, true, true}};
    // 75 % bars: full 100 % ones would clip alike in every coding and hide a wrong range.
    const Rgb bars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                         {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {48, 48, 48}};
    for (uint32_t type : {0u, 5u, 2u})
        for (const Coding& c : codings) {
            SCOPED_TRACE(testing::Message() << "type " << type << " coding " << int(c.colour));
            BarPicture pic(type, 160, 90, bars, 8);
            // Rewrite every sample from its BT.601 limited-range value into this coding.
            const double kr = c.bt709 ? 0.2126 : 0.299, kb = c.bt709 ? 0.0722 : 0.114;
            const size_t luma = type == 2 ? 0 : 160 * 90;
            for (uint32_t x = 0; x < 160; x++) {
                const Rgb rgb = bars[x * 8 / 160];
                const double r = rgb.r / 255.0, g = rgb.g / 255.0, b = rgb.b / 255.0;
                const double y = kr * r + (1 - kr - kb) * g + kb * b;
                const double pb = (b - y) / (2 * (1 - kb)), pr = (r - y) / (2 * (1 - kr));
                const uint8_t Y = video_test::clamp8(c.full ? 255 * y : 16 + 219 * y);
                const uint8_t U = video_test::clamp8(128 + (c.full ? 255 : 224) * pb);
                const uint8_t V = video_test::clamp8(128 + (c.full ? 255 : 224) * pr);
                for (uint32_t row = 0; row < 90; row++) {
                    if (type == 2) {  // Y U Y V
                        pic.data[(row * 160 + x) * 2] = Y;
                        pic.data[(row * 160 + x) * 2 + 1] = x % 2 ? V : U;
                        continue;
                    }
                    pic.data[row * 160 + x] = Y;
                    if (row % 2 || x % 2) continue;
                    if (type == 5) {
                        pic.data[luma + (row / 2) * 160 + x] = U;
                        pic.data[luma + (row / 2) * 160 + x + 1] = V;
                    } else {
                        pic.data[luma + (row / 2) * 80 + x / 2] = U;
                        pic.data[luma + 80 * 45 + (row / 2) * 80 + x / 2] = V;
                    }
                }
            }
            pic.picture.colour = c.colour;
            pic.picture.aspectWidth = 16;
            pic.picture.aspectHeight = 9;
            show(pic);
            const std::vector<uint32_t> px = read(320, 240);
            // 320 x 180 in the middle: rows 30 to 209.
            for (int y : {2, 27, 212, 237})
                for (int x : {5, 160, 315}) EXPECT_EQ(px[size_t(y) * 320 + x] & 0xFFFFFF, 0u) << x << "," << y;
            std::vector<uint32_t> inner(px.begin() + 30 * 320, px.begin() + 210 * 320);
            expect_bars(inner, 320, 180, bars, 8, 6);
        }
}

TEST_P(SdlVideo, PaletteSurfaceIsNotGivenAndIsNotRetried) {
    BarPicture pic(7, 64, 48, kBars, 8);
    EXPECT_EQ(RendererDraw(renderer_.get(), &pic.picture, win_->handle()), kRendererFailed);
    EXPECT_EQ(renderer_->display_object, nullptr);
    EXPECT_EQ(RendererDraw(renderer_.get(), &pic.picture, win_->handle()), kRendererFailed);
    EXPECT_EQ(win_->pump(0), 0);
}

TEST_P(SdlVideo, OversizedPictureGetsNoSurface) {
    for (const auto& [w, h] : {std::pair{9000u, 16u}, {16u, 9000u}, {8192u, 8192u}}) {
        SourcePicture pic{0, w, h, {nullptr, nullptr, nullptr}};
        EXPECT_EQ(RendererDraw(renderer_.get(), &pic, win_->handle()), kRendererFailed) << w;
        EXPECT_EQ(renderer_->display_object, nullptr);
    }
}

TEST_P(SdlVideo, RenderResetLosesTheSurfacesOnce) {
    const Rgb red = {255, 0, 0}, green = {0, 255, 0}, blue = {0, 0, 255};
    BarPicture a(0, 64, 48, &red, 1), b(0, 64, 48, &green, 1), c(0, 64, 48, &blue, 1);
    show(a);

    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_RENDER_DEVICE_RESET;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    win_->pump(20);
    expect_bars(read(320, 240), 320, 240, &red, 1);  // the last picture stays on screen

    // The draw after the reset finds the surfaces lost: 0, restored, b dropped.
    EXPECT_EQ(RendererDraw(renderer_.get(), &b.picture, win_->handle()), 0);
    EXPECT_EQ(win_->pump(50), 0);
    expect_bars(read(320, 240), 320, 240, &red, 1);

    show(c);
    expect_bars(read(320, 240), 320, 240, &blue, 1);
}

uint64_t g_test_clock_us = 0;
uint64_t test_clock(void*) { return g_test_clock_us; }

TEST_P(SdlVideo, LostHandOverEventIsPostedAgain) {
    // Someone else's event handling flushed the hand-over: pictures must not stop.
    const Rgb red = {255, 0, 0}, blue = {0, 0, 255};
    BarPicture a(0, 64, 48, &red, 1), b(0, 64, 48, &blue, 1);
    g_test_clock_us = 1000000;
    sys::set_tick_source(test_clock, nullptr);
    ASSERT_EQ(RendererDraw(renderer_.get(), &a.picture, win_->handle()), 0);
    SDL_FlushEvent(display::video_handover_event_type());
    ASSERT_EQ(RendererDraw(renderer_.get(), &b.picture, win_->handle()), 0);
    const int soon = win_->pump(0);  // the first event is still taken as pending
    g_test_clock_us += 300000;
    ASSERT_EQ(RendererDraw(renderer_.get(), &b.picture, win_->handle()), 0);
    const int later = win_->pump(20);
    sys::set_tick_source(nullptr, nullptr);
    EXPECT_EQ(soon, 0);
    EXPECT_EQ(later, 1);
    expect_bars(read(320, 240), 320, 240, &blue, 1);
}

TEST_P(SdlVideo, ClearForgetsThePicture) {
    const Rgb white = {255, 255, 255}, black = {0, 0, 0};
    BarPicture a(0, 64, 48, &white, 1);
    show(a);
    EXPECT_TRUE(display::video_target_has_picture(win_->target()));
    display::video_target_clear(win_->target());
    EXPECT_FALSE(display::video_target_has_picture(win_->target()));
    expect_bars(read(320, 240), 320, 240, &black, 1);
}

TEST_P(SdlVideo, DrawIntoAnAreaOfTheWindow) {
    // The player's layout scaled down: pictures go into the area only.
    const Rgb white = {255, 255, 255};
    display::video_target_set_area(win_->target(), display::Rect{40, 30, 120, 90});
    BarPicture a(0, 64, 48, &white, 1);
    show(a);
    std::vector<uint32_t> px = read(320, 240);
    auto at = [&](int x, int y) { return px[size_t(y) * 320 + x] & 0xFFFFFF; };
    EXPECT_EQ(at(80, 60), 0xFFFFFFu);
    EXPECT_EQ(at(41, 31), 0xFFFFFFu);
    EXPECT_EQ(at(118, 88), 0xFFFFFFu);
    EXPECT_EQ(at(39, 60), 0u);
    EXPECT_EQ(at(121, 60), 0u);
    EXPECT_EQ(at(80, 29), 0u);
    EXPECT_EQ(at(80, 91), 0u);
}

// The surface's buffers change places at every blit and upload; the kept picture is
// read back from the one it was written into, before and after the window thread took
// it, and after the window drew other pictures (which save it first).
TEST_P(SdlVideo, KeptPictureReadsBackExactlyWhileTheBuffersTurn) {
    const Rgb red = {255, 0, 0}, blue = {0, 0, 255};
    BarPicture kept(0, 64, 48, kBars, 8), other(0, 64, 48, &blue, 1), last(0, 64, 48, &red, 1);
    std::vector<uint8_t> want(kept.data.begin(), kept.data.begin() + 64 * 48 * 3 / 2);
    std::vector<uint8_t> got(want.size());
    bool is_kept = false;
    ASSERT_EQ(RendererDrawKept(renderer_.get(), &kept.picture, win_->handle(), 1, &is_kept), 0);
    ASSERT_TRUE(is_kept);
    ASSERT_TRUE(RendererReadBack(renderer_.get(), 1, got.data(), 64, 48));
    EXPECT_EQ(got, want) << "before the upload";
    ASSERT_TRUE(wait_upload());
    ASSERT_TRUE(RendererReadBack(renderer_.get(), 1, got.data(), 64, 48));
    EXPECT_EQ(got, want) << "after the upload";
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(RendererDraw(renderer_.get(), &other.picture, win_->handle()), 0);
        wait_upload();
    }
    std::fill(got.begin(), got.end(), 0);
    ASSERT_TRUE(RendererReadBack(renderer_.get(), 1, got.data(), 64, 48));
    EXPECT_EQ(got, want) << "after other pictures";
    // A newer kept picture: read back through the surface again.
    ASSERT_EQ(RendererDrawKept(renderer_.get(), &last.picture, win_->handle(), 2, &is_kept), 0);
    ASSERT_TRUE(wait_upload());
    ASSERT_TRUE(RendererReadBack(renderer_.get(), 2, got.data(), 64, 48));
    EXPECT_EQ(got, std::vector<uint8_t>(last.data.begin(), last.data.begin() + got.size()));
    EXPECT_FALSE(RendererReadBack(renderer_.get(), 1, got.data(), 64, 48));
}

INSTANTIATE_TEST_SUITE_P(Renderers, SdlVideo, testing::Values(Path::kSoftware, Path::kDefault, Path::kSurface),
                         [](const testing::TestParamInfo<Path>& i) {
                             return std::string(i.param == Path::kSoftware ? "Software"
                                                : i.param == Path::kDefault ? "Default" : "Surface");
                         });

TEST_P(SdlVideo, DisplayObjectsRefuseWhatTheyCannotDo) {
    display::Window* w = win_->handle();
    std::unique_ptr<display::Display> d;
    ASSERT_EQ(w->create_display(&d), display::kOk);
    display::FakeWindow stranger;
    EXPECT_EQ(d->set_cooperative_level(&stranger), display::kErrInvalidArg);
    EXPECT_EQ(d->set_cooperative_level(w), display::kOk);

    // Formats: what SDL textures can hold, and nothing else.
    struct Format {
        uint32_t pf_flags, fourcc, bits, r, g, b;
        display::Result want;
    };
    const Format formats[] = {
        {display::DDPF_FOURCC | display::DDPF_YUV, display::kFourccYV12, 8, 0, 0, 0, display::kOk},
        {display::DDPF_FOURCC | display::DDPF_YUV, display::make_fourcc('Y', 'V', '2', '4'), 8, 0, 0, 0,
         display::kErrUnsupportedFormat},
        {display::DDPF_RGB | display::DDPF_PALETTEINDEXED8, 0, 8, 0, 0, 0, display::kErrUnsupportedFormat},
        {display::DDPF_RGB, 0, 16, 0x7C00, 0x03E0, 0x001F, display::kOk},
        {display::DDPF_RGB, 0, 16, 0x001F, 0x07E0, 0xF800, display::kErrUnsupportedFormat},
        {display::DDPF_RGB, 0, 24, 0, 0, 0, display::kErrUnsupportedFormat},
        {display::DDPF_RGB, 0, 32, 0x0000FF, 0x00FF00, 0xFF0000, display::kOk},
        {0, 0, 32, 0, 0, 0, display::kErrUnsupportedFormat},
    };
    for (const Format& f : formats) {
        display::DDSURFACEDESC2 desc;
        build_surface_desc(0, 64, 48, &desc);
        desc.ddpfPixelFormat.dwFlags = f.pf_flags;
        desc.ddpfPixelFormat.dwFourCC = f.fourcc;
        desc.ddpfPixelFormat.dwRGBBitCount = f.bits;
        desc.ddpfPixelFormat.dwRBitMask = f.r;
        desc.ddpfPixelFormat.dwGBitMask = f.g;
        desc.ddpfPixelFormat.dwBBitMask = f.b;
        std::unique_ptr<display::Surface> s;
        EXPECT_EQ(d->create_offscreen_surface(desc, &s), f.want) << std::hex << f.fourcc << " " << f.bits;
        EXPECT_EQ(s != nullptr, f.want == display::kOk);
    }

    display::DDSURFACEDESC2 desc;
    build_surface_desc(0, 64, 48, &desc);
    std::unique_ptr<display::Surface> primary, off, off2;
    ASSERT_EQ(d->create_primary_surface(&primary), display::kOk);
    ASSERT_EQ(d->create_offscreen_surface(desc, &off), display::kOk);
    display::LockedSurface l;
    EXPECT_EQ(primary->lock(&l), display::kErrInvalidArg);
    EXPECT_EQ(off->unlock(), display::kErrNotLocked);
    ASSERT_EQ(off->lock(&l), display::kOk);
    EXPECT_EQ(l.width, 64u);
    EXPECT_EQ(l.height, 48u);
    EXPECT_GE(l.pitch, 64);
    EXPECT_EQ(l.pitch % 2, 0);
    EXPECT_EQ(off->lock(&l), display::kErrAlreadyLocked);
    const display::Rect r{0, 0, 64, 48};
    EXPECT_EQ(primary->blt(r, off.get(), r), display::kErrInvalidArg);  // still locked
    EXPECT_EQ(off->unlock(), display::kOk);
    EXPECT_EQ(off->blt(r, primary.get(), r), display::kErrInvalidArg);  // wrong way round
    EXPECT_EQ(primary->blt(r, nullptr, r), display::kErrInvalidArg);
    EXPECT_EQ(primary->blt(r, off.get(), r), display::kOk);
    desc.dwWidth = 0;
    EXPECT_EQ(d->create_offscreen_surface(desc, &off2), display::kErrInvalidArg);
}

TEST(SdlVideoTarget, RejectsWhatItCannotUse) {
    EXPECT_EQ(display::video_target_create(nullptr, display::Rect{0, 0, 10, 10}), nullptr);
    // The window-thread calls tolerate a null target.
    display::video_target_draw(nullptr);
    display::video_target_clear(nullptr);
    EXPECT_FALSE(display::video_target_upload(nullptr));
    EXPECT_FALSE(display::video_target_has_picture(nullptr));
}

}  // namespace
