// Cost of showing a 1280 x 720 type-0 picture: one RendererDraw on the presenting thread
// (lock, copy into the YV12 surface, unlock, hand-over to the window thread), against a
// plain memcpy of the same 1.38 MB; and the window thread's share (upload into the
// texture and a redraw) on SDL's software renderer. Medians of 15 runs.
//
//   video_draw_bench [runs=15] [draws_per_run=200] [software|default]
// (default: SDL's default renderer, e.g. OpenGL under SDL_VIDEODRIVER=x11 xvfb-run)
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/display/display.h"
#include "video/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Fn>
double median_us_per_op(int runs, int ops, Fn fn) {
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
        const auto a = Clock::now();
        for (int i = 0; i < ops; i++) fn(i);
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count() / ops);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int ops = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const bool software = !(argc > 3 && std::strcmp(argv[3], "default") == 0);
    const uint32_t w = 1280, h = 720;
    const size_t bytes = size_t(w) * h * 3 / 2;

    setenv("SDL_VIDEODRIVER", "dummy", 0);
    auto win = display::StandaloneWindow::create(806, 604, software);
    if (!win) {
        std::fprintf(stderr, "video_draw_bench: no SDL display: %s\n",
                     display::StandaloneWindow::error());
        return 1;
    }
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < bytes; i++) frame[i] = uint8_t(i * 13 + (i >> 11));
    const SourcePicture pic{0, w, h, {frame.data(), frame.data() + w * h,
                                      frame.data() + w * h + (w * h) / 4}};
    VideoRenderer* renderer = RendererCreate();
    if (!renderer || RendererDraw(renderer, &pic, win->handle()) != 0) {
        std::fprintf(stderr, "video_draw_bench: the first draw failed\n");
        return 1;
    }
    win->pump(10);

    std::vector<uint8_t> dst(bytes);
    unsigned sink = 0;  // read back so the copies are not optimised away
    const double copy_us = median_us_per_op(runs, ops, [&](int i) {
        std::memcpy(dst.data(), frame.data(), bytes);
        sink += dst[size_t(i) * 4099 % bytes];
    });
    int failures = 0;
    const double draw_us = median_us_per_op(runs, ops, [&](int) {
        failures += RendererDraw(renderer, &pic, win->handle()) != 0;
    });
    win->pump(10);
    const double window_us = median_us_per_op(runs, std::max(1, ops / 10), [&](int) {
        RendererDraw(renderer, &pic, win->handle());
        display::video_target_upload(win->target());
        win->redraw();
    });

    SDL_RendererInfo info;
    SDL_GetRendererInfo(win->renderer(), &info);
    std::printf("1280x720 type 0 into 806x604, SDL renderer %s, median of %d runs\n", info.name,
                runs);
    std::printf("  memcpy of %zu bytes          %8.1f us\n", bytes, copy_us);
    std::printf("  RendererDraw (present thread) %8.1f us   %.2fx memcpy   %.0f draws/s\n",
                draw_us, draw_us / copy_us, 1e6 / draw_us);
    std::printf("  draw + upload + redraw        %8.1f us   %.2fx draw\n", window_us,
                window_us / draw_us);
    if (failures) std::printf("  %d draws failed\n", failures);
    if (sink == 1) std::printf(" \n");
    RendererDestroy(renderer);
    return failures ? 1 : 0;
}
