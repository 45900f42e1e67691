// Draws from a presenting thread finish while the window thread is blocked (as it is
// inside the engine's stop and close), and the window thread then shows the newest.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/display/fake_display.h"
#include "platform/sys/sys.h"
#include "tests/video/sdl_test_support.h"
#include "video/renderer.h"

namespace {

using video_test::BarPicture;
using video_test::Rgb;

struct DrawJob {
    VideoRenderer* renderer = nullptr;
    display::WindowHandle window = nullptr;
    std::vector<BarPicture>* pictures = nullptr;
    int rounds = 1;
    std::atomic<int> ok{0};
    sys::Event done;
};

void draw_all(void* arg) {
    auto* job = static_cast<DrawJob*>(arg);
    for (int i = 0; i < job->rounds; i++)
        for (const BarPicture& p : *job->pictures)
            if (RendererDraw(job->renderer, &p.picture, job->window) == 0)
                job->ok.fetch_add(1, std::memory_order_relaxed);
    job->done.set();
}

TEST(SdlVideoThreads, DrawsFinishWhileTheWindowThreadBlocks) {
    auto win = video_test::open_window(160, 120);
    if (!win) GTEST_SKIP() << "no SDL display: " << display::StandaloneWindow::error();
    VideoRenderer* renderer = RendererCreate();
    ASSERT_NE(renderer, nullptr);

    std::vector<BarPicture> pictures;
    for (int i = 0; i < 60; i++) {
        const Rgb c = {i * 4, 255 - i * 4, i % 2 ? 255 : 0};
        pictures.emplace_back(0, 320, 240, &c, 1);
    }
    DrawJob job;
    job.renderer = renderer;
    job.window = win->handle();
    job.pictures = &pictures;
    sys::Thread presenter;
    ASSERT_TRUE(presenter.start(draw_all, &job));
    // The window thread takes no events until the draws are done.
    const bool finished = job.done.wait(20000);
    presenter.join();
    ASSERT_TRUE(finished) << "a draw waited for the blocked window thread";
    EXPECT_EQ(job.ok.load(), 60);

    // One hand-over for all of them, carrying the newest picture.
    EXPECT_EQ(win->pump(50), 1);
    std::vector<uint32_t> px(160 * 120);
    ASSERT_TRUE(win->read_pixels(px.data(), 160, 120));
    const uint32_t p = px[60 * 160 + 80];
    const Rgb last = {59 * 4, 255 - 59 * 4, 255};
    EXPECT_NEAR(int(p >> 16 & 0xFF), last.r, 12);
    EXPECT_NEAR(int(p >> 8 & 0xFF), last.g, 12);
    EXPECT_NEAR(int(p & 0xFF), last.b, 12);

    RendererDestroy(renderer);
}

TEST(SdlVideoThreads, WindowThreadUploadsWhileDrawsGoOn) {
    // Every picture is one flat colour, so a picture that was read while it was being
    // written would show two colours.
    auto win = video_test::open_window(64, 48);
    if (!win) GTEST_SKIP() << "no SDL display: " << display::StandaloneWindow::error();
    VideoRenderer* renderer = RendererCreate();
    ASSERT_NE(renderer, nullptr);
    std::vector<BarPicture> pictures;
    for (int i = 0; i < 2; i++) {
        const Rgb c = {i ? 255 : 0, i ? 0 : 255, 0};
        pictures.emplace_back(11, 640, 480, &c, 1);  // 32-bit: exact colours back
    }
    DrawJob job;
    job.renderer = renderer;
    job.window = win->handle();
    job.pictures = &pictures;
    job.rounds = 100;
    sys::Thread presenter;
    ASSERT_TRUE(presenter.start(draw_all, &job));
    int uploads = 0, torn = 0;
    std::vector<uint32_t> px(64 * 48);
    while (!job.done.try_take()) {
        uploads += win->pump(1);
        if (!win->read_pixels(px.data(), 64, 48)) continue;
        for (uint32_t p : px)
            if ((p & 0xFFFFFF) != (px[0] & 0xFFFFFF)) {
                torn++;
                break;
            }
    }
    presenter.join();
    uploads += win->pump(20);
    EXPECT_EQ(job.ok.load(), 200);
    EXPECT_GE(uploads, 1);
    std::printf("%d pictures uploaded while 200 were drawn\n", uploads);
    EXPECT_EQ(torn, 0);
    ASSERT_TRUE(win->read_pixels(px.data(), 64, 48));
    EXPECT_EQ(px[24 * 64 + 32] & 0xFFFFFF, 0xFF0000u);  // the last picture: red
    RendererDestroy(renderer);
}

// Two threads drawing into one renderer, as the presentation thread and the window
// thread do while paused: whole draws never interleave (the fake display is not
// thread-safe, so an interleaving shows up as a failed draw, unbalanced locks or,
// under the thread sanitizer, a race).
struct FakeDrawJob {
    VideoRenderer* renderer = nullptr;
    display::WindowHandle window = nullptr;
    uint32_t width = 0;
    std::atomic<int> failed{0};
};

void draw_fake(void* arg) {
    auto* job = static_cast<FakeDrawJob*>(arg);
    std::vector<uint8_t> planes(job->width * 48 * 2, 0x80);
    const SourcePicture pic{0, job->width, 48,
                            {planes.data(), planes.data() + job->width * 48,
                             planes.data() + job->width * 48 * 5 / 4}};
    for (int i = 0; i < 300; i++)
        if (RendererDraw(job->renderer, &pic, job->window) != 0)
            job->failed.fetch_add(1, std::memory_order_relaxed);
}

TEST(RendererThreads, ConcurrentDrawsAreSerialised) {
    display::FakeWindow win;
    VideoRenderer* renderer = RendererCreate();
    ASSERT_NE(renderer, nullptr);
    FakeDrawJob a, b;
    a.renderer = b.renderer = renderer;
    a.window = b.window = &win;
    a.width = 64;
    b.width = 80;  // alternating sizes make the draws set up again and again
    sys::Thread ta, tb;
    ASSERT_TRUE(ta.start(draw_fake, &a));
    ASSERT_TRUE(tb.start(draw_fake, &b));
    ta.join();
    tb.join();
    EXPECT_EQ(a.failed.load() + b.failed.load(), 0);
    EXPECT_EQ(win.locks, 600);
    EXPECT_EQ(win.unlocks, 600);
    EXPECT_EQ(win.blits.size(), 600u);
    EXPECT_EQ(win.objects_live(), 4);
    RendererDestroy(renderer);
    EXPECT_EQ(win.objects_live(), 0);
}

}  // namespace
