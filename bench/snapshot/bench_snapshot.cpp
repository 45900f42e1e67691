// Snapshot encoding time at quality 100, the player's setting: a requested snapshot
// delays the picture it was taken from by this much. Prints the median of several runs
// per size, the throughput, the 1280x720 / 640x480 ratio and the share of a 40 ms
// frame interval (25 pictures per second).
//   bench_snapshot [runs] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/player_state.h"
#include "media/snapshot_capture.h"

namespace {

// noisy: sensor-like noise in every sample, the costly case at quality 100.
// smooth: gradients and edges with little noise, closer to a still scene.
void fill(std::vector<uint8_t>& buf, int w, int h, bool noisy) {
    uint32_t seed = 1;
    for (size_t i = 0; i < buf.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        const size_t x = i % w, y = i / w;
        const int grain = noisy ? int(seed >> 29) : int(seed >> 31);
        buf[i] = static_cast<uint8_t>(48 + (x * 128) / w + ((x / 64 + y / 64) % 2) * 24 + grain);
    }
}

double median_ms(int w, int h, bool noisy, int runs, const std::string& path) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill(buf, w, h, noisy);
    g_nPictureWidth = w;
    g_nPictureHeight = h;
    set_snapshot_path(path.c_str());
    std::vector<double> ms;
    EncodeSnapshot(buf.data(), 100);  // warm caches and the file system
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (EncodeSnapshot(buf.data(), 100) != 1) {
            std::fprintf(stderr, "bench_snapshot: cannot write %s\n", path.c_str());
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double med = ms[ms.size() / 2];
    std::printf("snapshot %4dx%-4d %-6s q100: median %7.2f ms  (min %6.2f, max %6.2f, %d runs)  %6.1f Mpixel/s  %5.1f%% of a 40 ms frame\n",
                w, h, noisy ? "noisy" : "smooth", med, ms.front(), ms.back(), runs, double(w) * h / med / 1000.0, med / 40.0 * 100);
    return med;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    if (runs < 1) runs = 21;
    std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string path = folder + "/pelmar_bench_snapshot_" + std::to_string(getpid()) + ".jpg";
    for (bool noisy : {false, true}) {
        const double sd = median_ms(640, 480, noisy, runs, path);
        const double hd = median_ms(1280, 720, noisy, runs, path);
        std::printf("ratio 1280x720 / 640x480 (%s): %.2f (pixels: 3.00)\n", noisy ? "noisy" : "smooth", hd / sd);
    }
    unlink(path.c_str());
    return 0;
}
