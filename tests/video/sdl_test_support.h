// Shared by the SDL tests: a display to draw into (SDL's dummy driver unless the
// environment names another), and pictures of colour bars in every source layout.
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/display.h"
#include "video/picture_format.h"

namespace video_test {

struct Rgb {
    int r, g, b;
};

// 100 % bars, left to right.
inline const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

inline uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// BT.601, studio range.
inline void rgb_to_yuv(const Rgb& c, uint8_t* y, uint8_t* u, uint8_t* v) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    *y = clamp8(16 + 65.481 * r + 128.553 * g + 24.966 * b);
    *u = clamp8(128 - 37.797 * r - 74.203 * g + 112.0 * b);
    *v = clamp8(128 + 112.0 * r - 93.786 * g - 18.214 * b);
}

// A picture of vertical bars in the layout of type, with packed rows as the renderer
// expects them. For a uniform picture pass bars = 1.
struct BarPicture {
    uint32_t type, w, h;
    std::vector<uint8_t> data;
    SourcePicture picture{};

    BarPicture(uint32_t type, uint32_t w, uint32_t h, const Rgb* colours, int bars)
        : type(type), w(w), h(h) {
        auto colour_at = [&](uint32_t x) { return colours[x * bars / w]; };
        const uint8_t* p0 = nullptr;
        const uint8_t* p1 = nullptr;
        const uint8_t* p2 = nullptr;
        switch (type) {
        case 0: case 1: case 5: {
            // Type 5's chroma is h/2 rows of w bytes (pairs), the planar types' two planes
            // of (w/2) x (h/2).
            data.assign(w * h + std::max(2 * (w / 2), w) * (h / 2), 0);
            uint8_t* Y = data.data();
            uint8_t* U = Y + w * h;
            uint8_t* V = U + (w / 2) * (h / 2);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    uint8_t yy, uu, vv;
                    rgb_to_yuv(colour_at(x), &yy, &uu, &vv);
                    Y[y * w + x] = yy;
                    if (y % 2 == 0 && x % 2 == 0 && y / 2 < h / 2 && x / 2 < w / 2) {
                        rgb_to_yuv(colour_at(x + 1 < w ? x + 1 : x), &yy, &uu, &vv);
                        if (type == 5) {
                            U[(y / 2) * w + x] = uu;  // interleaved U V, row step w
                            U[(y / 2) * w + x + 1] = vv;
                        } else {
                            U[(y / 2) * (w / 2) + x / 2] = uu;
                            V[(y / 2) * (w / 2) + x / 2] = vv;
                        }
                    }
                }
            p0 = Y, p1 = U, p2 = type == 5 ? nullptr : V;
            break;
        }
        case 2: case 3: case 4: {
            data.assign(2 * w * h, 0);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x += 2) {
                    uint8_t y0, y1, u, v, du, dv;
                    rgb_to_yuv(colour_at(x), &y0, &u, &v);
                    rgb_to_yuv(colour_at(x + 1 < w ? x + 1 : x), &y1, &du, &dv);
                    uint8_t* q = &data[(y * w + x) * 2];
                    const uint8_t quad[3][4] = {{y0, u, y1, v}, {y0, v, y1, u}, {u, y0, v, y1}};
                    std::memcpy(q, quad[type - 2], x + 1 < w ? 4 : 2);
                }
            p0 = data.data();
            break;
        }
        case 8: case 9: {
            data.assign(2 * w * h, 0);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    const Rgb c = colour_at(x);
                    const uint32_t s = type == 8 ? (c.r >> 3) | (c.g >> 3) << 5 | (c.b >> 3) << 10
                                                 : (c.r >> 3) | (c.g >> 2) << 5 | (c.b >> 3) << 11;
                    data[(y * w + x) * 2] = uint8_t(s);
                    data[(y * w + x) * 2 + 1] = uint8_t(s >> 8);
                }
            p0 = data.data();
            break;
        }
        case 7: case 10: case 11: case 12: {
            const uint32_t n = type == 7 ? 1 : type == 10 ? 3 : 4;
            data.assign(n * w * h, 0);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    const Rgb c = colour_at(x);
                    uint8_t* q = &data[(y * w + x) * n];
                    if (type == 7) { q[0] = uint8_t(c.g); continue; }
                    // Types 10 and 11 carry blue first; 12 carries red first.
                    q[0] = uint8_t(type == 12 ? c.r : c.b);
                    q[1] = uint8_t(c.g);
                    q[2] = uint8_t(type == 12 ? c.b : c.r);
                    if (n == 4) q[3] = 0xFF;
                }
            p0 = data.data();
            break;
        }
        default:
            break;
        }
        picture = SourcePicture{type, w, h, {p0, p1, p2}};
    }
};

// Makes SDL use its dummy video driver unless SDL_VIDEODRIVER is set, and opens a window
// of the display layer with SDL's software renderer (or its default one); null when
// there is no display (the caller skips with display::StandaloneWindow::error()).
inline std::unique_ptr<display::StandaloneWindow> open_window(int w, int h, bool software = true) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    return display::StandaloneWindow::create(w, h, software);
}

inline std::string renderer_name(SDL_Renderer* r) {
    SDL_RendererInfo info;
    return SDL_GetRendererInfo(r, &info) == 0 ? info.name : "?";
}

}  // namespace video_test
