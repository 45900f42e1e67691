// The real backend on SDL's offscreen video driver: posts from another thread arrive in
// order, lParam keeps its sign, and the window's picture reaches the renderer.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/window/sdl_backend.h"

using namespace win;

// Runs the SDL backend without a display and checks its results by reading pixels back from the
// window's surface. The first test goes through a System and a Dialog: another thread posts
// messages, the main thread pumps them, and a forced paint must end up in the window. The second
// calls the backend directly and follows one window through four presents, each relying on the
// pixels the one before it left. The driver variables have to be set before a window is opened,
// since SDL reads them when its video starts.
TEST(SdlBackend, PostsArriveInOrderWithTheirValues) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    {
        System sys(std::make_unique<SdlBackend>());
        struct Sink : Dialog {
            std::vector<std::pair<WPARAM, LPARAM>> got;
            LRESULT WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override {
                if (msg == WM_USER + 9) got.push_back({wp, lp});
                return Dialog::WindowProc(msg, wp, lp);
            }
            LRESULT DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override {
                // Fills the client area with one known colour, so that a single pixel read back
                // later proves the paint arrived.
                if (msg == WM_PAINT) {
                    BeginPaint().fill(GetClientRect(), rgb(10, 20, 30));
                    return 0;
                }
                return Dialog::DefWindowProc(msg, wp, lp);
            }
        } dlg;
        if (!dlg.Create(sys, 320, 200)) GTEST_SKIP() << "skipped: SDL's offscreen video driver is not available";
        // The values are chosen to show damage: 500005 does not fit in 16 bits, and i - 250 runs
        // from -250 to 249, so a lost sign or a truncated value fails the comparison.
        std::thread t([&] {
            for (int i = 0; i < 500; i++) EXPECT_TRUE(post_message(&dlg, WM_USER + 9, WPARAM(500005), LPARAM(i - 250)));
        });
        t.join();
        // The thread has already been joined, so all 500 posts were made before the first pump
        // here. The limit of 100 rounds turns a lost message into a failed assertion instead of a
        // hang.
        for (int i = 0; i < 100 && dlg.got.size() < 500; i++) sys.pump();
        ASSERT_EQ(dlg.got.size(), 500u);
        for (int i = 0; i < 500; i++) {
            EXPECT_EQ(dlg.got[size_t(i)].first, 500005u);
            EXPECT_EQ(dlg.got[size_t(i)].second, i - 250);
        }
        auto* b = dynamic_cast<SdlBackend*>(&sys.backend());
        ASSERT_NE(b, nullptr);
        // A software renderer asked for by name means the window's own surface.
        ASSERT_TRUE(b->draws_on_surface());
        ASSERT_EQ(b->renderer(), nullptr);
        sys.paint_now();
        SDL_Surface* surf = SDL_GetWindowSurface(b->sdl_window());
        ASSERT_NE(surf, nullptr);
        // Reads one pixel in whatever format the window surface has and converts it to 0xRRGGBB,
        // so that it compares directly with rgb(). The mask drops the unused top byte.
        auto at = [&](int x, int y) {
            uint32_t px = 0;
            SDL_ConvertPixels(1, 1, surf->format->format,
                              static_cast<uint8_t*>(surf->pixels) + y * surf->pitch + x * surf->format->BytesPerPixel,
                              surf->pitch, SDL_PIXELFORMAT_RGB888, &px, 4);
            return px & 0xFFFFFF;
        };
        EXPECT_EQ(at(5, 5), rgb(10, 20, 30));
        dlg.DestroyWindow();
    }
    // Unset only after the block, when the dialog and the System have been destroyed.
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_VIDEODRIVER");
}

TEST(SdlBackend, OnTheWindowSurfaceAPictureRewritesOnlyTheVideoArea) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    {
        SdlBackend b;
        if (!b.open(320, 200, "t")) GTEST_SKIP() << "skipped: SDL's offscreen video driver is not available";
        ASSERT_TRUE(b.draws_on_surface());  // no GL behind an offscreen window
        SDL_Surface* surf = SDL_GetWindowSurface(b.sdl_window());
        ASSERT_NE(surf, nullptr);
        auto at = [&](int x, int y) {
            uint32_t px = 0;
            SDL_ConvertPixels(1, 1, surf->format->format,
                              static_cast<uint8_t*>(surf->pixels) + y * surf->pitch + x * surf->format->BytesPerPixel,
                              surf->pitch, SDL_PIXELFORMAT_RGB888, &px, 4);
            return px & 0xFFFFFF;
        };
        Surface skin;
        skin.create(320, 200);
        skin.fill({0, 0, 320, 200}, rgb(200, 100, 50));
        // Edges are left, top, right, bottom. The probes follow from them: (10, 10) is outside the
        // video, (120, 60) is in the video only, and (150, 100) is in the overlay.
        const Rect video{100, 50, 200, 150}, overlay{140, 90, 160, 110};
        int painted = 0;
        // Paints solid blue and counts its calls, so a test can tell a redrawn picture from one
        // that was left alone.
        const VideoPainter paint = [&](void* s, const Rect& r) {
            painted++;
            SDL_Rect sr{r.left, r.top, r.width(), r.height()};
            SDL_FillRect(static_cast<SDL_Surface*>(s), &sr, SDL_MapRGB(surf->format, 0, 0, 255));
        };
        b.present(skin, {}, true, true, video, {overlay}, paint);  // the first: everything
        EXPECT_EQ(painted, 1);
        EXPECT_EQ(at(10, 10), rgb(200, 100, 50));
        EXPECT_EQ(at(120, 60), rgb(0, 0, 255));
        EXPECT_EQ(at(150, 100), rgb(200, 100, 50));  // a control over the video stays on top

        // What a picture costs: the skin outside the video area is not written again.
        skin.fill({0, 0, 320, 200}, rgb(1, 2, 3));
        b.present(skin, {}, true, true, video, {overlay}, paint);
        EXPECT_EQ(painted, 2);
        // Still the first skin colour: the dirty rectangle was empty, so nothing outside the video
        // was copied.
        EXPECT_EQ(at(10, 10), rgb(200, 100, 50));
        EXPECT_EQ(at(150, 100), rgb(1, 2, 3));

        // A label changing beside the video leaves the picture alone.
        b.present(skin, {0, 0, 20, 20}, true, false, video, {overlay}, paint);
        EXPECT_EQ(painted, 2);
        EXPECT_EQ(at(10, 10), rgb(1, 2, 3));
        // (30, 30) lies outside the 20 x 20 dirty rectangle, so it keeps the colour of the first
        // present.
        EXPECT_EQ(at(30, 30), rgb(200, 100, 50));

        // The video goes away: the picture beneath it comes back.
        b.present(skin, {}, false, false, video, {overlay}, paint);
        EXPECT_EQ(painted, 2);
        EXPECT_EQ(at(120, 60), rgb(1, 2, 3));
        b.close();
    }
    unsetenv("SDL_VIDEODRIVER");
}
