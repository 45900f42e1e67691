// The player window's whole path for one picture (hand-over, convert, scale, present) in
// milliseconds, at 1280 x 720 and 704 x 576 into the 806 x 604 video area of a shown
// 1080 x 706 window, driven the way the window drives the display layer:
//
//   surface      no SDL_Renderer: RendererDraw, the hand-over event taken by the target,
//                video_target_draw (one-pass conversion and scaling into the window
//                surface), SDL_UpdateWindowSurfaceRects of the video area only
//   texture      an SDL_Renderer: RendererDraw, the hand-over, the skin texture copied
//                whole, video_target_draw (YUV texture stretched), SDL_RenderPresent
//   SDL's own    for scale, no Pelmar code: SDL_UpdateYUVTexture + SDL_RenderCopy into
//                the video area + SDL_RenderPresent
//
// "texture" and "SDL's own" run on SDL's software renderer and on the accelerated one
// when SDL has it; the GL renderer's GL_RENDERER string is printed, since an emulated one
// (llvmpipe under Xvfb) says nothing about a GPU. SDL's software renderer keeps SDL's
// default for the window surface behind it (on X11 that can be a GL texture), as a peer
// drawing through it gets. Each figure: median over runs of the
// wall time per picture, and the process's CPU time per picture beside it (the X
// server's share is outside both processes' figures but inside the wall time, which
// waits for the push to finish).
//
//   video_window_path_bench [--runs 9] [--pictures 100]     (needs DISPLAY, e.g. Xvfb)
// Each path runs in a child process of its own (the same program with --only).
#include <SDL.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/display/display.h"
#include "video/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowW = 1080, kWindowH = 706;
constexpr display::Rect kVideoArea{137, 35, 943, 639};  // 806 x 604
bool g_quit = false;  // SIGTERM or a closed window: every measurement stops
constexpr int kFrames = 4;  // pictures cycled through, so no draw sees the last one's pixels

double cpu_now_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Figure {
    double wall_ms = 0, cpu_ms = 0;
    bool ok = false;
};

// runs x pictures calls of step(i); the first run is a warm-up and is not counted.
Figure measure(int runs, int pictures, const std::function<bool(int)>& step) {
    std::vector<double> wall, cpu;
    for (int r = 0; r <= runs; r++) {
        const auto t0 = Clock::now();
        const double c0 = cpu_now_s();
        for (int i = 0; i < pictures; i++)
            if (g_quit || !step(i)) return {};
        const double c1 = cpu_now_s();
        if (r == 0) continue;
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / pictures);
        cpu.push_back((c1 - c0) * 1e3 / pictures);
    }
    return {median(wall), median(cpu), true};
}

// Decoded-looking I420 pictures: smooth gradients that move from picture to picture.
struct Pictures {
    int w, h;
    std::vector<std::vector<uint8_t>> y, u, v;
    Pictures(int w_, int h_) : w(w_), h(h_), y(kFrames), u(kFrames), v(kFrames) {
        for (int f = 0; f < kFrames; f++) {
            y[f].resize(size_t(w) * h);
            u[f].resize(size_t(w / 2) * (h / 2));
            v[f].resize(size_t(w / 2) * (h / 2));
            for (int r = 0; r < h; r++)
                for (int c = 0; c < w; c++)
                    y[f][size_t(r) * w + c] = uint8_t(16 + ((c + r / 2 + f * 37) * 219 / (w + h)) % 220);
            for (int r = 0; r < h / 2; r++)
                for (int c = 0; c < w / 2; c++) {
                    u[f][size_t(r) * (w / 2) + c] = uint8_t(64 + (c * 3 + f * 11) % 128);
                    v[f][size_t(r) * (w / 2) + c] = uint8_t(64 + (r * 5 + f * 7) % 128);
                }
        }
    }
    SourcePicture source(int i) const {
        const int f = i % kFrames;
        return SourcePicture{0, uint32_t(w), uint32_t(h), {y[f].data(), u[f].data(), v[f].data()}};
    }
};

// Takes the hand-over events the renderer posted, as the window's event loop does.
void take_events(display::VideoTarget* target) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) g_quit = true;
        display::video_target_handle_event(target, e);
    }
}

