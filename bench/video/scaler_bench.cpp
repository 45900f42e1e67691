// Cost of the picture scaler on the software drawing path: one I420 picture converted and
// scaled into a 806 x 604 XRGB8888 surface, at 1280 x 720 -> 806 x 453 (16:9 letterboxed)
// and 704 x 576 -> 806 x 604, per processor level the machine has; and, in the same run,
// SDL's own software path for the same work (SDL_UpdateYUVTexture of an IYUV texture and
// SDL_RenderCopy onto a software renderer of that surface). Medians of the runs, ms per
// picture; the ratio is ours over SDL's.
//
//   video_scaler_bench [runs=15] [pictures_per_run=100]
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/display/picture_scaler.h"
#include "platform/sys/cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Fn>
double median_ms_per_op(int runs, int ops, Fn fn) {
    for (int i = 0; i < ops / 4 + 1; i++) fn(i);  // caches and lazy set-up outside the timing
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
        const auto a = Clock::now();
        for (int i = 0; i < ops; i++) fn(i);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count() / ops);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Case {
    int sw, sh, dw, dh;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int ops = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    constexpr int kSurfaceW = 806, kSurfaceH = 604;
    const Case cases[] = {{1280, 720, 806, 453}, {704, 576, 806, 604}};
    const int best = sys::detect_cpu_level();
    struct Level {
        int value;
        const char* name;
    };
    const Level levels[] = {{0, "portable"}, {4, "sse2"}, {6, "avx2"}};

    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, kSurfaceW, kSurfaceH, 32, SDL_PIXELFORMAT_RGB888);
    SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (!renderer) {
        std::fprintf(stderr, "video_scaler_bench: no SDL software renderer: %s\n", SDL_GetError());
        return 1;
    }
    std::printf("picture scaler, ms per picture (median of %d runs of %d pictures); best level %d\n", runs, ops, best);
    for (const Case& c : cases) {
        const size_t luma = size_t(c.sw) * c.sh;
        std::vector<uint8_t> frame(luma * 3 / 2);
        for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t((i % c.sw) + (i / c.sw) * 3 + (i * 2654435761u >> 28));
        const uint8_t* planes[3] = {frame.data(), frame.data() + luma, frame.data() + luma + luma / 4};
        const int strides[3] = {c.sw, c.sw / 2, c.sw / 2};
        const int top = (kSurfaceH - c.dh) / 2;
        uint8_t* dst = static_cast<uint8_t*>(surface->pixels) + ptrdiff_t(top) * surface->pitch;

        SDL_Texture* tex = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, c.sw, c.sh);
        if (!tex) {
            std::fprintf(stderr, "video_scaler_bench: no IYUV texture: %s\n", SDL_GetError());
            return 1;
        }
        const SDL_Rect area{0, top, c.dw, c.dh};
        const double sdl = median_ms_per_op(runs, ops, [&](int) {
            SDL_UpdateYUVTexture(tex, nullptr, planes[0], strides[0], planes[1], strides[1], planes[2], strides[2]);
            SDL_RenderCopy(renderer, tex, nullptr, &area);
        });
        SDL_DestroyTexture(tex);
        std::printf("%dx%d -> %dx%d: SDL software %.3f ms\n", c.sw, c.sh, c.dw, c.dh, sdl);
        for (const Level& l : levels) {
            if (l.value > best) {
                std::printf("  %-8s skipped: the machine's level is %d\n", l.name, best);
                continue;
            }
            PictureScaler s;
            if (!s.configure(c.sw, c.sh, c.dw, c.dh, ScalerPixels::kXrgb8888, display::YuvColour::bt601_limited, l.value)) {
                std::fprintf(stderr, "video_scaler_bench: configure failed\n");
                return 1;
            }
            const double ms = median_ms_per_op(runs, ops, [&](int) { s.run(planes, strides, dst, surface->pitch); });
            std::printf("  %-8s %.3f ms  ratio to SDL %.2f\n", l.name, ms, ms / sdl);
        }
    }
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
    return 0;
}
