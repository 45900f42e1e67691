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
#include "snapshot/snapshot.h"

namespace {

void fill(std::vector<uint8_t>& buf, int w, int h) {
    uint32_t seed = 1;
    for (size_t i = 0; i < buf.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        buf[i] = static_cast<uint8_t>(96 + (i % w) / 8 % 64 + (seed >> 29));
    }
}

double median_ms(int w, int h, int runs, const std::string& path) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill(buf, w, h);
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
    std::printf("snapshot %4dx%-4d q100: median %7.2f ms  (min %6.2f, max %6.2f, %d runs)  %6.1f Mpixel/s  %5.1f%% of a 40 ms frame\n",
                w, h, med, ms.front(), ms.back(), runs, double(w) * h / med / 1000.0, med / 40.0 * 100);
    return med;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    if (runs < 1) runs = 21;
    std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string path = folder + "/pelmar_bench_snapshot_" + std::to_string(getpid()) + ".jpg";
    const double sd = median_ms(640, 480, runs, path);
    const double hd = median_ms(1280, 720, runs, path);
    std::printf("ratio 1280x720 / 640x480: %.2f (pixels: 3.00)\n", hd / sd);
    unlink(path.c_str());
    return 0;
}
