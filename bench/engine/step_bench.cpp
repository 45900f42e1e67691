// bench_step RECORDING.av...: step latency through the real engine, decoder and
// pipeline, from the step command to the picture handed to the renderer (an invisible
// display): median and worst of 200 forward and of 200 backward steps for each
// recording; then playback at 16x without a sound output: wall time against the
// recording's duration / 16, how evenly the pictures were shown, and the CPU used.
// Recordings: tools/fixtures/make_recording.sh OUT.av 1280 720 20 25 50 (key frames
// every 2 s; 100 for every 4 s).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/player_context.h"
#include "media/pipeline.h"
#include "media/player_state.h"
#include "platform/display/display.h"
#include "platform/display/null_display.h"
#include "platform/sys/sys.h"
#include "video/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- what is measured ----
std::atomic<int64_t> g_presented_ns{0};
std::atomic<uint64_t> g_presented_ts{0};
std::atomic<int> g_presents{0};
std::vector<int64_t>* g_present_times = nullptr;  // main thread reads it only after the run

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void on_present(void*, const uint8_t*, int, int, uint64_t ts) {
    const int64_t t = now_ns();
    g_presented_ns.store(t);
    g_presented_ts.store(ts);
    g_presents.fetch_add(1);
    if (g_present_times) g_present_times->push_back(t);
}

struct Figures {
    double median_ms = 0, worst_ms = 0;
    int done = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    f.done = static_cast<int>(v.size());
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.median_ms = v[v.size() / 2];
    f.worst_ms = v.back();
    return f;
}

bool wait_until(const std::function<bool()>& pred, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end) return false;
        sys::sleep_ms(1);
    }
    return true;
}

bool open(const std::string& path) {
    std::snprintf(g_szFileNameA, sizeof g_szFileNameA, "%s", path.c_str());
    g_bStopped = 0;
    if (MediaOpen() != 1) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    return true;
}

void close() {
    AVDestroy(g_pEngine);
    g_pEngine = nullptr;
}

// 200 steps in one direction from a picture shown paused at from_ms.
Figures steps(int direction, uint64_t from_ms) {
    PlayerContext* ctx = g_pEngine;
    if (AVSeekExact(ctx, from_ms * 1000, 1) != 1) {
        std::fprintf(stderr, "the exact seek to %llu ms was refused\n", static_cast<unsigned long long>(from_ms));
        return {};
    }
    if (!wait_until([&] { return ctx->state.load() == kPlayerPaused && ctx->seek_target.load() == 0; }, 5000)) {
        std::fprintf(stderr, "the exact seek to %llu ms did not come to rest paused: state %d, target %llu\n",
                     static_cast<unsigned long long>(from_ms), ctx->state.load(),
                     static_cast<unsigned long long>(ctx->seek_target.load()));
        return {};
    }
    std::vector<double> ms;
    for (int i = 0; i < 200; i++) {
        const int before = g_presents.load();
        const int64_t t0 = now_ns();
        const int r = AVStep(ctx, direction);
        if (r != 1 || g_presents.load() == before) {
            std::fprintf(stderr, "step %d (%+d) gave %d, %s (stopped %d, state %d)\n", i, direction, r,
                         g_presents.load() == before ? "nothing shown" : "shown", g_bStopped.load(),
                         ctx->state.load());
            break;
        }
        ms.push_back((g_presented_ns.load() - t0) / 1e6);
    }
    return figures(ms);
}

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_step RECORDING.av...\n");
        return 2;
    }
    reset_player_state();
    display::NullWindow window(1280, 720);
    PlayerNotifyRecorder notices;  // the posts go nowhere else
    VideoRenderer* renderer = RendererCreate();
    g_pRenderer = renderer;
    g_hVideoWnd = &window;
    g_hPlayerWnd = &window;
    MediaObserver o;
    o.onPresent = on_present;
    MediaSetObserver(&o);
    int failures = 0;
    for (int a = 1; a < argc; a++) {
        const std::string path = argv[a];
        // The steps start once this recording's first picture has been shown: a seek
        // taken before the reader met the media-information frame would leave the
        // pictures without a size.
        g_presents = 0;
        if (!open(path)) return 1;
        if (!wait_until([] { return g_presents.load() > 0; }, 5000)) return 1;
        const uint64_t duration_ms = g_nDurationUs / 1000;
        const Figures fwd = steps(+1, duration_ms / 4);
        const Figures back = steps(-1, duration_ms * 3 / 4);
        std::printf("%s: forward step  median %.2f ms, worst %.2f ms over %d steps (goal <= 10 ms)\n",
                    path.c_str(), fwd.median_ms, fwd.worst_ms, fwd.done);
        std::printf("%s: backward step median %.2f ms, worst %.2f ms over %d steps (goals <= 15 ms, <= 80 ms)\n",
                    path.c_str(), back.median_ms, back.worst_ms, back.done);
        failures += fwd.done != 200 || back.done != 200;
        close();

        // 16x without a sound output: the pipeline paces the sound at 16 blocks per 20 ms.
        std::vector<int64_t> times;
        times.reserve(20000);
        g_dPlaySpeed = 16.0;
        g_presents = 0;
        if (!open(path)) return 1;
        AVSetSpeed(g_pEngine, 16, 1);
        g_present_times = &times;  // from here on only the presentation thread appends
        const double cpu0 = cpu_s();
        const int64_t t0 = now_ns();
        wait_until([] { return g_bStopped.load() != 0; }, 60000);
        const double wall_s = (now_ns() - t0) / 1e9;
        const double cpu = cpu_s() - cpu0;
        g_present_times = nullptr;
        close();
        g_dPlaySpeed = 1.0;
        double widest_ms = 0;
        for (size_t k = 1; k < times.size(); k++) widest_ms = std::max(widest_ms, (times[k] - times[k - 1]) / 1e6);
        const double expected_s = duration_ms / 1000.0 / 16;
        std::printf("%s: 16x: %.3f s for %.3f s expected (%+.1f %%), %zu pictures shown, widest gap %.1f ms, "
                    "CPU %.2f s (%.0f %% of one core)\n",
                    path.c_str(), wall_s, expected_s, (wall_s / expected_s - 1) * 100, times.size(), widest_ms, cpu,
                    cpu / wall_s * 100);
    }
    MediaSetObserver(nullptr);
    g_pRenderer = nullptr;
    RendererDestroy(renderer);
    return failures ? 1 : 0;
}