SDL_Window* make_window() {
    return SDL_CreateWindow("Pelmar bench", 0, 0, kWindowW, kWindowH, SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
}

// split: medians per picture of RendererDraw (the presenting thread's copy), of taking
// the hand-over and converting and scaling into the surface, and of the push, in ms.
Figure pelmar_on_surface(const Pictures& p, int runs, int pictures, std::array<double, 3>* split) {
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_OVERRIDE);
    SDL_Window* win = make_window();
    if (!win || !SDL_GetWindowSurface(win)) {
        if (win) SDL_DestroyWindow(win);
        return {};
    }
    // The skin, once: what the window writes when it is first shown.
    SDL_Surface* surf = SDL_GetWindowSurface(win);
    SDL_FillRect(surf, nullptr, SDL_MapRGB(surf->format, 40, 44, 52));
    SDL_UpdateWindowSurface(win);
    display::VideoTarget* target = display::video_target_create_on_surface(win, kVideoArea);
    VideoRenderer* renderer = RendererCreate();
    const SDL_Rect push{kVideoArea.left, kVideoArea.top, kVideoArea.width(), kVideoArea.height()};
    std::vector<std::array<double, 3>> steps;
    Figure f = measure(runs, pictures, [&](int i) {
        const SourcePicture pic = p.source(i);
        const auto t0 = Clock::now();
        if (RendererDraw(renderer, &pic, display::video_target_window(target)) != kRendererOk) return false;
        const auto t1 = Clock::now();
        take_events(target);
        display::video_target_draw(target);
        const auto t2 = Clock::now();
        const bool ok = SDL_UpdateWindowSurfaceRects(win, &push, 1) == 0;
        const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        steps.push_back({ms(t0, t1), ms(t1, t2), ms(t2, Clock::now())});
        return ok;
    });
    RendererDestroy(renderer);
    display::video_target_destroy(target);
    SDL_DestroyWindow(win);
    SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    if (f.ok) {
        std::sort(steps.begin(), steps.end());
        const auto med = [&](int k) {
            std::vector<double> v;
            for (const auto& s : steps) v.push_back(s[k]);
            return median(v);
        };
        *split = {med(0), med(1), med(2)};
    }
    return f;
}

struct RendererWindow {
    SDL_Window* win = nullptr;
    SDL_Renderer* r = nullptr;
    std::string name, gl_renderer;
    explicit RendererWindow(bool software) {
        win = make_window();
        if (!win) return;
        r = SDL_CreateRenderer(win, -1, software ? SDL_RENDERER_SOFTWARE : SDL_RENDERER_ACCELERATED);
        if (!r) return;
        SDL_RendererInfo info;
        if (SDL_GetRendererInfo(r, &info) == 0 && info.name) name = info.name;
        if (name.rfind("opengl", 0) == 0) {
            using GetString = const unsigned char* (*)(unsigned int);
            auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
            const unsigned char* s = get ? get(0x1F01u) : nullptr;  // GL_RENDERER
            if (s) gl_renderer = reinterpret_cast<const char*>(s);
        }
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
    }
    ~RendererWindow() {
        if (r) SDL_DestroyRenderer(r);
        if (win) SDL_DestroyWindow(win);
    }
    // A software renderer asked for as accelerated is no accelerated one.
    bool usable(bool software) const { return r && (software || name != "software"); }
};

// The window's drawing through a renderer: the skin texture (updated only where it
// changed, so not per picture) is copied whole, then the video on top.
Figure pelmar_on_texture(const Pictures& p, bool software, int runs, int pictures, std::string* label) {
    RendererWindow rw(software);
    if (!rw.usable(software)) return {};
    *label = rw.name + (rw.gl_renderer.empty() ? "" : " (" + rw.gl_renderer + ")");
    SDL_Texture* skin = SDL_CreateTexture(rw.r, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kWindowW, kWindowH);
    if (!skin) return {};
    std::vector<uint32_t> skin_px(size_t(kWindowW) * kWindowH, 0x00282C34u);
    SDL_UpdateTexture(skin, nullptr, skin_px.data(), kWindowW * 4);
    display::VideoTarget* target = display::video_target_create(rw.r, kVideoArea);
    VideoRenderer* renderer = RendererCreate();
    Figure f = measure(runs, pictures, [&](int i) {
        const SourcePicture pic = p.source(i);
        if (RendererDraw(renderer, &pic, display::video_target_window(target)) != kRendererOk) return false;
        take_events(target);
        SDL_RenderCopy(rw.r, skin, nullptr, nullptr);
        display::video_target_draw(target);
        SDL_RenderPresent(rw.r);
        return true;
    });
    RendererDestroy(renderer);
    display::video_target_destroy(target);
    SDL_DestroyTexture(skin);
    return f;
}

Figure sdl_own(const Pictures& p, bool software, int runs, int pictures, std::string* label) {
    RendererWindow rw(software);
    if (!rw.usable(software)) return {};
    *label = rw.name + (rw.gl_renderer.empty() ? "" : " (" + rw.gl_renderer + ")");
    SDL_Texture* tex = SDL_CreateTexture(rw.r, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, p.w, p.h);
    if (!tex) return {};
    const SDL_Rect dst{kVideoArea.left, kVideoArea.top, kVideoArea.width(), kVideoArea.height()};
    Figure f = measure(runs, pictures, [&](int i) {
        const int k = i % kFrames;
        if (SDL_UpdateYUVTexture(tex, nullptr, p.y[k].data(), p.w, p.u[k].data(), p.w / 2, p.v[k].data(), p.w / 2) != 0)
            return false;
        SDL_Event e;
        while (SDL_PollEvent(&e)) g_quit = g_quit || e.type == SDL_QUIT;
        SDL_RenderCopy(rw.r, tex, nullptr, &dst);
        SDL_RenderPresent(rw.r);
        return true;
    });
    SDL_DestroyTexture(tex);
    return f;
}

