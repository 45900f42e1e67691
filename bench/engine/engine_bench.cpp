// bench_engine [--quick]: index build for a 16 MiB dense and a 2 GiB sparse recording
// (warm cache), the CPU time the engine's threads spend per second of playback with
// callbacks that cost nothing, and the time from AVCreate to the first display.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/key_frame_index.h"
#include "engine/player_context.h"
#include "tests/engine/test_host.h"

namespace {

using fixture::Bytes;
using fixture::kBase;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Frames of a 640 x 480 recording at 25 fps: ~20 KB of video and two AMR sub-frames
// per frame, a key frame every 25.
void add_frames(avw::FrameBuilder& b, uint64_t first_ts, int first, int count) {
    for (int i = first; i < first + count; i++) {
        const uint64_t ts = first_ts + static_cast<uint64_t>(i) * 40000;
        const size_t len = i % 25 == 0 ? 60000 : 18000 + (i * 7919) % 4000;
        b.data(ts, ts, {fixture::amr(), fixture::amr()}, i % 25 == 0 ? fixture::key_payload(len) : fixture::delta_payload(len));
    }
}

std::string make_dense(const fixture::TempDir& dir) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    int i = 0;
    while (b.bytes().size() < av::kDenseLimitBytes - 200000) add_frames(b, kBase, i++, 1);
    const std::string path = dir.file("dense.av");
    b.save(path);
    return path;
}

// 2 GiB with a stretch of real frames around every 4 MiB sampling point and holes
// between, so sampling lands inside payloads and walks to the next key frame as in
// a full recording.
std::string make_sparse(const fixture::TempDir& dir) {
    const uint64_t size = 2048ull * 1024 * 1024;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    for (uint64_t point = 0, k = 0; point < size; point += av::kSparseStepBytes, k++) {
        avw::FrameBuilder b;
        if (k == 0) b.media_info(640, 480);
        // Frame numbers continue the recording's timeline: 4 MiB holds ~200 frames.
        add_frames(b, kBase, static_cast<int>(k * 200), 30);
        const uint64_t start = point == 0 ? 0 : point - 300000;
        pieces.push_back({start, b.bytes()});
    }
    const std::string path = dir.file("sparse.av");
    fixture::write_sparse(path, size, pieces);
    return path;
}

double index_build_ms(const std::string& path, int runs, av::KeyFrameIndex* out) {
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
        sys::ReadFile file;
        file.open(path.c_str());
        av::FileSource src(&file);
        av::KeyFrameIndex idx;
        idx.allocate();
        const auto t0 = Clock::now();
        av::build_key_frame_index(src, &idx);
        t.push_back(ms_since(t0));
        if (r == runs - 1) *out = std::move(idx);
    }
    return median(t);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Plays `seconds` of the recording in real time (sound paced at 20 ms a block) and
// returns the process CPU time per second of playback, in milliseconds.
double cpu_per_playback_second(const std::string& path, double seconds, bool paused) {
    host::Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    if (!ctx) return -1;
    if (paused) AVControl(ctx, 2);
    host::wait_for([&] { return paused || h.count(host::Event::kDisplay) > 0; });
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    sys::sleep_ms(static_cast<uint32_t>(seconds * 1000));
    const double cpu = cpu_seconds() - c0;
    const double wall = ms_since(t0) / 1000;
    AVDestroy(ctx);
    return cpu * 1000 / wall;
}

double first_display_ms(const std::string& path) {
    host::Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    const auto t0 = Clock::now();
    PlayerContext* ctx = AVCreate(&cb);
    if (!ctx) return -1;
    host::wait_for([&] { return h.count(host::Event::kDisplay) > 0; }, 10000);
    const double ms = ms_since(t0);
    AVDestroy(ctx);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && !std::strcmp(argv[1], "--quick");
    const int runs = quick ? 5 : 15;
    fixture::TempDir dir;
    std::printf("making recordings in a temp folder...\n");
    const std::string dense = make_dense(dir);
    const std::string sparse = make_sparse(dir);

    av::KeyFrameIndex di, si;
    index_build_ms(dense, 2, &di);  // warm the cache
    index_build_ms(sparse, 2, &si);
    const double dense_ms = index_build_ms(dense, runs, &di);
    const double sparse_ms = index_build_ms(sparse, runs, &si);
    std::printf("index build, dense 16 MiB (%u key frames):  median %.2f ms of %d runs (goal 20 ms: %.2fx)\n",
                di.count, dense_ms, runs, dense_ms / 20.0);
    std::printf("index build, sparse 2 GiB (%u entries):     median %.2f ms of %d runs (goal 20 ms: %.2fx)\n",
                si.count, sparse_ms, runs, sparse_ms / 20.0);

    std::vector<double> fd, fs;
    for (int r = 0; r < (quick ? 3 : 7); r++) {
        fd.push_back(first_display_ms(dense));
        fs.push_back(first_display_ms(sparse));
    }
    std::printf("AVCreate to first display, dense 16 MiB:   median %.2f ms\n", median(fd));
    std::printf("AVCreate to first display, sparse 2 GiB:   median %.2f ms\n", median(fs));

    const double secs = quick ? 3 : 10;
    const double playing = cpu_per_playback_second(dense, secs, false);
    const double paused = cpu_per_playback_second(dense, secs, true);
    std::printf("CPU per second of playback (engine threads, free callbacks): %.2f ms/s (%.3f%% of one core)\n", playing,
                playing / 10);
    std::printf("CPU per second while paused:                                   %.2f ms/s\n", paused);
    return 0;
}
