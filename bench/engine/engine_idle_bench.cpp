// bench_engine_idle [--quick]: the CPU time the process spends per second while an open
// recording is paused, and while it is stopped, with callbacks that cost nothing.
// Medians of 3 runs; the goal is at most 1 ms per second in both.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

enum class Idle { kPaused, kStopped };

// Opens the recording, lets it play for a moment, pauses or stops it, waits until the
// rings have settled, then returns the CPU time per second over `seconds`, in ms.
double idle_cpu_ms_per_s(const std::string& path, Idle idle, double seconds) {
    host::Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    if (!ctx) return -1;
    host::wait_for([&] { return h.count(host::Event::kDisplay) > 3; });
    AVControl(ctx, idle == Idle::kPaused ? 2 : 3);
    sys::sleep_ms(500);  // the decode threads fill what they can, then wait
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    sys::sleep_ms(static_cast<uint32_t>(seconds * 1000));
    const double cpu = cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    AVDestroy(ctx);
    return cpu * 1000 / wall;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && !std::strcmp(argv[1], "--quick");
    const double secs = quick ? 1 : 3;
    fixture::TempDir dir;
    const std::string path = dir.file("idle.av");
    if (!host::recording({.frames = 1500}).save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    for (Idle idle : {Idle::kPaused, Idle::kStopped}) {
        std::vector<double> runs;
        for (int r = 0; r < 3; r++) runs.push_back(idle_cpu_ms_per_s(path, idle, secs));
        std::printf("CPU while %s with a file open: median %.3f ms/s of 3 runs of %.0f s (%.3f, %.3f, %.3f; goal 1 ms/s: %.2fx)\n",
                    idle == Idle::kPaused ? "paused " : "stopped", median(runs), secs, runs[0], runs[1], runs[2],
                    median(runs) / 1.0);
    }
    return 0;
}
