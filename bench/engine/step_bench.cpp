// bench_step RECORDING.av...: step latency through the real engine, decoder and
// pipeline, from the step command to the picture handed to the renderer (an invisible
// display): median and worst of 200 forward and of 200 backward steps for each
// recording, once at a key-repeat rate (a step every 40 ms, the time a held key leaves
// between steps, in which the engine may work ahead) and once back to back, and 30 back
// steps at that rate from 200 ms after a pause from 1 s of playing; then playback at
// 16x without a sound output: wall time against the recording's duration / 16, how
// evenly the pictures were shown, and the CPU used. With the
// recording's OUT.manifest and OUT.md5 beside it (tools/fixtures/make_recording.sh),
// every stepped picture is checked against the reference decode (back to back, that it
// is the next one: hashing it would give the engine time between steps).
// Recordings: tools/fixtures/make_recording.sh OUT.av 1280 720 20 25 50 (key frames
// every 2 s; 100 for every 4 s).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h264_stream/md5.h"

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

// The picture last presented, copied for the main thread to check after the step.
std::vector<uint8_t> g_last_picture;  // written by the presentation thread inside a step only

void on_present(void*, const uint8_t* i420, int w, int h, uint64_t ts) {
    const int64_t t = now_ns();
    g_presented_ns.store(t);
    g_presented_ts.store(ts);
    if (!g_present_times) g_last_picture.assign(i420, i420 + size_t(w) * h * 3 / 2);  // taken after the time
    g_presents.fetch_add(1);
    if (g_present_times) g_present_times->push_back(t);
}

// The reference: each picture's video timestamp and the MD5 of its decode.
struct Reference {
    std::map<uint64_t, std::string> md5_by_ts;
    std::vector<uint64_t> order;  // timestamps in picture order
    bool load(const std::string& av_path) {
        const std::string base = av_path.substr(0, av_path.size() - 3);
        std::ifstream man(base + ".manifest"), md5(base + ".md5");
        if (!man || !md5) return false;
        std::vector<std::string> sums;
        for (std::string l; std::getline(md5, l);)
            if (!l.empty()) sums.push_back(l.substr(0, 32));
        std::vector<std::pair<long, uint64_t>> pictures;
        for (std::string l; std::getline(man, l);) {
            if (l.empty() || l[0] == '#') continue;
            std::istringstream f(l);
            long offset, size, kind, data, picture;
            uint64_t vts;
            if (f >> offset >> size >> kind >> data >> picture >> vts && kind == 0 && picture >= 0)
                pictures.emplace_back(picture, vts);
        }
        for (const auto& [k, ts] : pictures) {
            if (k >= static_cast<long>(sums.size())) return false;
            md5_by_ts[ts] = sums[size_t(k)];
            order.push_back(ts);
        }
        return !order.empty();
    }
};

struct Figures {
    double median_ms = 0, worst_ms = 0;
    double worst_call_ms = 0;  // the step call's own return, which may come after the picture
    double first_ms = 0;
    int done = 0;
};

