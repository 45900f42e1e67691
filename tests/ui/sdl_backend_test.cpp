// The real backend on SDL's offscreen video driver: posts from another thread arrive in
// order, lParam keeps its sign, and the window's picture reaches the renderer.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/window/sdl_backend.h"

using namespace win;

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
                if (msg == WM_PAINT) {
                    BeginPaint().fill(GetClientRect(), rgb(10, 20, 30));
                    return 0;
                }
                return Dialog::DefWindowProc(msg, wp, lp);
            }
        } dlg;
        if (!dlg.Create(sys, 320, 200)) GTEST_SKIP() << "skipped: SDL's offscreen video driver is not available";
        std::thread t([&] {
            for (int i = 0; i < 500; i++) EXPECT_TRUE(post_message(&dlg, WM_USER + 9, WPARAM(500005), LPARAM(i - 250)));
        });
        t.join();
        for (int i = 0; i < 100 && dlg.got.size() < 500; i++) sys.pump();
        ASSERT_EQ(dlg.got.size(), 500u);
        for (int i = 0; i < 500; i++) {
            EXPECT_EQ(dlg.got[size_t(i)].first, 500005u);
            EXPECT_EQ(dlg.got[size_t(i)].second, i - 250);
        }
        auto* b = dynamic_cast<SdlBackend*>(&sys.backend());
        ASSERT_NE(b, nullptr);
        uint32_t px = 0;
        SDL_Rect r{5, 5, 1, 1};
        sys.paint_now();
        // the software renderer keeps what was presented: read it back
        ASSERT_EQ(SDL_RenderReadPixels(b->renderer(), &r, SDL_PIXELFORMAT_RGB888, &px, 4), 0);
        EXPECT_EQ(px & 0xFFFFFF, rgb(10, 20, 30));
        dlg.DestroyWindow();
    }
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_VIDEODRIVER");
}