void row(const std::string& size, const char* path, const std::string& renderer, const Figure& f,
         const Figure& base) {
    if (!f.ok) {
        std::printf("%-9s %-22s %-42s %s\n", size.c_str(), path, renderer.c_str(), "not available");
        return;
    }
    std::printf("%-9s %-22s %-42s %8.3f %8.3f", size.c_str(), path, renderer.c_str(), f.wall_ms, f.cpu_ms);
    if (base.ok && base.wall_ms > 0 && base.cpu_ms > 0)
        std::printf("   %5.2f  %5.2f", f.wall_ms / base.wall_ms, f.cpu_ms / base.cpu_ms);
    std::printf("\n");
}

// One path in a process of its own: a GL context that SDL made for an earlier path
// (and its rasteriser threads) would otherwise be charged to the next one. Prints
// "wall cpu split0 split1 split2 label" or "none".
int run_one(const std::string& path, int w, int h, bool software, int runs, int pictures) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "video_window_path_bench: no SDL video: %s\n", SDL_GetError());
        return 1;
    }
    const Pictures p(w, h);
    std::string label = "none (window surface)";
    std::array<double, 3> split{};
    Figure f;
    if (path == "surface") f = pelmar_on_surface(p, runs, pictures, &split);
    else if (path == "texture") f = pelmar_on_texture(p, software, runs, pictures, &label);
    else f = sdl_own(p, software, runs, pictures, &label);
    if (f.ok)
        std::printf("%.4f %.4f %.4f %.4f %.4f %s\n", f.wall_ms, f.cpu_ms, split[0], split[1], split[2],
                    label.c_str());
    else std::printf("none\n");
    SDL_Quit();
    return 0;
}

struct Child {
    Figure f;
    std::array<double, 3> split{};
    std::string label;
};

Child spawn_one(const char* self, const std::string& path, int w, int h, bool software, int runs, int pictures) {
    const std::string cmd = std::string("'") + self + "' --only " + path + " --size " + std::to_string(w) + "x" +
                            std::to_string(h) + (software ? " --software" : " --accelerated") + " --runs " +
                            std::to_string(runs) + " --pictures " + std::to_string(pictures);
    Child c;
    FILE* in = popen(cmd.c_str(), "r");
    if (!in) return c;
    char line[512] = {};
    if (std::fgets(line, sizeof line, in)) {
        int used = 0;
        if (std::sscanf(line, "%lf %lf %lf %lf %lf %n", &c.f.wall_ms, &c.f.cpu_ms, &c.split[0], &c.split[1],
                        &c.split[2], &used) == 5) {
            c.f.ok = true;
            c.label = line + used;
            while (!c.label.empty() && (c.label.back() == '\n' || c.label.back() == ' ')) c.label.pop_back();
        }
    }
    pclose(in);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9, pictures = 100, w = 0, h = 0;
    std::string only;  // the child's one path: surface, texture or sdl
    bool software = true;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pictures" && i + 1 < argc) pictures = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--size" && i + 1 < argc && std::sscanf(argv[++i], "%dx%d", &w, &h) == 2) {
        } else if (a == "--software" || a == "--accelerated") software = a == "--software";
        else {
            std::printf("usage: video_window_path_bench [--runs N] [--pictures P]   (needs an X display)\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (!only.empty()) {
        if (w < 2 || h < 2 || w % 2 || h % 2) return 2;
        return run_one(only, w, h, software, runs, pictures);
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "video_window_path_bench: no DISPLAY (run under Xvfb)\n");
        return 1;
    }
    std::printf("window %dx%d, video area %dx%d, each path in a process of its own; median of %d runs of %d "
                "pictures\n",
                kWindowW, kWindowH, kVideoArea.width(), kVideoArea.height(), runs, pictures);
    std::printf("%-9s %-22s %-42s %8s %8s   %s\n", "picture", "path", "SDL renderer", "ms/pic", "cpu ms",
                "ratio to SDL's own (wall, cpu)");
    int failed = 0;
    for (const auto& [pw, ph] : {std::pair{1280, 720}, std::pair{704, 576}}) {
        const std::string size = std::to_string(pw) + "x" + std::to_string(ph);
        for (const bool soft : {true, false}) {
            const Child own = spawn_one(argv[0], "sdl", pw, ph, soft, runs, pictures);
            if (soft) {
                const Child surf = spawn_one(argv[0], "surface", pw, ph, soft, runs, pictures);
                failed += !surf.f.ok;
                row(size, "pelmar surface", "none (window surface)", surf.f, own.f);
                if (surf.f.ok)
                    std::printf("%-9s   of which: hand-over %.3f, convert+scale %.3f, push %.3f ms\n", "",
                                surf.split[0], surf.split[1], surf.split[2]);
            }
            const Child tex = spawn_one(argv[0], "texture", pw, ph, soft, runs, pictures);
            failed += soft && (!tex.f.ok || !own.f.ok);
            const char* none = soft ? "software" : "accelerated";
            row(size, "pelmar texture", tex.f.ok ? tex.label : none, tex.f, own.f);
            row(size, "SDL's own YUV texture", own.f.ok ? own.label : none, own.f, own.f);
        }
    }
    return failed ? 1 : 0;
}