Figures figures(std::vector<double> v, double worst_call_ms) {
    Figures f;
    f.worst_call_ms = worst_call_ms;
    f.done = static_cast<int>(v.size());
    if (v.empty()) return f;
    f.first_ms = v.front();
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

// count steps in one direction from the picture shown paused, one every interval_ms
// (0: back to back). Each must show the picture next to the one before, as the
// reference decodes it (at a key-repeat rate; back to back only the next picture).
Figures step_run(int direction, int count, int interval_ms, const Reference* ref, int* wrong) {
    PlayerContext* ctx = g_pEngine;
    uint64_t shown = g_presented_ts.load();
    std::vector<double> ms;
    double worst_call_ms = 0;
    auto next_at = Clock::now();
    for (int i = 0; i < count; i++) {
        if (interval_ms > 0) {
            next_at += std::chrono::milliseconds(interval_ms);
            std::this_thread::sleep_until(next_at);
        }
        const int before = g_presents.load();
        const int64_t t0 = now_ns();
        const int r = AVStep(ctx, direction);
        worst_call_ms = std::max(worst_call_ms, (now_ns() - t0) / 1e6);
        if (r != 1 || g_presents.load() == before) {
            std::fprintf(stderr, "step %d (%+d) gave %d, %s (stopped %d, state %d)\n", i, direction, r,
                         g_presents.load() == before ? "nothing shown" : "shown", g_bStopped.load(),
                         ctx->state.load());
            break;
        }
        ms.push_back((g_presented_ns.load() - t0) / 1e6);
        const uint64_t ts = g_presented_ts.load();
        if (ref) {
            auto at = std::lower_bound(ref->order.begin(), ref->order.end(), shown);
            const bool known = at != ref->order.end() && *at == shown;
            const uint64_t want = !known ? 0
                                  : direction > 0 ? (at + 1 != ref->order.end() ? at[1] : 0)
                                                  : (at != ref->order.begin() ? at[-1] : 0);
            // Back to back, hashing the picture would leave the engine time between steps:
            // only its place is checked then.
            bool same = true;
            if (interval_ms > 0) {
                h264::Md5 m;
                m.update(g_last_picture.data(), g_last_picture.size());
                const auto sum = ref->md5_by_ts.find(ts);
                same = sum != ref->md5_by_ts.end() && sum->second == m.hex();
            }
            if (ts != want || !same) {
                if (*wrong < 5)
                    std::fprintf(stderr, "step %d (%+d) from %llu showed %llu, %s\n", i, direction,
                                 static_cast<unsigned long long>(shown), static_cast<unsigned long long>(ts),
                                 ts != want ? "not the next picture" : "not as the reference decodes it");
                ++*wrong;
            }
        }
        shown = ts;
    }
    return figures(ms, worst_call_ms);
}

// 200 steps from a picture shown paused at from_ms by an exact seek.
Figures steps(int direction, uint64_t from_ms, int interval_ms, const Reference* ref, int* wrong) {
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
    return step_run(direction, 200, interval_ms, ref, wrong);
}

// As a person steps back after pausing playback: play for 1 s from from_ms, pause, and
// 200 ms later 30 back steps at the key-repeat rate.
Figures back_after_pause(uint64_t from_ms, const Reference* ref, int* wrong) {
    PlayerContext* ctx = g_pEngine;
    // Without a sound output the pipeline paces the sound from its first block on: after
    // the steps it would take blocks at once until it caught up, and play to the end.
    g_bPacingStarted = 0;
    if (AVSeek(ctx, from_ms * 1000) != 1 || AVControl(ctx, 1) != 1) {
        std::fprintf(stderr, "the seek to %llu ms to play from was refused\n", static_cast<unsigned long long>(from_ms));
        return {};
    }
    if (!wait_until([&] { return ctx->state.load() == kPlayerPlaying && ctx->seek_target.load() == 0; }, 5000)) {
        std::fprintf(stderr, "the seek to %llu ms did not come to play\n", static_cast<unsigned long long>(from_ms));
        return {};
    }
    sys::sleep_ms(1000);
    AVControl(ctx, 2);
    sys::sleep_ms(200);
    return step_run(-1, 30, 40, ref, wrong);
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
        Reference reference;
        const Reference* ref = reference.load(path) ? &reference : nullptr;
        if (!ref) std::printf("%s: no OUT.manifest and OUT.md5 beside it: pictures not checked\n", path.c_str());
        int wrong = 0;
        for (int interval_ms : {40, 0}) {
            const Figures fwd = steps(+1, duration_ms / 4, interval_ms, ref, &wrong);
            const Figures back = steps(-1, duration_ms * 3 / 4, interval_ms, ref, &wrong);
            char cadence[32];
            if (interval_ms > 0)
                std::snprintf(cadence, sizeof cadence, "one per %d ms", interval_ms);
            else
                std::snprintf(cadence, sizeof cadence, "back to back");
            std::printf("%s: %s: forward step  median %.2f ms, worst %.2f ms over %d steps (goal <= 10 ms); "
                        "longest call %.2f ms\n",
                        path.c_str(), cadence, fwd.median_ms, fwd.worst_ms, fwd.done, fwd.worst_call_ms);
            std::printf("%s: %s: backward step median %.2f ms, worst %.2f ms over %d steps (goals <= 15 ms, <= 80 ms); "
                        "longest call %.2f ms\n",
                        path.c_str(), cadence, back.median_ms, back.worst_ms, back.done, back.worst_call_ms);
            failures += fwd.done != 200 || back.done != 200;
        }
        {
            const Figures first = back_after_pause(duration_ms / 2, ref, &wrong);
            std::printf("%s: paused from playing, 200 ms later one per 40 ms: backward step median %.2f ms, "
                        "first %.2f ms, worst %.2f ms over %d steps; longest call %.2f ms\n",
                        path.c_str(), first.median_ms, first.first_ms, first.worst_ms, first.done,
                        first.worst_call_ms);
            failures += first.done != 30;
        }
        if (ref) std::printf("%s: stepped pictures not as the reference decodes them: %d\n", path.c_str(), wrong);
        failures += wrong != 0;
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
