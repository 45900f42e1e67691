// The window backend lends its window to the display layer through the backend interface
// alone: the video output it reports takes pictures, and the event filter it is given turns
// the display layer's hand-over into a video event. The fake has no output.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/display/display.h"
#include "platform/window/fake_backend.h"
#include "platform/window/sdl_backend.h"
#include "tests/video/sdl_test_support.h"
#include "video/renderer.h"

namespace {

using video_test::BarPicture;
using video_test::Rgb;

// Takes every waiting event; how many of them were video events.
int drain_video_events(win::Backend& backend) {
    int video = 0;
    win::InputEvent ev;
    while (backend.next_event(&ev, 0)) video += ev.kind == win::InputEvent::kVideo;
    return video;
}

TEST(WindowVideoOutput, PicturesReachTheWindowThroughTheBackendInterface) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);  // the window's own surface
    {
        std::unique_ptr<win::Backend> backend = std::make_unique<win::SdlBackend>();
        win::VideoOutput out;
        EXPECT_FALSE(backend->video_output(&out)) << "no output before the window is open";
        if (!backend->open(320, 200, "t")) GTEST_SKIP() << "skipped: SDL's offscreen video driver is not available";
        ASSERT_TRUE(backend->video_output(&out));
        ASSERT_NE(out.window, nullptr);
        ASSERT_TRUE(out.on_surface);
        EXPECT_EQ(out.renderer, nullptr);

        display::VideoTarget* target = display::video_target_create_on_surface(out.window, {0, 0, 320, 200});
        ASSERT_NE(target, nullptr);
        backend->set_event_filter([target](const SDL_Event& e) { return display::video_target_handle_event(target, e); });
        drain_video_events(*backend);

        VideoRenderer* renderer = RendererCreate();
        ASSERT_NE(renderer, nullptr);
        const Rgb red[1] = {{255, 0, 0}};
        BarPicture pic(kPixelI420ToYV12, 64, 48, red, 1);
        ASSERT_EQ(RendererDraw(renderer, &pic.picture, display::video_target_window(target)), 0);
        EXPECT_EQ(drain_video_events(*backend), 1);
        ASSERT_TRUE(display::video_target_has_picture(target));

        display::video_target_draw(target);
        SDL_Surface* surf = SDL_GetWindowSurface(out.window);
        ASSERT_NE(surf, nullptr);
        uint32_t px = 0;
        SDL_ConvertPixels(1, 1, surf->format->format,
                          static_cast<uint8_t*>(surf->pixels) + 100 * surf->pitch + 160 * surf->format->BytesPerPixel,
                          surf->pitch, SDL_PIXELFORMAT_RGB888, &px, 4);
        EXPECT_NEAR(int(px >> 16 & 0xFF), 255, 3);
        EXPECT_NEAR(int(px >> 8 & 0xFF), 0, 3);
        EXPECT_NEAR(int(px & 0xFF), 0, 3);

        // Without the filter a hand-over is just another event.
        backend->set_event_filter(nullptr);
        ASSERT_EQ(RendererDraw(renderer, &pic.picture, display::video_target_window(target)), 0);
        EXPECT_EQ(drain_video_events(*backend), 0);

        RendererDestroy(renderer);
        display::video_target_destroy(target);
        backend->close();
    }
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_VIDEODRIVER");
}

// A backend without a screen lends nothing, so the window runs without video.
TEST(WindowVideoOutput, TheFakeHasNoOutput) {
    win::FakeBackend fake;
    win::Backend& backend = fake;
    ASSERT_TRUE(backend.open(320, 200, "t"));
    win::VideoOutput out;
    EXPECT_FALSE(backend.video_output(&out));
}

}  // namespace
